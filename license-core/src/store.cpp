#include "license_core/store.hpp"

#include "license_core/config.hpp"
#include "license_core/dir_watch.hpp"
#include "license_core/fsutil.hpp"
#include "license_core/log.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace license_core::store {

namespace fs = std::filesystem;
using license::LicenseDocument;

namespace {

constexpr std::string_view LOG_TARGET = "license_core::store";

StoreError io_error(std::string message) { return StoreError{StoreError::Kind::Io, std::move(message)}; }
StoreError invalid(std::string message) { return StoreError{StoreError::Kind::Invalid, std::move(message)}; }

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

bool is_listed(const fs::path& path) {
    // extension() is empty for ".lic" itself, as a leading dot starts no extension.
    return path.extension() == ".lic";
}

std::string file_name_of(std::string_view license_id) { return license::license_file_name(license_id) + ".lic"; }

// Reads one ".lic" entry, logging why it cannot be listed or counted.
std::shared_ptr<const StoreSnapshot::File> read_entry(const fs::directory_entry& entry,
                                                      const vendor_sig::Trust& trust) {
    const auto& path = entry.path();
    auto file = std::make_shared<StoreSnapshot::File>();
    struct stat st{};
    file->exists = ::stat(path.c_str(), &st) == 0;
    std::error_code ec;
    // Through a link the content can change without an event in this directory.
    file->linked = entry.is_symlink(ec) || (file->exists && S_ISREG(st.st_mode) && st.st_nlink > 1);

    if (is_special_file(entry)) {
        file->document = std::unexpected(io_error("not a regular file"));
        warn_skipped("skipping unreadable license file", path, file->document.error().message);
        return file;
    }
    auto content = fsutil::read_file_utf8(path);
    if (!content) {
        file->document = std::unexpected(io_error(std::move(content.error())));
        warn_skipped("skipping unreadable license file", path, file->document.error().message);
        return file;
    }
    auto doc = license::from_json(*content);
    if (!doc) {
        file->document = std::unexpected(invalid(doc.error().display()));
        warn_skipped("skipping invalid license file", path, file->document.error().message);
        return file;
    }
    file->signature = trust.check(*doc);
    if (!file->signature.counts()) {
        log::warn(LOG_TARGET, "licence signature not valid",
                  {log::Field{"license_id", doc->payload.license_id}, log::Field{"file", display(path)},
                   log::Field{"reason", file->signature.reason}});
    }
    file->document = std::move(*doc);
    return file;
}

}  // namespace

// Lists the directory into a new snapshot, taking the entries of `previous`
// that are not named in `stale` (and are no links) as they are.
class SnapshotBuilder {
public:
    static Result<std::shared_ptr<const StoreSnapshot>> build(
        const fs::path& dir, const StoreSnapshot* previous, const std::set<std::string, std::less<>>& stale,
        const vendor_sig::Trust& trust) {
        auto snapshot = std::make_shared<StoreSnapshot>();
        if (!metadata_readable(dir)) return snapshot;

        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(io_error(fsutil::os_error_text(ec)));
        // A failed increment ends the loop with `ec` set.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (!is_listed(it->path())) continue;
            auto name = it->path().filename().string();
            std::shared_ptr<const StoreSnapshot::File> file;
            if (previous != nullptr && !stale.contains(name)) {
                if (const auto* kept = previous->file(name); kept != nullptr && !kept->linked) {
                    file = previous->files_.find(name)->second;
                }
            }
            if (!file) file = read_entry(*it, trust);
            if (file->linked) snapshot->has_links_ = true;
            if (file->document) snapshot->listed_.push_back({*file->document, file->signature, name});
            snapshot->files_.insert_or_assign(std::move(name), std::move(file));
        }
        if (ec) return std::unexpected(io_error(fsutil::os_error_text(ec)));

