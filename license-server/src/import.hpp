// Importing licence files into the licence store: read, parse, validate, store.
// Used by the import command (all paths into the default store) and by the GUI
// (one picked file at a time into its own store).
#pragma once

#include "license_core/store.hpp"
#include "paths.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace license_server::import {

// One file into the store; the error is the OS's, the reader's or the store's text.
std::expected<void, std::string> import_license_file(const std::filesystem::path& path,
                                                     const license_core::store::LicenseStore& store);

// Every path into the store of `data`, in order, whatever happened to the others.
// Success: one entry (the license_id) per path. Failure: the failure lines,
// preceded by "imported {} license(s), but some failed:" when some succeeded.
std::expected<std::vector<std::string>, std::string> import_license_paths(
    const Paths& data, const std::vector<std::filesystem::path>& paths);

}  // namespace license_server::import
