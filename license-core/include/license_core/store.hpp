// The licence store: one ".lic" file per document in one directory.
//
// Reads go through a snapshot: the directory parsed once and kept until
// something in it changes. A watch on the directory (dir_watch.hpp) is drained
// before each read, so a file copied in, replaced, renamed or removed by hand,
// or written by another process, is seen by the very next call, as are this
// store's own writes. Only the files named by change events are read again
// (every file when the watch cannot tell, and symbolic or hard links, whose
// content can change without an event in the directory, on every call). Where
// no watch can be set, every call reads the whole directory.
//
// Safe to use from several threads at once; copies share one snapshot. A
// document being replaced is seen whole, old or new, by concurrent readers.
//
// With trusted vendor keys (vendor_sig.hpp) each document's signature is
// checked once, when its file is read into a snapshot; only documents whose
// signature verifies are counted (documents(), documents_for_product()).
#pragma once

#include "license_core/license.hpp"
#include "license_core/vendor_sig.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace license_core::store {

// Why a store operation failed. Callers decide by `kind`; `message` is the
// text shown to people (the system's own text for Io, the reader's for
// Invalid).
struct StoreError {
    enum class Kind {
        Io,       // the directory or a file could not be listed, read, written or removed
        Invalid,  // a file holds no valid licence document, or a document cannot be written as one
        BadName,  // a file name that is not a ".lic" entry directly in the store directory
    };
    Kind kind = Kind::Io;
    std::string message;

    bool operator==(const StoreError&) const = default;
};

template <typename T>
using Result = std::expected<T, StoreError>;

// One listing of the store directory, parsed: immutable, shared by every
// reader that asked while nothing changed.
class StoreSnapshot {
public:
    // One ".lic" entry of the directory, as it was read.
    struct File {
        bool exists = false;  // its metadata could be read (a dangling link cannot)
        bool linked = false;  // a symbolic or hard link: read again on every call
        Result<license::LicenseDocument> document{std::unexpected(StoreError{})};
        vendor_sig::Check signature;  // of a readable document, judged once when the file is read
    };
    // A readable document and the verdict on its signature.
    struct Listed {
        license::LicenseDocument document;
        vendor_sig::Check signature;
        std::string file_name;  // "<name>.lic" in the store directory
    };

    // Every readable document whose signature counts (valid, or not checked
    // because nothing is trusted), sorted by license_id bytes (stable).
    const std::vector<license::LicenseDocument>& documents() const { return documents_; }
    // Every readable document, those with a signature that is not valid
    // included, in the same order.
    const std::vector<Listed>& listed() const { return listed_; }
    // The file each document was read from: documents()[i] from the file named
    // file_names()[i] ("<name>.lic") in the store directory. A document copied
    // in by hand has the name it was given, which need not be its id's.
    const std::vector<std::string>& file_names() const { return file_names_; }
    // Well-formed documents of the product, in listing order.
    const std::vector<license::LicenseDocument>& documents_for_product(std::string_view product_id) const;
    // The entry of that file name ("<name>.lic"); nullptr when the directory has none.
    const File* file(std::string_view file_name) const;
    bool has_links() const { return has_links_; }

private:
    friend class SnapshotBuilder;
    std::vector<license::LicenseDocument> documents_;
    std::vector<Listed> listed_;
    std::vector<std::string> file_names_;
    std::map<std::string, std::vector<license::LicenseDocument>, std::less<>> by_product_;
    std::map<std::string, std::shared_ptr<const File>, std::less<>> files_;
    bool has_links_ = false;
};

// How a store learns of changes made behind its back.
enum class ChangeWatch {
    Inotify,  // a watch on the directory; where none can be set, as None
    None,     // none: every read lists and parses the whole directory
};

namespace detail {
class SnapshotCache;
}

class LicenseStore {
public:
    // Creates `licenses_dir` (and parents); if `license_path` exists and the
    // store holds at least one document, deletes that single file.
    static Result<LicenseStore> open(std::filesystem::path licenses_dir, std::filesystem::path license_path,
                                     ChangeWatch watch = ChangeWatch::Inotify);
    // open() on <data dir>/licenses and <data dir>/license.lic.
    static Result<LicenseStore> from_defaults();

    // Every readable ".lic" document, sorted by license_id bytes (stable).
    // Unreadable or invalid files are skipped with a WARN event, and so are
    // documents whose signature the trusted keys refuse ("licence signature
    // not valid"). A missing directory lists as empty.
    Result<std::vector<license::LicenseDocument>> list_documents() const;
    // The document stored under the id's file name; nothing when there is no file.
    Result<std::optional<license::LicenseDocument>> get_document(std::string_view license_id) const;
    // Writes the document under its file name, replacing an existing one atomically.
    Result<void> add_document(const license::LicenseDocument& doc) const;
    // True when a file was deleted, false when there was none.
    Result<bool> remove(std::string_view license_id) const;
    // Deletes the store's file of that name, as StoreSnapshot::file_names()
    // gives it: true when a file was deleted, false when there was none. A
    // name that is not a ".lic" file directly in the store directory is an
    // error, and nothing is deleted.
    Result<bool> remove_file(std::string_view file_name) const;
    // Well-formed documents of the product, in listing order.
    Result<std::vector<license::LicenseDocument>> documents_for_product(std::string_view product_id) const;

    // The directory as it is now, parsed; the error of a directory that cannot
    // be listed. What the calls above copy from, without the copies. Files
    // that cannot be read or parsed are logged (WARN) when they are read,
    // which is once per change, not on every call.
    Result<std::shared_ptr<const StoreSnapshot>> snapshot() const;

    // The keys this store judges signatures with: those installed
    // (vendor_sig::install_trust) when it was opened.
    const vendor_sig::Trust& trust() const;

    const std::filesystem::path& licenses_dir() const { return licenses_dir_; }
    const std::filesystem::path& license_path() const { return license_path_; }

private:
    LicenseStore(std::filesystem::path licenses_dir, std::filesystem::path license_path, ChangeWatch watch);
    std::filesystem::path licenses_dir_;
    std::filesystem::path license_path_;
    std::shared_ptr<detail::SnapshotCache> cache_;
};

}  // namespace license_core::store