        // std::string compares bytes as unsigned char, so this is byte order.
        std::stable_sort(snapshot->listed_.begin(), snapshot->listed_.end(),
                         [](const StoreSnapshot::Listed& a, const StoreSnapshot::Listed& b) {
                             return a.document.payload.license_id < b.document.payload.license_id;
                         });
        for (const auto& listed : snapshot->listed_) {
            if (!listed.signature.counts()) continue;
            snapshot->documents_.push_back(listed.document);
            snapshot->file_names_.push_back(listed.file_name);
        }
        for (const auto& doc : snapshot->documents_) {
            if (license::validate_for_store(doc)) snapshot->by_product_[doc.payload.product_id].push_back(doc);
        }
        return snapshot;
    }
};

const std::vector<LicenseDocument>& StoreSnapshot::documents_for_product(std::string_view product_id) const {
    static const std::vector<LicenseDocument> none;
    const auto found = by_product_.find(product_id);
    return found == by_product_.end() ? none : found->second;
}

const StoreSnapshot::File* StoreSnapshot::file(std::string_view file_name) const {
    const auto found = files_.find(file_name);
    return found == files_.end() ? nullptr : found->second.get();
}

namespace detail {

// The latest snapshot and the watch that says when it is out of date. Events
// are drained before the directory is read, so a change made while it is
// being read is found by the next call, which reads that file again.
class SnapshotCache {
public:
    SnapshotCache(fs::path dir, ChangeWatch watch)
        : dir_(dir), trust_(vendor_sig::installed_trust()), watch_(dir, watch == ChangeWatch::Inotify) {}

    const vendor_sig::Trust& trust() const { return *trust_; }

    Result<std::shared_ptr<const StoreSnapshot>> current() {
        std::unique_lock lock(mu_);
        auto changes = watch_.poll();
        if (!watch_.watching()) {
            // Nothing tells of changes: read everything, as often as asked,
            // without holding up the other readers.
            snapshot_.reset();
            stale_.clear();
            lock.unlock();
            return SnapshotBuilder::build(dir_, nullptr, stale_none(), *trust_);
        }
        if (changes.all) snapshot_.reset();
        for (auto& name : changes.names) {
            if (is_listed(name)) stale_.insert(std::move(name));
        }
        if (snapshot_ && stale_.empty() && !snapshot_->has_links()) return snapshot_;

        // Readers wait for the new listing: what they were asked for happened before it.
        auto built = SnapshotBuilder::build(dir_, snapshot_.get(), stale_, *trust_);
        stale_.clear();
        if (!built) {
            snapshot_.reset();
            return built;
        }
        snapshot_ = *built;
        return snapshot_;
    }

    // This process changed the file: read it again, whatever the watch says.
    void invalidate(std::string file_name) {
        std::lock_guard lock(mu_);
        stale_.insert(std::move(file_name));
    }

private:
    static const std::set<std::string, std::less<>>& stale_none() {
        static const std::set<std::string, std::less<>> none;
        return none;
    }

    const fs::path dir_;
    const std::shared_ptr<const vendor_sig::Trust> trust_;
    std::mutex mu_;
    dir_watch::DirWatch watch_;                      // guarded by mu_
    std::shared_ptr<const StoreSnapshot> snapshot_;  // guarded by mu_; null: read every file
    std::set<std::string, std::less<>> stale_;       // guarded by mu_: files to read again
};

}  // namespace detail

LicenseStore::LicenseStore(fs::path licenses_dir, fs::path license_path, ChangeWatch watch)
    : licenses_dir_(std::move(licenses_dir)),
      license_path_(std::move(license_path)),
      cache_(std::make_shared<detail::SnapshotCache>(licenses_dir_, watch)) {}

Result<LicenseStore> LicenseStore::open(fs::path licenses_dir, fs::path license_path, ChangeWatch watch) {
    if (auto made = fsutil::create_dir_all(licenses_dir); !made) return std::unexpected(io_error(made.error()));
    LicenseStore store(std::move(licenses_dir), std::move(license_path), watch);
    if (!metadata_readable(store.license_path_)) return store;

    // The single-file location is superseded by the store directory: once the
    // store holds a document, the old file goes.
    auto docs = store.snapshot();
    if (!docs) return std::unexpected(docs.error());
    if (!(*docs)->documents().empty()) ::unlink(store.license_path_.c_str());  // best effort
    return store;
}

