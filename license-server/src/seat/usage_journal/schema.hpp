// The usage journal's SQLite side, shared by its writer and its reader (not
// for use outside seat/usage_journal/): the schema and its upgrades, the
// checks a path must pass before SQLite opens it, and small wrappers of the
// C interface. Each function works on the connection it is given, on the
// caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace license_server::seat::usage_journal {

// The last error of `db`, or "out of memory" when there is no connection.
std::string db_error(sqlite3* db);

// A prepared statement, finalised when it goes.
class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    void bind(int at, std::int64_t value);
    // An empty text is bound as NULL.
    void bind(int at, std::string_view value);
    std::string text(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};

std::expected<void, std::string> exec(sqlite3* db, const char* sql);
std::expected<int, std::string> user_version(sqlite3* db);
// Whether the events table has the product_bytes column.
std::expected<bool, std::string> has_product_bytes(sqlite3* db);

// Creates the schema of a new database, or checks that of an existing one
// and adds what this program writes that it lacks.
std::expected<void, std::string> prepare_schema(sqlite3* db);

// The URI that opens `path` read-only: characters with a meaning in URIs are
// percent-encoded, so no file name can add query parameters.
std::string read_only_uri(const std::filesystem::path& path);

// SQLite opens the database and, in WAL mode, its "-wal" and "-shm" files
// beside it by name. A FIFO, socket or device there (a FIFO blocks the open
// for ever, a device is read without end) is refused before SQLite sees it.
// A missing file is no concern here, and SQLite refuses a directory at once
// ("unable to open database file"). Fails with the reason.
std::expected<void, std::string> check_regular_files(const std::filesystem::path& path);

struct DbCloser {
    void operator()(sqlite3* db) const;
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

}  // namespace license_server::seat::usage_journal
