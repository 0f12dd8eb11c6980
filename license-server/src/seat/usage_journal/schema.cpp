/*
 * Wraps the SQLite calls that the journal needs and brings its database to the schema this program
 * uses. read_only_uri and check_regular_files work on the path alone, before a connection exists;
 * the rest works on an open one. prepare_schema reads the version and makes the change it calls
 * for in a single transaction.
 */
#include "seat/usage_journal/schema.hpp"

#include "seat/usage_journal/format.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>

namespace license_server::seat::usage_journal {

namespace {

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

}  // namespace

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// A failed prepare leaves the object false, so callers test it before binding or stepping; the
// reason stays on the connection for db_error.
Statement::Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

// Finalising a null statement does nothing, so a failed prepare needs no case here.
Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int at, std::int64_t value) { sqlite3_bind_int64(stmt_, at, value); }

void Statement::bind(int at, std::string_view value) {
    if (value.empty()) {
        sqlite3_bind_null(stmt_, at);
    } else {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need only last for this call.
        sqlite3_bind_text(stmt_, at, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
}

std::string Statement::text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string text = message ? message : db_error(db);
    // SQLite allocated the message, so SQLite frees it, after the copy above; null is accepted.
    sqlite3_free(message);
    return std::unexpected(std::move(text));
}

std::expected<int, std::string> user_version(sqlite3* db) {
    Statement stmt(db, "PRAGMA user_version");
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::unexpected(db_error(db));
    // A database that never set user_version gives 0, which is how a new one is recognised.
    return sqlite3_column_int(stmt.get(), 0);
}

std::expected<bool, std::string> has_product_bytes(sqlite3* db) {
    // Without an events table the count is 0, so the answer is false and not an error.
    Statement stmt(db, "SELECT count(*) FROM pragma_table_info('events') WHERE name = 'product_bytes'");
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::unexpected(db_error(db));
    return sqlite3_column_int(stmt.get(), 0) > 0;
}

std::expected<void, std::string> prepare_schema(sqlite3* db) {
    // Takes the write lock before the version is read. Otherwise two programs opening a new
    // database could both see 0 and both create the table; this way the second reads 1 once it
    // gets the lock.
    if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return begun;
    auto version = user_version(db);
    std::expected<void, std::string> result;
    if (!version) {
        result = std::unexpected(version.error());
    } else if (*version == 0) {
        // The script also sets user_version, so a rollback undoes the tables and the version
        // together.
        result = exec(db, SCHEMA_V1);
    } else if (*version > SCHEMA_VERSION) {
        result = std::unexpected(fmt::format("schema version {} is newer than this program's {}", *version, SCHEMA_VERSION));
    } else if (auto has = has_product_bytes(db); !has) {
        result = std::unexpected(has.error());
    } else if (!*has) {
        result = exec(db, ADD_PRODUCT_BYTES);
    }
    // The rollback's own result is ignored, so that the caller gets the first error.
    if (!result) {
        (void)exec(db, "ROLLBACK");
        return result;
    }
    return exec(db, "COMMIT");
}

std::string read_only_uri(const std::filesystem::path& path) {
    std::string uri = "file:";
    for (const unsigned char c : path.string()) {
        // With unsigned bytes, 0xC3 becomes %C3 and not a negative number. The path /data/a?b.db
        // gives file:/data/a%3Fb.db?mode=ro.
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
            uri += fmt::format("%{:02X}", c);
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?mode=ro";
}

std::expected<void, std::string> check_regular_files(const std::filesystem::path& path) {
    for (const std::string_view suffix : {"", "-wal", "-shm"}) {
        const std::string file = path.string() + std::string(suffix);
        struct stat st{};
        // stat follows symbolic links, so a link to a FIFO is refused like the FIFO itself.
        if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode)) {
            return std::unexpected(suffix.empty() ? std::string("not a regular file")
                                                  : fmt::format("{} is not a regular file", file));
        }
    }
    return {};
}

// sqlite3_close_v2 puts the close off while statements remain unfinalised, so a Statement may
// outlive the handle.
void DbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

}  // namespace license_server::seat::usage_journal