Result<LicenseStore> LicenseStore::from_defaults() {
    const auto data_dir = config::default_license_data_dir();
    return open(data_dir / "licenses", data_dir / "license.lic");
}

Result<std::shared_ptr<const StoreSnapshot>> LicenseStore::snapshot() const {
    return cache_->current();
}

const vendor_sig::Trust& LicenseStore::trust() const { return cache_->trust(); }

Result<std::vector<LicenseDocument>> LicenseStore::list_documents() const {
    auto snap = snapshot();
    if (!snap) return std::unexpected(std::move(snap.error()));
    return (*snap)->documents();
}

Result<std::optional<LicenseDocument>> LicenseStore::get_document(std::string_view license_id) const {
    const auto name = file_name_of(license_id);
    // The file name alone decides, even one the listing skips (".lic") or in a
    // directory that cannot be listed but can be searched: such files are read
    // directly.
    Result<std::shared_ptr<const StoreSnapshot>> snap = std::unexpected(StoreError{});
    if (is_listed(name)) snap = snapshot();
    if (!snap) {
        const auto path = licenses_dir_ / name;
        if (!metadata_readable(path)) return std::optional<LicenseDocument>{};
        auto content = fsutil::read_file_utf8(path);
        if (!content) return std::unexpected(io_error(std::move(content.error())));
        auto doc = license::from_json(*content);
        if (!doc) return std::unexpected(invalid(doc.error().display()));
        return std::optional<LicenseDocument>(std::move(*doc));
    }
    const auto* file = (*snap)->file(name);
    if (file == nullptr || !file->exists) return std::optional<LicenseDocument>{};
    if (!file->document) return std::unexpected(file->document.error());
    return std::optional<LicenseDocument>(*file->document);
}

Result<void> LicenseStore::add_document(const LicenseDocument& doc) const {
    const auto name = file_name_of(doc.payload.license_id);
    const auto path = licenses_dir_ / name;
    if (auto made = fsutil::create_dir_all(path.parent_path()); !made) return std::unexpected(io_error(made.error()));
    auto text = license::to_json_pretty(doc);
    if (!text) return std::unexpected(invalid(text.error().display()));
    // Temporary file in the same directory, then rename: concurrent listings see
    // the old or the new document, and a failed write keeps the old one. The
    // temporary's name does not end in ".lic", so listings never pick it up.
    auto written = fsutil::write_file_atomic(path, *text, 0644);
    cache_->invalidate(name);
    if (!written) return std::unexpected(io_error(std::move(written.error())));
    return {};
}

Result<bool> LicenseStore::remove(std::string_view license_id) const {
    return remove_file(file_name_of(license_id));
}

Result<bool> LicenseStore::remove_file(std::string_view file_name) const {
    const std::string name(file_name);
    // Only a name as the listing gives it: one entry of this directory.
    if (name.find('/') != std::string::npos || name == "." || name == ".." || !name.ends_with(".lic")) {
        return std::unexpected(
            StoreError{StoreError::Kind::BadName, fmt::format("not a license file name: {}", text::to_display(name))});
    }
    const auto path = licenses_dir_ / name;
    if (!metadata_readable(path)) return false;
    const int removed = ::unlink(path.c_str());
    const int err = errno;
    cache_->invalidate(name);
    if (removed != 0) return std::unexpected(io_error(fsutil::os_error_text(err)));
    return true;
}

Result<std::vector<LicenseDocument>> LicenseStore::documents_for_product(std::string_view product_id) const {
    auto snap = snapshot();
    if (!snap) return std::unexpected(std::move(snap.error()));
    return (*snap)->documents_for_product(product_id);
}

}  // namespace license_core::store
