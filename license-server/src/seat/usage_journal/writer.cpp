/*
 * Writes seat events to the database from one background thread, so that record() does no database
 * work. open() prepares the connection and starts the thread; writer_loop takes queued events in
 * batches, write_batch stores each batch in one transaction, and prune deletes old rows between
 * batches. Events that meet a full queue or a failed batch are counted as dropped. Once the thread
 * runs, the connection is its own until the destructor has joined it, while mu_ guards the queue,
 * the counters and the stop flag.
 */
#include "seat/usage_journal/writer.hpp"

#include "license_core/log.hpp"
#include "seat/usage_journal/schema.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace license_server::seat::usage_journal {

namespace {

namespace log = license_core::log;
using log::field;

constexpr std::string_view TARGET = "license_server::seat::usage_journal";
// The most events one transaction takes.
constexpr std::size_t MAX_BATCH = 4096;
constexpr std::chrono::seconds DROP_WARNING_INTERVAL{10};
constexpr std::int64_t MS_PER_DAY = 86'400'000;

}  // namespace

std::expected<std::unique_ptr<Journal>, std::string> Journal::open(const std::filesystem::path& path,
                                                                   Options options) {
    auto failed = [&](std::string_view why) {
        return std::unexpected(fmt::format("usage journal {}: {}", path.string(), why));
    };
    if (auto regular = check_regular_files(path); !regular) return failed(regular.error());
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    // Closes the connection on each early return below, until release() passes it to the Journal.
    DbHandle db(raw);
    if (rc != SQLITE_OK) return failed(db_error(db.get()));
    sqlite3_extended_result_codes(db.get(), 1);
    // Set before the first statement, since the steps below may meet another program's lock.
    sqlite3_busy_timeout(db.get(), static_cast<int>(options.busy_timeout.count()));

    // The first statement reads the file: a file that is not a database fails
    // here. A newer schema is refused before anything is changed, WAL mode included.
    auto version = user_version(db.get());
    if (!version) return failed(version.error());
    if (*version > SCHEMA_VERSION) {
        return failed(fmt::format("schema version {} is newer than this program's {}", *version, SCHEMA_VERSION));
    }
    {
        // SQLite answers with the mode now in force, which may be the old one, so the answer
        // itself is compared.
        Statement mode(db.get(), "PRAGMA journal_mode = WAL");
        if (!mode || sqlite3_step(mode.get()) != SQLITE_ROW) return failed(db_error(db.get()));
        if (const auto got = mode.text(0); got != "wal") return failed(fmt::format("cannot use WAL mode (got {})", got));
    }
    // SQLite can fall back to a read-only connection when the file may not be written, so this is
    // caught here and not at the first insert.
    if (sqlite3_db_readonly(db.get(), "main") == 1) return failed("the database is read-only");
    // In WAL mode NORMAL does not sync at each commit: a power loss may cost the latest
    // transactions but does not corrupt the database.
    if (auto sync = exec(db.get(), "PRAGMA synchronous = NORMAL"); !sync) return failed(sync.error());
    if (auto schema = prepare_schema(db.get()); !schema) return failed(schema.error());

    std::unique_ptr<Journal> journal(new Journal(db.release(), path, std::move(options)));
    // Started last, because the thread uses the connection and options at once.
    journal->writer_ = std::thread([j = journal.get()] { j->writer_loop(); });
    return journal;
}

Journal::Journal(sqlite3* db, std::filesystem::path path, Options options)
    : db_(db), path_(std::move(path)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = now_ms;
    // A capacity of 0 would drop every event.
    if (options_.queue_capacity == 0) options_.queue_capacity = 1;
}

