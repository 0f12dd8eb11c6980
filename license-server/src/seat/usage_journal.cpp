/*
 * Keeps a journal of seat events in a SQLite database without making the recording threads wait
 * for the disk. Callers append to a bounded queue in memory; one writer thread moves the events
 * out in batches, inserts each batch in one transaction and deletes rows past their retention. The
 * queue and its counters are shared under mu_, while the database connection passes from open() to
 * the writer and, once that has been joined, to the destructor. Reading goes through a separate
 * read-only connection and needs no Journal object.
 */
#include "seat/usage_journal.hpp"

#include "license_core/log.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <sys/stat.h>
#include <utility>

namespace license_server::seat::usage_journal {

namespace {

namespace log = license_core::log;
using log::field;

constexpr std::string_view TARGET = "license_server::seat::usage_journal";
// The most events one transaction takes.
constexpr std::size_t MAX_BATCH = 4096;
// Drops within this time of the last warning are counted but not logged.
constexpr std::chrono::seconds DROP_WARNING_INTERVAL{10};
constexpr std::int64_t MS_PER_DAY = 86'400'000;

// Indexed by the numeric value of Kind, in both directions, so the order must match the
// enumerators. The names must also agree with the CHECK list in SCHEMA_V1, or inserts of that kind
// fail.
constexpr std::array<std::string_view, 6> KIND_NAMES = {"grant", "checkin", "reclaim", "release", "shutdown", "denial"};

// Version 1. A later version adds its own step after this one, run when
// user_version says the database is older.
constexpr const char* SCHEMA_V1 = R"sql(
CREATE TABLE events (
    id           INTEGER PRIMARY KEY,
    at_ms        INTEGER NOT NULL,
    kind         TEXT NOT NULL CHECK (kind IN ('grant','checkin','reclaim','release','shutdown','denial')),
    token_prefix TEXT,
    license_id   TEXT,
    product_id   TEXT NOT NULL,
    max_seats    INTEGER,
    peer         TEXT,
    subject      TEXT,
    code         TEXT,
    product_bytes INTEGER
);
CREATE INDEX events_at ON events (at_ms);
PRAGMA user_version = 1;
)sql";

// product_bytes came later within version 1: programs before it name the
// columns they write and read, so they neither need nor see it, and a
// database one of them created gets it when this program opens it to write.
constexpr const char* ADD_PRODUCT_BYTES = "ALTER TABLE events ADD COLUMN product_bytes INTEGER";

// SQLite leaves the handle null when it cannot allocate one. The text is copied, because the next
// call on the connection may replace it.
std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// A prepared statement, finalised when it goes.
class Statement {
public:
    // A failed preparation leaves the statement null. Callers test for that and fetch the reason
    // with db_error() before using the connection again.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    // Parameters are numbered from 1, while the columns read by text() are numbered from 0.
    void bind(int at, std::int64_t value) { sqlite3_bind_int64(stmt_, at, value); }
    // An empty text is bound as NULL.
    void bind(int at, std::string_view value) {
        if (value.empty()) {
            sqlite3_bind_null(stmt_, at);
        } else {
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the viewed text need not outlive
            // this call.
            sqlite3_bind_text(stmt_, at, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        }
    }
    std::string text(int column) const {
        // The text is fetched before its size, since the fetch may convert the value and change
        // its length. NULL comes back as an empty string, the reverse of bind().
        const auto* p = sqlite3_column_text(stmt_, column);
        if (!p) return {};
        return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs every statement in the text, which the multi-statement schema relies on. SQLite allocates
// the message, so it is copied and then released with sqlite3_free.
std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string text = message ? message : db_error(db);
    sqlite3_free(message);
    return std::unexpected(std::move(text));
}

// A database that has just been created reports 0, which prepare_schema() and read_events() take
// to mean that there is no schema yet.
std::expected<int, std::string> user_version(sqlite3* db) {
    Statement stmt(db, "PRAGMA user_version");
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::unexpected(db_error(db));
    return sqlite3_column_int(stmt.get(), 0);
}

std::expected<bool, std::string> has_product_bytes(sqlite3* db) {
    // A count yields a row even when the column is absent, so getting no row means a failure and
    // not "no".
    Statement stmt(db, "SELECT count(*) FROM pragma_table_info('events') WHERE name = 'product_bytes'");
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::unexpected(db_error(db));
    return sqlite3_column_int(stmt.get(), 0) > 0;
}

// Creates the schema of a new database, or checks that of an existing one
// and adds what this program writes that it lacks.
std::expected<void, std::string> prepare_schema(sqlite3* db) {
    // Takes the write lock before the version is read. Otherwise two processes opening the same
    // new database could both see version 0, and the second would fail to create the table.
    if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return begun;
    auto version = user_version(db);
    std::expected<void, std::string> result;
    if (!version) {
        result = std::unexpected(version.error());
    } else if (*version == 0) {
        result = exec(db, SCHEMA_V1);
    } else if (*version > SCHEMA_VERSION) {
        result = std::unexpected(fmt::format("schema version {} is newer than this program's {}", *version, SCHEMA_VERSION));
    } else if (auto has = has_product_bytes(db); !has) {
        result = std::unexpected(has.error());
    } else if (!*has) {
        result = exec(db, ADD_PRODUCT_BYTES);
    }
    // Schema changes are transactional in SQLite, so the rollback leaves no half-made table or
    // version number behind.
    if (!result) {
        (void)exec(db, "ROLLBACK");
        return result;
    }
    return exec(db, "COMMIT");
}

// The URI that opens `path` read-only: characters with a meaning in URIs are
// percent-encoded, so no file name can add query parameters.
std::string read_only_uri(const std::filesystem::path& path) {
    // For example, "a?b.db" becomes "file:a%3Fb.db?mode=ro". Bytes from 0x80 up are encoded one by
    // one, and slashes stay as they are.
    std::string uri = "file:";
    for (const unsigned char c : path.string()) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
            uri += fmt::format("%{:02X}", c);
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?mode=ro";
}

// SQLite opens the database and, in WAL mode, its "-wal" and "-shm" files
// beside it by name. A FIFO, socket or device there (a FIFO blocks the open
// for ever, a device is read without end) is refused before SQLite sees it.
// A missing file is no concern here, and SQLite refuses a directory at once
// ("unable to open database file"). Empty when all is well, else why not.
std::string check_regular_files(const std::filesystem::path& path) {
    for (const std::string_view suffix : {"", "-wal", "-shm"}) {
        const std::string file = path.string() + std::string(suffix);
        struct stat st{};
        // stat() follows symbolic links, so a link to a regular file is accepted.
        if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode)) {
            return suffix.empty() ? std::string("not a regular file") : fmt::format("{} is not a regular file", file);
        }
    }
    return {};
}

// Closing a null handle does nothing, so a failed open can be wrapped as well.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

}  // namespace

