/*
 * Streams journalled events out of the database over a read-only connection that lives for one
 * call. for_each_event checks the files, opens the connection, settles the schema version and the
 * optional column, then steps one query and hands each row to the visitor; read_events is the same
 * walk with a visitor that copies the rows into a vector.
 */
#include "seat/usage_journal/reader.hpp"

#include "seat/usage_journal/schema.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>
#include <utility>

namespace license_server::seat::usage_journal {

namespace {

// A text column into `to`, whose buffer is kept from row to row.
void assign_text(std::string& to, sqlite3_stmt* stmt, int column) {
    // The text is fetched before its length, since sqlite3_column_bytes then counts this same
    // UTF-8 form. The pointer does not outlast the next step, so the bytes are copied.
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
    if (auto regular = check_regular_files(path); !regular) return failed(regular.error());
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(read_only_uri(path).c_str(), &raw,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before rc is tested: a failed open usually still hands back a connection, which holds
    // the error message and must be closed.
    DbHandle db(raw);
    if (rc != SQLITE_OK) return failed(db_error(db.get()));
    sqlite3_busy_timeout(db.get(), 5000);

    auto version = user_version(db.get());
    if (!version) return failed(version.error());
    if (*version == 0) return {};  // created, no schema yet: nothing journalled
    if (*version > SCHEMA_VERSION) {
        return failed(fmt::format("schema version {} is newer than this program's {}", *version, SCHEMA_VERSION));
    }

    // A database no program of this version has written to lacks product_bytes.
    const auto has_bytes = has_product_bytes(db.get());
    if (!has_bytes) return failed(has_bytes.error());
    // Column 9 exists either way, as product_bytes or a constant NULL. Only fixed text is
    // formatted in; the product is bound as ?2.
    const auto sql = fmt::format(
        "SELECT at_ms, kind, token_prefix, license_id, product_id, max_seats, peer, subject, code, {} FROM events "
        "WHERE at_ms < ?1{} ORDER BY at_ms, id",
        *has_bytes ? "product_bytes" : "NULL", product ? " AND product_id = ?2" : "");
    Statement select(db.get(), sql.c_str());
    if (!select) return failed(db_error(db.get()));
    select.bind(1, until_ms);
    // Bound directly, since Statement::bind would turn an empty product into NULL, and a
    // comparison with NULL matches no row.
    if (product) sqlite3_bind_text(select.get(), 2, product->data(), static_cast<int>(product->size()), SQLITE_TRANSIENT);

    sqlite3_stmt* stmt = select.get();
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
        // Cleared when NULL, because e still holds the previous row's value.
        if (sqlite3_column_type(stmt, 9) != SQLITE_NULL) {
            e.product_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 9));
        } else {
            e.product_bytes.reset();
        }
        visit(e);
    }
    // Any result but a row ends the loop, so a failure midway is reported after some events have
    // already been visited.
    if (step != SQLITE_DONE) return failed(db_error(db.get()));
    return {};
}

std::expected<std::vector<Event>, std::string> read_events(const std::filesystem::path& path, std::int64_t until_ms,
                                                           const std::optional<std::string>& product) {
    std::vector<Event> events;
    // If the walk fails, the events gathered so far are discarded and only the error is returned.
    auto read = for_each_event(path, until_ms, product, [&events](const Event& e) { events.push_back(e); });
    if (!read) return std::unexpected(std::move(read.error()));
    return events;
}

}  // namespace license_server::seat::usage_journal
