#include "seat/usage_journal_reader.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <memory>
#include <string_view>

namespace license_server::seat::usage_journal {

namespace {

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

StatementHandle prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    return StatementHandle(stmt);
}

// The file URI of a read-only open: characters a URI gives a meaning to, or
// that are not printable ASCII, are %-escaped.
std::string read_only_uri(const std::filesystem::path& path) {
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

// A FIFO, socket or device at the database's path or at its "-wal" or "-shm"
// file is refused before SQLite opens it (a FIFO would block the open for
// ever). Empty when all is well, else why not.
std::string check_regular_files(const std::filesystem::path& path) {
    for (const std::string_view suffix : {"", "-wal", "-shm"}) {
        const std::string file = path.string() + std::string(suffix);
        struct stat st{};
        if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode)) {
            return suffix.empty() ? std::string("not a regular file") : fmt::format("{} is not a regular file", file);
        }
    }
    return {};
}

// The int of the first row's first column of `sql`.
std::expected<int, std::string> single_int(sqlite3* db, const char* sql) {
    const auto stmt = prepare(db, sql);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::unexpected(db_error(db));
    return sqlite3_column_int(stmt.get(), 0);
}

void assign_text(std::string& to, sqlite3_stmt* stmt, int column) {
    const auto* p = sqlite3_column_text(stmt, column);
    if (!p) {
        to.clear();
        return;
    }
    to.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

std::expected<void, std::string> for_each_event(const std::filesystem::path& path, std::int64_t until_ms,
                                                const std::optional<std::string>& product,
                                                const std::function<void(const Event&)>& visit) {
    std::error_code ec;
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
    sqlite3_busy_timeout(db.get(), 5000);

    auto version = single_int(db.get(), "PRAGMA user_version");
    if (!version) return failed(version.error());
    if (*version == 0) return {};  // created, no schema yet: nothing journalled
    if (*version > SCHEMA_VERSION) {
        return failed(fmt::format("schema version {} is newer than this program's {}", *version, SCHEMA_VERSION));
    }

    // A database no program of this version has written to lacks product_bytes.
    const auto has_bytes =
        single_int(db.get(), "SELECT count(*) FROM pragma_table_info('events') WHERE name = 'product_bytes'");
    if (!has_bytes) return failed(has_bytes.error());
    const auto sql = fmt::format(
        "SELECT at_ms, kind, token_prefix, license_id, product_id, max_seats, peer, subject, code, {} FROM events "
        "WHERE at_ms < ?1{} ORDER BY at_ms, id",
        *has_bytes > 0 ? "product_bytes" : "NULL", product ? " AND product_id = ?2" : "");
    const auto select = prepare(db.get(), sql.c_str());
    if (!select) return failed(db_error(db.get()));
    sqlite3_stmt* stmt = select.get();
    sqlite3_bind_int64(stmt, 1, until_ms);
    if (product) sqlite3_bind_text(stmt, 2, product->data(), static_cast<int>(product->size()), SQLITE_TRANSIENT);

    // One event, its strings' buffers kept from row to row.
    Event e;
    std::string kind_text;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        assign_text(kind_text, stmt, 1);
        const auto kind = kind_from_name(kind_text);
        if (!kind) continue;  // the CHECK constraint keeps others out
        e.at_ms = sqlite3_column_int64(stmt, 0);
        e.kind = *kind;
        assign_text(e.token_prefix, stmt, 2);
        assign_text(e.license_id, stmt, 3);
        assign_text(e.product_id, stmt, 4);
        e.max_seats = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 5));
        assign_text(e.peer, stmt, 6);
        assign_text(e.subject, stmt, 7);
        assign_text(e.code, stmt, 8);
        if (sqlite3_column_type(stmt, 9) != SQLITE_NULL) {
            e.product_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 9));
        } else {
            e.product_bytes.reset();
        }
        visit(e);
    }
    if (step != SQLITE_DONE) return failed(db_error(db.get()));
    return {};
}

}  // namespace license_server::seat::usage_journal