std::string_view kind_name(Kind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

// The reverse of kind_name(); a name outside the table gives nothing.
std::optional<Kind> kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < KIND_NAMES.size(); ++i) {
        if (KIND_NAMES[i] == name) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

// Wall-clock time, because the values are stored and compared across restarts. The intervals
// inside the journal use the steady clock instead.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Prepares the database completely on the calling thread, so that a problem is returned to the
// caller, and starts the writer last.
std::expected<std::unique_ptr<Journal>, std::string> Journal::open(const std::filesystem::path& path,
                                                                   Options options) {
    auto failed = [&](std::string_view why) {
        return std::unexpected(fmt::format("usage journal {}: {}", path.string(), why));
    };
    if (auto why = check_regular_files(path); !why.empty()) return failed(why);
    sqlite3* raw = nullptr;
    // SQLite's own connection mutex is left out because the connection is used by one thread at a
    // time.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    // Wrapped before the result is checked: a failed open usually still returns a handle, which
    // holds the error text and has to be closed.
    DbHandle db(raw);
    if (rc != SQLITE_OK) return failed(db_error(db.get()));
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), static_cast<int>(options.busy_timeout.count()));

    // The first statement reads the file: a file that is not a database fails
    // here. A newer schema is refused before anything is changed, WAL mode included.
    auto version = user_version(db.get());
    if (!version) return failed(version.error());
    if (*version > SCHEMA_VERSION) {
        return failed(fmt::format("schema version {} is newer than this program's {}", *version, SCHEMA_VERSION));
    }
    {
        Statement mode(db.get(), "PRAGMA journal_mode = WAL");
        if (!mode || sqlite3_step(mode.get()) != SQLITE_ROW) return failed(db_error(db.get()));
        if (const auto got = mode.text(0); got != "wal") return failed(fmt::format("cannot use WAL mode (got {})", got));
    }
    // SQLite may open a write-protected file read-only despite the read-write flag; every later
    // insert would then fail.
    if (sqlite3_db_readonly(db.get(), "main") == 1) return failed("the database is read-only");
    // In WAL mode this level keeps the database consistent through a power cut, though the latest
    // commits may be lost.
    if (auto sync = exec(db.get(), "PRAGMA synchronous = NORMAL"); !sync) return failed(sync.error());
    if (auto schema = prepare_schema(db.get()); !schema) return failed(schema.error());

    // The journal takes over the connection here. The thread starts only after construction has
    // finished and keeps a plain pointer, which stays valid because the object is on the heap and
    // its destructor joins the thread.
    std::unique_ptr<Journal> journal(new Journal(db.release(), path, std::move(options)));
    journal->writer_ = std::thread([j = journal.get()] { j->writer_loop(); });
    return journal;
}

