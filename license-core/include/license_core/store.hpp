// The licence store: one ".lic" file per document in one directory. No index,
// no cache: every call reads or writes the directory as it is at that moment.
// Safe to use from several threads at once; a document being replaced is seen
// whole, old or new, by concurrent readers.
#pragma once

#include "license_core/license.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace license_core::store {

class LicenseStore {
public:
    // Creates `licenses_dir` (and parents); if `license_path` exists and the
    // store holds at least one document, deletes that single file.
    static std::expected<LicenseStore, std::string> open(std::filesystem::path licenses_dir,
                                                         std::filesystem::path license_path);
    // open() on <data dir>/licenses and <data dir>/license.lic.
    static std::expected<LicenseStore, std::string> from_defaults();

    // Every readable ".lic" document, sorted by license_id bytes (stable).
    // Unreadable or invalid files are skipped with a WARN event. A missing
    // directory lists as empty.
    std::expected<std::vector<license::LicenseDocument>, std::string> list_documents() const;
    // The document stored under the id's file name; nothing when there is no file.
    std::expected<std::optional<license::LicenseDocument>, std::string> get_document(std::string_view license_id) const;
    // Writes the document under its file name, replacing an existing one atomically.
    std::expected<void, std::string> add_document(const license::LicenseDocument& doc) const;
    // True when a file was deleted, false when there was none.
    std::expected<bool, std::string> remove(std::string_view license_id) const;
    // Well-formed documents of the product, in listing order.
    std::expected<std::vector<license::LicenseDocument>, std::string> documents_for_product(
        std::string_view product_id) const;

    const std::filesystem::path& licenses_dir() const { return licenses_dir_; }
    const std::filesystem::path& license_path() const { return license_path_; }

private:
    LicenseStore(std::filesystem::path licenses_dir, std::filesystem::path license_path)
        : licenses_dir_(std::move(licenses_dir)), license_path_(std::move(license_path)) {}
    std::filesystem::path licenses_dir_;
    std::filesystem::path license_path_;
};

}  // namespace license_core::store