Journal::~Journal() {
    {
        // Set under the mutex, so that the writer cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    // The writer empties the queue before it returns, so the connection must stay open until the
    // join is done.
    if (writer_.joinable()) writer_.join();
    sqlite3_close_v2(db_);
}

void Journal::record(Event event) {
    {
        std::lock_guard lock(mu_);
        if (queue_.size() < options_.queue_capacity) {
            queue_.push_back(std::move(event));
            ++queued_;
            // Woken only for the first event: the writer takes all that
            // gathered meanwhile in one batch.
            if (queue_.size() == 1) wake_.notify_one();
            return;
        }
    }
    // Called after the lock is released, because count_dropped locks mu_ itself.
    count_dropped(1, "queue full");
}

void Journal::count_dropped(std::uint64_t n, std::string_view why) {
    std::uint64_t total = 0;
    {
        std::lock_guard lock(mu_);
        dropped_ += n;
        total = dropped_;
        const auto now = std::chrono::steady_clock::now();
        // A default time point means no warning has been given yet. Single drops at 0, 3 and 12
        // seconds log at 0 with total 1 and at 12 with total 3; the one at 3 is only counted.
        if (last_drop_warning_ != std::chrono::steady_clock::time_point{} &&
            now - last_drop_warning_ < DROP_WARNING_INTERVAL) {
            return;
        }
        last_drop_warning_ = now;
    }
    log::warn(TARGET, "usage journal dropped events", {field("reason", why), field("dropped_total", total)});
}

std::uint64_t Journal::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

void Journal::flush() {
    std::unique_lock lock(mu_);
    // Fixed at the call, so later events do not prolong the wait: with queued_ at 7 and done_ at
    // 4, it returns once done_ reaches 7.
    const auto target = queued_;
    settled_.wait(lock, [&] { return done_ >= target; });
}

void Journal::writer_loop() {
    // Pruning at the start clears old rows even if the server never runs for a whole
    // prune_interval.
    prune();
    auto next_prune = std::chrono::steady_clock::now() + options_.prune_interval;
    std::vector<Event> batch;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            // When the prune time comes with no events, n is 0 and the pass goes on to prune.
            wake_.wait_until(lock, next_prune, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty() && stop_) return;
            // Of 5000 waiting events this takes 4096; the next pass finds the other 904 without
            // needing a wake-up, which record() gives only for an empty queue's first event.
            const auto n = std::min(queue_.size(), MAX_BATCH);
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
            queue_.erase(queue_.begin(), queue_.begin() + n);
        }
        if (!batch.empty()) {
            write_batch(batch);
            {
                std::lock_guard lock(mu_);
                // Lost batches count as done too, or flush() would wait for them for ever.
                done_ += batch.size();
            }
            settled_.notify_all();
            batch.clear();
        }
        if (std::chrono::steady_clock::now() >= next_prune) {
            prune();
            next_prune = std::chrono::steady_clock::now() + options_.prune_interval;
        }
    }
}

void Journal::write_batch(std::vector<Event>& batch) {
    // One failure loses the whole batch: the rollback removes rows already inserted, so every
    // event in it is counted as dropped.
    auto lost = [&](const std::string& why) {
        (void)exec(db_, "ROLLBACK");
        log::error(TARGET, "usage journal write failed", {field("path", path_.string()), field("error", why)});
        count_dropped(batch.size(), "write failed");
    };
    // Takes the write lock up front, so that waiting for another writer happens before any row is
    // inserted.
    if (auto begun = exec(db_, "BEGIN IMMEDIATE"); !begun) return lost(begun.error());
    Statement insert(db_,
                     "INSERT INTO events (at_ms, kind, token_prefix, license_id, product_id, max_seats, peer, "
                     "subject, code, product_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!insert) return lost(db_error(db_));
    for (const auto& e : batch) {
        // A reset keeps the old bindings, so each pass binds all ten parameters, NULLs included.
        sqlite3_reset(insert.get());
        insert.bind(1, e.at_ms);
        insert.bind(2, kind_name(e.kind));
        insert.bind(3, std::string_view(e.token_prefix));
        insert.bind(4, std::string_view(e.license_id));
        // product_id is NOT NULL: an empty one is stored as the empty text.
        sqlite3_bind_text(insert.get(), 5, e.product_id.data(), static_cast<int>(e.product_id.size()), SQLITE_TRANSIENT);
        if (e.kind == Kind::Grant) {
            insert.bind(6, static_cast<std::int64_t>(e.max_seats));
        } else {
            sqlite3_bind_null(insert.get(), 6);
        }
        insert.bind(7, std::string_view(e.peer));
        insert.bind(8, std::string_view(e.subject));
        insert.bind(9, std::string_view(e.code));
        if (e.product_bytes) {
            insert.bind(10, static_cast<std::int64_t>(*e.product_bytes));
        } else {
            sqlite3_bind_null(insert.get(), 10);
        }
        if (sqlite3_step(insert.get()) != SQLITE_DONE) return lost(db_error(db_));
    }
    if (auto committed = exec(db_, "COMMIT"); !committed) return lost(committed.error());
}

void Journal::prune() {
    // Zero days means rows are kept without limit.
    if (options_.retention_days == 0) return;
    // With 30 days the cutoff lies 2,592,000,000 ms before now; a row exactly at the cutoff stays.
    const std::int64_t cutoff = options_.clock() - static_cast<std::int64_t>(options_.retention_days) * MS_PER_DAY;
    Statement del(db_, "DELETE FROM events WHERE at_ms < ?1");
    if (del) {
        del.bind(1, cutoff);
        if (sqlite3_step(del.get()) == SQLITE_DONE) {
            if (const auto n = sqlite3_changes(db_); n > 0) {
                log::info(TARGET, "usage journal rows past retention removed",
                          {field("removed", n), field("retention_days", options_.retention_days)});
            }
            return;
        }
    }
    // Reached when the prepare or the delete fails. The rows stay, and the next prune tries again.
    log::warn(TARGET, "usage journal retention failed", {field("path", path_.string()), field("error", db_error(db_))});
}

}  // namespace license_server::seat::usage_journal
