#include "seat/usage_journal/reader.hpp"

#include "seat/usage_journal/schema.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>
#include <utility>

namespace license_server::seat::usage_journal {

std::expected<std::vector<Event>, std::string> read_events(const std::filesystem::path& path, std::int64_t until_ms,
                                                           const std::optional<std::string>& product) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::unexpected(fmt::format("no usage journal at {}", path.string()));
    auto failed = [&](std::string_view why) {
        return std::unexpected(fmt::format("usage journal {}: {}", path.string(), why));
    };
    if (auto regular = check_regular_files(path); !regular) return failed(regular.error());
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(read_only_uri(path).c_str(), &raw,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) return failed(db_error(db.get()));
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
    const auto sql = fmt::format(
        "SELECT at_ms, kind, token_prefix, license_id, product_id, max_seats, peer, subject, code, {} FROM events "
        "WHERE at_ms < ?1{} ORDER BY at_ms, id",
        *has_bytes ? "product_bytes" : "NULL", product ? " AND product_id = ?2" : "");
    Statement select(db.get(), sql.c_str());
    if (!select) return failed(db_error(db.get()));
    select.bind(1, until_ms);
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
        e.max_seats = static_cast<std::uint32_t>(sqlite3_column_int64(select.get(), 5));
        e.peer = select.text(6);
        e.subject = select.text(7);
        e.code = select.text(8);
        if (sqlite3_column_type(select.get(), 9) != SQLITE_NULL) {
            e.product_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(select.get(), 9));
        }
        events.push_back(std::move(e));
    }
    if (step != SQLITE_DONE) return failed(db_error(db.get()));
    return events;
}

}  // namespace license_server::seat::usage_journal
