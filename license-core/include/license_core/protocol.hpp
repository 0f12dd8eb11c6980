// The messages of the seat protocol: the three seat requests and the two
// administration requests (client to server), their replies and the error
// reply (server to client), the two envelopes that tell them apart by their
// "type" key, and the status record the check command prints. Pure functions
// over values; reading is strict (missing keys, repeated keys, wrong JSON
// types, integers out of range or with a fraction are all errors, unknown keys
// are ignored), writing puts "type" first and the record's keys in a fixed
// order. Reading goes through the core's one JSON reader (json_read.hpp):
// linear in the text, members no record reads are dropped as they pass.
// Reentrant; no state.
#pragma once

#include "license_core/oauth_records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace license_core::protocol {

using oauth_config::OAuthConfigFile;

// ---- requests ------------------------------------------------------------

// Asks for a seat. "license_json" and "license_jsons" are written only when
// not empty; the seat server ignores them. `queue` (written only when set)
// asks to wait in line when no seat is free: the server then answers
// "queued" with the caller's place instead of "no_seats".
struct CheckoutRequest {
    std::string product_id;
    std::string license_json;
    std::vector<std::string> license_jsons;
    std::optional<bool> queue{};

    bool operator==(const CheckoutRequest&) const = default;
};

// Keeps a seat. The server finds the session by its token alone.
struct HeartbeatRequest {
    std::string session_token;
    std::string product_id;

    bool operator==(const HeartbeatRequest&) const = default;
};

// Returns a seat.
struct CheckinRequest {
    std::string session_token;

    bool operator==(const CheckinRequest&) const = default;
};

// Administration: asks for the live seats of every stored document. Only an
// administrator's certificate may send it. Each field is sent only when set,
// so a request without them reads as before; a server that predates them
// ignores them and shows everything.
struct StatusRequest {
    std::optional<std::string> license_id{};  // only this document's entries
    std::optional<std::string> product_id{};  // only this product's entries
    // Sessions listed at most; the server's default when absent. Counts are
    // complete either way.
    std::optional<std::uint32_t> limit{};

    bool operator==(const StatusRequest&) const = default;
};

// Sessions a status reply lists when the request sets no limit.
inline constexpr std::uint32_t STATUS_DEFAULT_LIMIT = 1000;

// Administration: ends the sessions whose token starts with `token_prefix`, or
// every session of the document `license_id`. Exactly one of the two is
// present (reading refuses both and neither). Only an administrator's
// certificate may send it.
struct ReleaseRequest {
    std::optional<std::string> token_prefix;
    std::optional<std::string> license_id;

    bool operator==(const ReleaseRequest&) const = default;
};

// ---- replies -------------------------------------------------------------

// Times are whole seconds since the Unix epoch. "oauth_config" is written only
// when present; absent and null both read as none.
struct CheckoutResponse {
    std::string session_token;
    std::int64_t server_time = 0;
    std::int64_t session_expires_at = 0;
    std::uint32_t seats_in_use = 0;
    std::uint32_t max_seats = 0;
    std::string license_id;
    std::optional<OAuthConfigFile> oauth_config;

    bool operator==(const CheckoutResponse&) const = default;
};

struct HeartbeatResponse {
    std::int64_t server_time = 0;
    std::int64_t session_expires_at = 0;
    std::uint32_t seats_in_use = 0;
    std::optional<OAuthConfigFile> oauth_config;

    bool operator==(const HeartbeatResponse&) const = default;
};

struct CheckinResponse {
    bool ok = true;

    bool operator==(const CheckinResponse&) const = default;
};

// One live session in a status reply. The token is shown only by its first
// characters; `peer` is the client's address at checkout, `last_peer` at its
// latest heartbeat, `subject` its certificate's subject common name (empty
// when the certificate has no single usable one). Times are Unix seconds.
struct SessionStatus {
    std::string token_prefix;
    std::string peer;
    std::string last_peer;
    std::string subject;
    std::int64_t checked_out_at = 0;
    std::int64_t last_heartbeat = 0;
    std::int64_t expires_at = 0;

    bool operator==(const SessionStatus&) const = default;
};

// One licence document in a status reply, with its live sessions.
struct LicenseStatus {
    std::string license_id;
    std::string product_id;
    std::uint32_t max_seats = 0;
    std::uint32_t seats_in_use = 0;
    std::vector<SessionStatus> sessions;
    // The document's not_after as written ("2027-12-31T23:59:59Z"); absent
    // (and not sent) for a document without an end.
    std::optional<std::string> not_after{};

    bool operator==(const LicenseStatus&) const = default;
};

