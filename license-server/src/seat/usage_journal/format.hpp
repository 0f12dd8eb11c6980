// The usage journal's file format: the database's name in the data
// directory, the schema version, the event kinds as stored and one event as a
// row. Shared by the writer (the server), the reader (the report command and
// the window's usage tab) and the tests. Plain values, no threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace license_server::seat::usage_journal {

// The database's file name in the data directory.
inline constexpr std::string_view DB_FILE_NAME = "usage.db";
// The schema this program writes and reads (the database's user_version).
inline constexpr int SCHEMA_VERSION = 1;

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

}  // namespace license_server::seat::usage_journal