Journal::Journal(sqlite3* db, std::filesystem::path path, Options options)
    : db_(db), path_(std::move(path)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = now_ms;
    // With a capacity of 0 every event would be dropped.
    if (options_.queue_capacity == 0) options_.queue_capacity = 1;
}

// Events still queued are written before this returns, since the writer leaves its loop only when
// the queue is empty. The connection is closed after the join because the writer uses it until
// then.
Journal::~Journal() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock, so the writer cannot test its condition, miss the change and then
        // sleep through the notification.
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    sqlite3_close_v2(db_);
}

// Does no database work. When the queue is full the new event is discarded and the queued ones
// stay; a batch the writer has already taken no longer counts towards the capacity.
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
    // count_dropped() locks mu_ itself, so the lock above has to be released first.
    count_dropped(1, "queue full");
}

// Adds to the total every time but limits the warnings. With single drops at 0 s, 4 s and 12 s,
// the first warns with total 1, the second is silent and the third warns with total 3.
void Journal::count_dropped(std::uint64_t n, std::string_view why) {
    std::uint64_t total = 0;
    {
        std::lock_guard lock(mu_);
        dropped_ += n;
        total = dropped_;
        const auto now = std::chrono::steady_clock::now();
        // A default time point means that no warning has been given yet.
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

// Waits for the events accepted before the call; later ones do not prolong it. With queued_ at 7
// and done_ at 5, it returns once done_ reaches 7. Batches that failed to be written count as done
// too, so returning does not prove that the events were stored.
void Journal::flush() {
    std::unique_lock lock(mu_);
    const auto target = queued_;
    settled_.wait(lock, [&] { return done_ >= target; });
}

void Journal::writer_loop() {
    prune();
    auto next_prune = std::chrono::steady_clock::now() + options_.prune_interval;
    std::vector<Event> batch;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            // Wakes for events, for a stop or when pruning is due. In the last case the batch is
            // empty and the loop goes straight on to the pruning.
            wake_.wait_until(lock, next_prune, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty() && stop_) return;
            // A long queue is drained over several rounds: 10000 events go as 4096, 4096 and 1808.
            const auto n = std::min(queue_.size(), MAX_BATCH);
            // The events are moved out under the lock and written after it is released, so
            // record() does not wait for the disk.
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
            queue_.erase(queue_.begin(), queue_.begin() + n);
        }
        if (!batch.empty()) {
            write_batch(batch);
            {
                std::lock_guard lock(mu_);
                done_ += batch.size();
            }
            settled_.notify_all();
            batch.clear();
        }
        // Checked after each batch as well, so steady traffic cannot put pruning off.
        if (std::chrono::steady_clock::now() >= next_prune) {
            prune();
            next_prune = std::chrono::steady_clock::now() + options_.prune_interval;
        }
    }
}