// One reservation or limit of the seat policy in a status reply, with its
// use now.
struct PolicyStatus {
    std::uint32_t rule = 0;  // its place among the policy file's rules, from 1
    // Exactly one of the two: every document of the product, or one document.
    std::string product;
    std::string license;
    std::string kind;  // "reserve", "max" or "per_client"
    std::uint32_t number = 0;
    // Whom it is about, as the file writes it ("group:design", "user:alice",
    // "net:10.20.0.0/16"); empty: everyone.
    std::string for_whom;
    // reserve, max: live sessions in its scope held by whom it is about;
    // per_client: the most that one certificate subject holds in its scope.
    std::uint32_t in_use = 0;

    bool operator==(const PolicyStatus&) const = default;
};

// The answer to a StatusRequest: every stored document, in listing order,
// and, from a server with a seat policy, its reservations and limits in file
// order (absent, and not sent, without one).
struct StatusResponse {
    std::int64_t server_time = 0;
    std::vector<LicenseStatus> licenses;
    std::optional<std::vector<PolicyStatus>> policy{};
    // Live sessions counted in seats_in_use but not listed, because of the
    // request's limit (or the server's default); absent from a server that
    // predates limits, which lists every session.
    std::optional<std::uint32_t> sessions_omitted{};

    bool operator==(const StatusResponse&) const = default;
};

// The answer to a ReleaseRequest: how many sessions were ended.
struct ReleaseResponse {
    std::uint32_t released = 0;

    bool operator==(const ReleaseResponse&) const = default;
};

// A refused request; clients branch on `code` (one of the constants below).
struct ErrorResponse {
    std::string code;
    std::string message;
    // Only with "queued": the caller's place in line (1 is next) and the
    // seconds after which it should ask again. Absent (and not sent) otherwise.
    std::optional<std::uint32_t> position{};
    std::optional<std::uint32_t> retry_after{};

    bool operator==(const ErrorResponse&) const = default;
};

namespace error_code {
// No usable licence document for the product (or for a heartbeat's session).
inline constexpr std::string_view INVALID_LICENSE = "invalid_license";
// Every seat of every document for the product is in use.
inline constexpr std::string_view NO_SEATS = "no_seats";
// The seat policy's allow or deny lists shut the client out of the product.
inline constexpr std::string_view NOT_PERMITTED = "not_permitted";
// A heartbeat whose token names no session.
inline constexpr std::string_view UNKNOWN_SESSION = "unknown_session";
// A status or release request over a connection whose certificate is not an
// administrator's.
inline constexpr std::string_view FORBIDDEN = "forbidden";
// A release whose token prefix is shorter than the shortest prefix accepted.
inline constexpr std::string_view PREFIX_TOO_SHORT = "prefix_too_short";
// A release whose token prefix matches more than one session.
inline constexpr std::string_view AMBIGUOUS_PREFIX = "ambiguous_prefix";
// The server could not read its own state (the session store is broken).
inline constexpr std::string_view SERVER_ERROR = "server_error";
// The shared session store cannot be reached; the client may retry, through
// this or another replica.
inline constexpr std::string_view UNAVAILABLE = "unavailable";
// A checkout that asked to wait in line ("queue": true) found no seat free
// for it: the reply carries its position and when to ask again; a caller
// that does not ask again within twice that time loses its place.
inline constexpr std::string_view QUEUED = "queued";
}  // namespace error_code

// ---- envelopes -----------------------------------------------------------

// Tagged on the wire by "type": "checkout", "heartbeat", "checkin", "status",
// "release".
using ClientMessage = std::variant<CheckoutRequest, HeartbeatRequest, CheckinRequest, StatusRequest, ReleaseRequest>;
// Tagged on the wire by "type": "checkout", "heartbeat", "checkin", "error",
// "status", "release".
using ServerMessage = std::variant<CheckoutResponse, HeartbeatResponse, CheckinResponse, ErrorResponse, StatusResponse,
                                   ReleaseResponse>;

// The "type" tag a message is written with.
std::string_view type_tag(const ClientMessage& message);
std::string_view type_tag(const ServerMessage& message);

// ---- status record of `check --json` --------------------------------------

struct IpcStatus {
    bool valid = false;
    std::string product_id;
    std::optional<std::string> license_id;
    std::optional<std::uint32_t> seats_in_use;
    std::optional<std::uint32_t> max_seats;
    std::optional<std::int64_t> expires_at;
    std::optional<std::string> error;

    bool operator==(const IpcStatus&) const = default;
};

// ---- writing -------------------------------------------------------------

