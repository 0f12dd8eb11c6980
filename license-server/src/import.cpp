#include "import.hpp"

#include "license_core/fsutil.hpp"
#include "license_core/license.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>

namespace license_server::import {

namespace {

using license_core::license::LicenseDocument;

// Reads, checks and stores one file; returns the document as stored, so the
// caller reports the licence that was written, even if the source file
// changes afterwards.
std::expected<LicenseDocument, std::string> import_one(const std::filesystem::path& path,
                                                       const license_core::store::LicenseStore& store) {
    auto content = license_core::fsutil::read_file_utf8(path);
    if (!content) return std::unexpected(content.error());
    auto doc = license_core::license::from_json(*content);
    if (!doc) return std::unexpected(doc.error().display());
    if (auto valid = license_core::license::validate_for_store(*doc); !valid) {
        return std::unexpected(valid.error().display());
    }
    // A document the server would not count is not stored either.
    if (const auto check = store.trust().check(*doc); !check.counts()) {
        return std::unexpected("licence signature not valid: " + check.reason);
    }
    if (auto added = store.add_document(*doc); !added) return std::unexpected(std::move(added.error().message));
    return std::move(*doc);
}

}  // namespace

std::expected<void, std::string> import_license_file(const std::filesystem::path& path,
                                                     const license_core::store::LicenseStore& store) {
    auto doc = import_one(path, store);
    if (!doc) return std::unexpected(doc.error());
    return {};
}

std::expected<std::vector<std::string>, std::string> import_license_paths(
    const Paths& data, const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return std::unexpected(std::string("at least one .lic path is required"));
    auto store = license_core::store::LicenseStore::open(data.licenses, data.license_file);
    if (!store) return std::unexpected(std::move(store.error().message));

    // Every path is tried; a failure neither stops the run nor undoes earlier imports.
    std::vector<std::string> imported;
    std::vector<std::string> failures;
    for (const auto& path : paths) {
        if (auto doc = import_one(path, *store)) {
            imported.push_back(std::move(doc->payload.license_id));
        } else {
            failures.push_back(fmt::format("{}: {}", license_core::text::to_display(path.string()), doc.error()));
        }
    }
    if (failures.empty()) return imported;

    const auto joined = fmt::format("{}", fmt::join(failures, "\n"));
    if (imported.empty()) return std::unexpected(joined);
    return std::unexpected(fmt::format("imported {} license(s), but some failed:\n{}", imported.size(), joined));
}

}  // namespace license_server::import
