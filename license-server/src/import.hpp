// Importing licence files into the licence store.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace license_server::import {

// Imports every path into the default store, in order; see import.cpp.
std::expected<std::vector<std::string>, std::string> import_license_paths(
    const std::vector<std::filesystem::path>& paths);

}  // namespace license_server::import
