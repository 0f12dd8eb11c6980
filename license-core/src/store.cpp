#include "license_core/store.hpp"

#include "license_core/config.hpp"
#include "license_core/fsutil.hpp"
#include "license_core/log.hpp"
#include "license_core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace license_core::store {

namespace fs = std::filesystem;
using license::LicenseDocument;

namespace {

constexpr std::string_view LOG_TARGET = "license_core::store";

bool metadata_readable(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::string display(const fs::path& path) { return text::to_display(path.string()); }

// A FIFO, socket or device named "*.lic" would block the reader or never end;
// such entries are skipped like unreadable files. Regular files, directories
// and entries whose type cannot be told go on to the read, which reports them.
bool is_special_file(const fs::directory_entry& entry) {
    std::error_code ec;
    const auto st = entry.status(ec);
    if (ec) return false;
    return fs::is_fifo(st) || fs::is_socket(st) || fs::is_block_file(st) || fs::is_character_file(st);
}

void warn_skipped(std::string_view message, const fs::path& path, std::string error) {
    log::warn(LOG_TARGET, message, {log::Field{"path", display(path)}, log::Field{"error", std::move(error)}});
}

}  // namespace

std::expected<LicenseStore, std::string> LicenseStore::open(fs::path licenses_dir, fs::path license_path) {
    if (auto made = fsutil::create_dir_all(licenses_dir); !made) return std::unexpected(made.error());
    LicenseStore store(std::move(licenses_dir), std::move(license_path));
    if (!metadata_readable(store.license_path_)) return store;

    // The single-file location is superseded by the store directory: once the
    // store holds a document, the old file goes.
    auto docs = store.list_documents();
    if (!docs) return std::unexpected(docs.error());
    if (!docs->empty()) ::unlink(store.license_path_.c_str());  // best effort
    return store;
}

std::expected<LicenseStore, std::string> LicenseStore::from_defaults() {
    const auto data_dir = config::default_license_data_dir();
    return open(data_dir / "licenses", data_dir / "license.lic");
}

std::expected<std::vector<LicenseDocument>, std::string> LicenseStore::list_documents() const {
    if (!metadata_readable(licenses_dir_)) return std::vector<LicenseDocument>{};

    std::error_code ec;
    fs::directory_iterator it(licenses_dir_, ec);
    if (ec) return std::unexpected(fsutil::os_error_text(ec));

    std::vector<LicenseDocument> docs;
    // A failed increment ends the loop with `ec` set.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        // extension() is empty for ".lic" itself, as a leading dot starts no extension.
        if (path.extension() != ".lic") continue;

        if (is_special_file(*it)) {
            warn_skipped("skipping unreadable license file", path, "not a regular file");
            continue;
        }
        auto content = fsutil::read_file_utf8(path);
        if (!content) {
            warn_skipped("skipping unreadable license file", path, std::move(content.error()));
            continue;
        }
        auto doc = license::from_json(*content);
        if (!doc) {
            warn_skipped("skipping invalid license file", path, doc.error().display());
            continue;
        }
        docs.push_back(std::move(*doc));
    }
    if (ec) return std::unexpected(fsutil::os_error_text(ec));

    // std::string compares bytes as unsigned char, so this is byte order.
    std::stable_sort(docs.begin(), docs.end(), [](const LicenseDocument& a, const LicenseDocument& b) {
        return a.payload.license_id < b.payload.license_id;
    });
    return docs;
}

std::expected<std::optional<LicenseDocument>, std::string> LicenseStore::get_document(
    std::string_view license_id) const {
    const auto path = licenses_dir_ / (license::license_file_name(license_id) + ".lic");
    if (!metadata_readable(path)) return std::optional<LicenseDocument>{};
    auto content = fsutil::read_file_utf8(path);
    if (!content) return std::unexpected(content.error());
    auto doc = license::from_json(*content);
    if (!doc) return std::unexpected(doc.error().display());
    return std::optional<LicenseDocument>(std::move(*doc));
}

std::expected<void, std::string> LicenseStore::add_document(const LicenseDocument& doc) const {
    const auto path = licenses_dir_ / (license::license_file_name(doc.payload.license_id) + ".lic");
    if (auto made = fsutil::create_dir_all(path.parent_path()); !made) return std::unexpected(made.error());
    auto text = license::to_json_pretty(doc);
    if (!text) return std::unexpected(text.error().display());
    // Temporary file in the same directory, then rename: concurrent listings see
    // the old or the new document, and a failed write keeps the old one. The
    // temporary's name does not end in ".lic", so listings never pick it up.
    return fsutil::write_file_atomic(path, *text, 0644);
}

std::expected<bool, std::string> LicenseStore::remove(std::string_view license_id) const {
    const auto path = licenses_dir_ / (license::license_file_name(license_id) + ".lic");
    if (!metadata_readable(path)) return false;
    if (::unlink(path.c_str()) != 0) return std::unexpected(fsutil::os_error_text(errno));
    return true;
}

std::expected<std::vector<LicenseDocument>, std::string> LicenseStore::documents_for_product(
    std::string_view product_id) const {
    auto docs = list_documents();
    if (!docs) return docs;
    std::erase_if(*docs, [&](const LicenseDocument& d) {
        return d.payload.product_id != product_id || !license::validate_for_store(d);
    });
    return docs;
}

}  // namespace license_core::store
