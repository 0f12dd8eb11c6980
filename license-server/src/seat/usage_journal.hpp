// The usage journal: one row per seat event (grant, check-in, reclaim, admin
// release, release at shutdown, denial) in the SQLite database "usage.db" of
// the data directory, kept for reports of past use. Heartbeats are not
// journalled.
//
// Thread rules: Journal::record() may be called from any thread at once; it
// only moves the event into a bounded queue and never waits for the disk. One
// writer thread per Journal commits the queue in batches (one transaction per
// batch) and removes rows older than the retention period at start and every
// hour. When the queue is full the event is dropped and counted (dropped()).
// read_events() opens the database read-only and may run while a server writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct sqlite3;

namespace license_server::seat::usage_journal {

// The database's file name in the data directory.
inline constexpr std::string_view DB_FILE_NAME = "usage.db";
// The schema this program writes and reads (the database's user_version).
inline constexpr int SCHEMA_VERSION = 1;
// Rows older than this many days are removed; 0 keeps every row.
inline constexpr std::uint32_t DEFAULT_RETENTION_DAYS = 400;
inline constexpr std::size_t DEFAULT_QUEUE_CAPACITY = 65536;

enum class Kind { Grant, Checkin, Reclaim, Release, Shutdown, Denial };

// The name stored in the kind column: "grant", "checkin", "reclaim",
// "release", "shutdown", "denial".
std::string_view kind_name(Kind kind);
std::optional<Kind> kind_from_name(std::string_view name);

// The product_id journalled for a denial of a product the store does not
// hold: the id came from the client, unchecked and of any length, so only its
// length is kept (product_bytes).
inline constexpr std::string_view UNKNOWN_PRODUCT = "(unknown)";

// One journalled event. Which fields are set depends on the kind: every kind
// but denial names the session (token_prefix, license_id, product_id); a
// grant also has max_seats (the document's seats when it was granted), peer
// and subject; a denial has product_id and code only (license_id empty,
// stored as NULL), and product_bytes when its product_id is UNKNOWN_PRODUCT.
struct Event {
    std::int64_t at_ms = 0;  // UTC, milliseconds since the Unix epoch
    Kind kind = Kind::Grant;
    std::string token_prefix;  // never the whole token
    std::string license_id;
    std::string product_id;
    std::uint32_t max_seats = 0;
    std::string peer;
    std::string subject;
    std::string code;
    // The length in bytes of the product id a denial was asked for, when that
    // id is not journalled; empty (NULL) otherwise.
    std::optional<std::uint64_t> product_bytes;
};

// The system clock in milliseconds since the Unix epoch.
std::int64_t now_ms();

struct Options {
    std::size_t queue_capacity = DEFAULT_QUEUE_CAPACITY;
    std::uint32_t retention_days = DEFAULT_RETENTION_DAYS;
    std::chrono::milliseconds prune_interval = std::chrono::hours(1);
    // How long a write waits for another connection's lock before its batch is lost.
    std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
    // The clock retention is judged by; now_ms when empty.
    std::function<std::int64_t()> clock;
};

class Journal {
public:
    // Opens (creating it when missing) the database at `path` in WAL mode and
    // checks or creates its schema, then starts the writer. The error says why
    // the journal cannot be used: "usage journal <path>: <reason>"; a FIFO,
    // socket or device at the path (or at its "-wal" or "-shm" file) is
    // refused before it is opened: "not a regular file".
    static std::expected<std::unique_ptr<Journal>, std::string> open(const std::filesystem::path& path,
                                                                     Options options = {});
    // Writes what is still queued, then stops the writer.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Queues the event for the writer, or drops and counts it when the queue
    // is full (a WARN line tells of drops, at most one every 10 s).
    void record(Event event);
    // Events dropped so far: refused by a full queue or lost with a failed batch.
    std::uint64_t dropped() const;
    // Waits until every event recorded before the call is written or dropped.
    void flush();

private:
    Journal(sqlite3* db, std::filesystem::path path, Options options);
    void writer_loop();
    void write_batch(std::vector<Event>& batch);
    void prune();
    void count_dropped(std::uint64_t n, std::string_view why);

    sqlite3* db_;  // used by the writer thread only (and open() before it starts)
    std::filesystem::path path_;
    Options options_;

    mutable std::mutex mu_;
    std::condition_variable wake_;     // the writer: events queued, or stop
    std::condition_variable settled_;  // flush(): a batch is done
    std::deque<Event> queue_;          // guarded by mu_
    std::uint64_t queued_ = 0;         // events accepted into the queue; guarded by mu_
    std::uint64_t done_ = 0;           // of those, written or lost; guarded by mu_
    std::uint64_t dropped_ = 0;        // guarded by mu_
    std::chrono::steady_clock::time_point last_drop_warning_{};  // guarded by mu_
    bool stop_ = false;                // guarded by mu_
    std::thread writer_;
};

// Records `event` when `journal` is set; for hooks whose journal is optional.
inline void record(Journal* journal, Event event) {
    if (journal) journal->record(std::move(event));
}

// Every event before `until_ms` (exclusive), of `product` when given, oldest
// first (by time, then by order of writing). Opens the database read-only
// (a "file:...?mode=ro" URI), so it works while a server writes. A missing
// database is an error of its own: "no usage journal at <path>"; a FIFO (which
// would block the read for ever), socket or device is refused as Journal::open
// refuses it, and SQLite refuses a directory.
std::expected<std::vector<Event>, std::string> read_events(const std::filesystem::path& path, std::int64_t until_ms,
                                                           const std::optional<std::string>& product = std::nullopt);

}  // namespace license_server::seat::usage_journal