// The JSON object of a record (without "type") or of an envelope ("type"
// first), keys in the fixed order.
nlohmann::ordered_json to_json_value(const CheckoutRequest& v);
nlohmann::ordered_json to_json_value(const HeartbeatRequest& v);
nlohmann::ordered_json to_json_value(const CheckinRequest& v);
nlohmann::ordered_json to_json_value(const CheckoutResponse& v);
nlohmann::ordered_json to_json_value(const HeartbeatResponse& v);
nlohmann::ordered_json to_json_value(const CheckinResponse& v);
nlohmann::ordered_json to_json_value(const ErrorResponse& v);
nlohmann::ordered_json to_json_value(const StatusRequest& v);
nlohmann::ordered_json to_json_value(const ReleaseRequest& v);
nlohmann::ordered_json to_json_value(const StatusResponse& v);
nlohmann::ordered_json to_json_value(const ReleaseResponse& v);
nlohmann::ordered_json to_json_value(const ClientMessage& v);
nlohmann::ordered_json to_json_value(const ServerMessage& v);

// Compact JSON text (no insignificant white space, non-ASCII as UTF-8). Fails
// with the writer's message when a text is not valid UTF-8.
std::expected<std::string, std::string> to_json(const CheckoutRequest& v);
std::expected<std::string, std::string> to_json(const HeartbeatRequest& v);
std::expected<std::string, std::string> to_json(const CheckinRequest& v);
std::expected<std::string, std::string> to_json(const CheckoutResponse& v);
std::expected<std::string, std::string> to_json(const HeartbeatResponse& v);
std::expected<std::string, std::string> to_json(const CheckinResponse& v);
std::expected<std::string, std::string> to_json(const ErrorResponse& v);
std::expected<std::string, std::string> to_json(const StatusRequest& v);
std::expected<std::string, std::string> to_json(const ReleaseRequest& v);
std::expected<std::string, std::string> to_json(const StatusResponse& v);
std::expected<std::string, std::string> to_json(const ReleaseResponse& v);
std::expected<std::string, std::string> to_json(const ClientMessage& v);
std::expected<std::string, std::string> to_json(const ServerMessage& v);

// Two-space pretty JSON with every key, null where a value is absent, no line
// feed after the closing brace. It is only ever shown, so invalid UTF-8 is
// written as U+FFFD instead of failing.
std::string to_json_pretty(const IpcStatus& status);
// The status reply without its "type", as `status --json` prints it: two-space
// pretty JSON, no line feed after the closing brace, invalid UTF-8 as U+FFFD.
std::string to_json_pretty(const StatusResponse& status);

// ---- reading -------------------------------------------------------------

// Reads T (any request, reply or envelope above; not IpcStatus, SessionStatus
// or LicenseStatus) from JSON text: one
// object, white space around it only, no key twice in any object. For an
// envelope "type" may stand anywhere in the object and must name a record of
// that direction. Fails with the reader's message.
template <typename T>
std::expected<T, std::string> from_json(std::string_view text);

// As from_json over an already parsed value (repeated keys cannot be seen
// here; from_json rejects them while parsing).
template <typename T>
std::expected<T, std::string> from_json_value(const nlohmann::ordered_json& value);

// As from_json<ClientMessage>, as the seat server reads a request: a checkout
// request's "license_json" and "license_jsons" are checked like any member but
// not kept (both read as empty). The seat server never uses them, and a
// payload of millions of short strings there would otherwise cost many times
// its size in memory.
std::expected<ClientMessage, std::string> request_from_json_for_server(std::string_view text);

// ---- debug rendering -----------------------------------------------------

// The record name and every field with its value, for error texts and logs:
//   CheckinResponse { ok: true }
//   ServerMessage::Checkin(CheckinResponse { ok: true })
// Texts are quoted and escaped; absent optionals show as None, present ones
// as Some(...).
std::string debug(const CheckoutRequest& v);
std::string debug(const HeartbeatRequest& v);
std::string debug(const CheckinRequest& v);
std::string debug(const CheckoutResponse& v);
std::string debug(const HeartbeatResponse& v);
std::string debug(const CheckinResponse& v);
std::string debug(const ErrorResponse& v);
std::string debug(const StatusRequest& v);
std::string debug(const ReleaseRequest& v);
std::string debug(const StatusResponse& v);
std::string debug(const ReleaseResponse& v);
std::string debug(const ClientMessage& v);
std::string debug(const ServerMessage& v);
std::string debug(const IpcStatus& v);
std::string debug(const OAuthConfigFile& v);

}  // namespace license_core::protocol
