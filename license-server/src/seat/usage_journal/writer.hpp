// The usage journal's writer: one row per seat event (grant, check-in,
// reclaim, admin release, release at shutdown, denial) in the SQLite database
// "usage.db" of the data directory (seat/usage_journal/format.hpp), kept for
// reports of past use. Heartbeats are not journalled.
//
// Thread rules: Journal::record() may be called from any thread at once; it
// only moves the event into a bounded queue and never waits for the disk. One
// writer thread per Journal commits the queue in batches (one transaction per
// batch) and removes rows older than the retention period at start and every
// hour. When the queue is full the event is dropped and counted (dropped()).
#pragma once

#include "seat/usage_journal/format.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct sqlite3;

namespace license_server::seat::usage_journal {

// Rows older than this many days are removed; 0 keeps every row.
inline constexpr std::uint32_t DEFAULT_RETENTION_DAYS = 400;
inline constexpr std::size_t DEFAULT_QUEUE_CAPACITY = 65536;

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

}  // namespace license_server::seat::usage_journal