// Stores the whole batch or none of it. Any failure rolls the transaction back and counts every
// event of the batch as dropped; there is no retry.
void Journal::write_batch(std::vector<Event>& batch) {
    // The reason arrives as a copy made before the rollback, which may replace the connection's
    // own error text.
    auto lost = [&](const std::string& why) {
        (void)exec(db_, "ROLLBACK");
        log::error(TARGET, "usage journal write failed", {field("path", path_.string()), field("error", why)});
        count_dropped(batch.size(), "write failed");
    };
    // Asks for the write lock at once, waiting up to the busy timeout, so contention with another
    // writer shows before any row is inserted.
    if (auto begun = exec(db_, "BEGIN IMMEDIATE"); !begun) return lost(begun.error());
    Statement insert(db_,
                     "INSERT INTO events (at_ms, kind, token_prefix, license_id, product_id, max_seats, peer, "
                     "subject, code, product_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!insert) return lost(db_error(db_));
    for (const auto& e : batch) {
        // A statement must be reset before its parameters can be bound again. Resetting keeps the
        // old bindings, so the branches below bind NULL explicitly; otherwise a value from the
        // previous event would be stored with this one.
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

// Runs on the writer thread. A failure is only logged, and the next interval tries again.
void Journal::prune() {
    if (options_.retention_days == 0) return;
    // With 30 days the cutoff lies 30 × 86,400,000 = 2,592,000,000 ms before the clock's time. A
    // row exactly at the cutoff is kept.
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
    log::warn(TARGET, "usage journal retention failed", {field("path", path_.string()), field("error", db_error(db_))});
}

// Returns the events before until_ms, that moment excluded, oldest first, for one product or for
// all when none is given.
std::expected<std::vector<Event>, std::string> read_events(const std::filesystem::path& path, std::int64_t until_ms,
                                                           const std::optional<std::string>& product) {
    std::error_code ec;
    // Gives a missing journal a plain message of its own; the read-only open below would not
    // create the file.
    if (!std::filesystem::exists(path, ec)) return std::unexpected(fmt::format("no usage journal at {}", path.string()));
    auto failed = [&](std::string_view why) {
        return std::unexpected(fmt::format("usage journal {}: {}", path.string(), why));
    };
    if (auto why = check_regular_files(path); !why.empty()) return failed(why);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(read_only_uri(path).c_str(), &raw,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) return failed(db_error(db.get()));
    // Waits up to five seconds for a lock held by another connection.
    sqlite3_busy_timeout(db.get(), 5000);

    auto version = user_version(db.get());
    if (!version) return failed(version.error());
    if (*version == 0) return std::vector<Event>{};  // created, no schema yet: nothing journalled
    if (*version > SCHEMA_VERSION) {
        return failed(fmt::format("schema version {} is newer than this program's {}", *version, SCHEMA_VERSION));
    }

    // A database no program of this version has written to lacks product_bytes.
    const auto has_bytes = has_product_bytes(db.get());
    if (!has_bytes) return failed(has_bytes.error());
    // Only fixed fragments are formatted into the statement; the values are bound. Selecting NULL
    // for a missing column keeps the column numbers the same, and the id orders events of the same
    // millisecond as they were inserted.
    const auto sql = fmt::format(
        "SELECT at_ms, kind, token_prefix, license_id, product_id, max_seats, peer, subject, code, {} FROM events "
        "WHERE at_ms < ?1{} ORDER BY at_ms, id",
        *has_bytes ? "product_bytes" : "NULL", product ? " AND product_id = ?2" : "");
    Statement select(db.get(), sql.c_str());
    if (!select) return failed(db_error(db.get()));
    select.bind(1, until_ms);
    // Bound directly because bind() would turn an empty product into NULL, and a comparison with
    // NULL matches no row.
    if (product) sqlite3_bind_text(select.get(), 2, product->data(), static_cast<int>(product->size()), SQLITE_TRANSIENT);

    std::vector<Event> events;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        const auto kind = kind_from_name(select.text(1));
        if (!kind) continue;  // the CHECK constraint keeps others out
        Event e;
        e.at_ms = sqlite3_column_int64(select.get(), 0);
        e.kind = *kind;
        e.token_prefix = select.text(2);
        e.license_id = select.text(3);
        e.product_id = select.text(4);
        // Kinds other than a grant store NULL here, which reads back as 0.
        e.max_seats = static_cast<std::uint32_t>(sqlite3_column_int64(select.get(), 5));
        e.peer = select.text(6);
        e.subject = select.text(7);
        e.code = select.text(8);
        // NULL would read as 0, so the type is tested first to keep "not recorded" apart from a
        // real zero.
        if (sqlite3_column_type(select.get(), 9) != SQLITE_NULL) {
            e.product_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(select.get(), 9));
        }
        events.push_back(std::move(e));
    }
    // The loop also ends on an error; the rows read so far are then discarded, so a partial list
    // is not taken for a complete one.
    if (step != SQLITE_DONE) return failed(db_error(db.get()));
    return events;
}

}  // namespace license_server::seat::usage_journal
