#include "license_core/protocol.hpp"

#include "license_core/json_read.hpp"
#include "license_core/text.hpp"

#include "oauth_json.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace license_core::protocol {

using nlohmann::ordered_json;

// The nested records of a status reply, read through json_read's list reader
// (which finds these by argument-dependent lookup).
json_read::Fault read_value(json_read::Value& v, std::string_view path, SessionStatus& out);
json_read::Fault read_value(json_read::Value& v, std::string_view path, LicenseStatus& out);

namespace {

namespace jr = json_read;

// nlohmann prefixes its messages with "[json.exception.type_error.316] "; the
// tag says nothing to a reader. Invalid UTF-8 echoed from a record is
// replaced so the message is safe to log.
std::string writer_message(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return text::to_display(what);
}

std::string json_quoted(std::string_view s) {
    return ordered_json(std::string(s)).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// ---- reading -------------------------------------------------------------

// The members each record reads, and each envelope: the union of its
// records' members with "type". The seat server's view of a request checks
// "license_json" and "license_jsons" but keeps neither (it never reads them,
// and millions of short strings would cost far more than their bytes).
struct Shapes {
    using Shape = jr::Shape;
    const Shape text = Shape::scalar();
    const Shape texts = Shape::string_list();
    const Shape text_unkept = Shape::scalar(Shape::Keep::TypeOnly);
    const Shape texts_unkept = Shape::string_list(Shape::Keep::TypeOnly);
    const Shape scalar = Shape::scalar();  // numbers and booleans

    const Shape checkout_request = Shape::record(
        {{"product_id", &text}, {"license_json", &text}, {"license_jsons", &texts}});
    const Shape heartbeat_request = Shape::record({{"session_token", &text}, {"product_id", &text}});
    const Shape checkin_request = Shape::record({{"session_token", &text}});
    const Shape checkout_response = Shape::record({{"session_token", &text},
                                                   {"server_time", &scalar},
                                                   {"session_expires_at", &scalar},
                                                   {"seats_in_use", &scalar},
                                                   {"max_seats", &scalar},
                                                   {"license_id", &text},
                                                   {"oauth_config", &oauth_config::config_shape()}});
    const Shape heartbeat_response = Shape::record({{"server_time", &scalar},
                                                    {"session_expires_at", &scalar},
                                                    {"seats_in_use", &scalar},
                                                    {"oauth_config", &oauth_config::config_shape()}});
    const Shape checkin_response = Shape::record({{"ok", &scalar}});
    const Shape error_response = Shape::record({{"code", &text}, {"message", &text}});
    const Shape status_request = Shape::record({});
    const Shape release_request = Shape::record({{"token_prefix", &text}, {"license_id", &text}});
    const Shape session_status = Shape::record({{"token_prefix", &text},
                                                {"peer", &text},
                                                {"last_peer", &text},
                                                {"subject", &text},
                                                {"checked_out_at", &scalar},
                                                {"last_heartbeat", &scalar},
                                                {"expires_at", &scalar}});
    const Shape session_list = Shape::list(session_status);
    const Shape license_status = Shape::record({{"license_id", &text},
                                                {"product_id", &text},
                                                {"max_seats", &scalar},
                                                {"seats_in_use", &scalar},
                                                {"sessions", &session_list},
                                                {"not_after", &text}});
    const Shape license_list = Shape::list(license_status);
    const Shape status_response = Shape::record({{"server_time", &scalar}, {"licenses", &license_list}});
    const Shape release_response = Shape::record({{"released", &scalar}});

    const Shape client_message = Shape::record({{"type", &text},
                                                {"product_id", &text},
                                                {"license_json", &text},
                                                {"license_jsons", &texts},
                                                {"session_token", &text},
                                                {"token_prefix", &text},
                                                {"license_id", &text}});
    const Shape client_message_for_server = Shape::record({{"type", &text},
                                                           {"product_id", &text},
                                                           {"license_json", &text_unkept},
                                                           {"license_jsons", &texts_unkept},
                                                           {"session_token", &text},
                                                           {"token_prefix", &text},
                                                           {"license_id", &text}});
    const Shape server_message = Shape::record({{"type", &text},
                                                {"session_token", &text},
                                                {"server_time", &scalar},
                                                {"session_expires_at", &scalar},
                                                {"seats_in_use", &scalar},
                                                {"max_seats", &scalar},
                                                {"license_id", &text},
                                                {"oauth_config", &oauth_config::config_shape()},
                                                {"ok", &scalar},
                                                {"code", &text},
                                                {"message", &text},
                                                {"licenses", &license_list},
                                                {"released", &scalar}});

    const Shape& of(std::type_identity<CheckoutRequest>) const { return checkout_request; }
    const Shape& of(std::type_identity<HeartbeatRequest>) const { return heartbeat_request; }
    const Shape& of(std::type_identity<CheckinRequest>) const { return checkin_request; }
    const Shape& of(std::type_identity<CheckoutResponse>) const { return checkout_response; }
    const Shape& of(std::type_identity<HeartbeatResponse>) const { return heartbeat_response; }
    const Shape& of(std::type_identity<CheckinResponse>) const { return checkin_response; }
    const Shape& of(std::type_identity<ErrorResponse>) const { return error_response; }
    const Shape& of(std::type_identity<StatusRequest>) const { return status_request; }
    const Shape& of(std::type_identity<ReleaseRequest>) const { return release_request; }
    const Shape& of(std::type_identity<StatusResponse>) const { return status_response; }
    const Shape& of(std::type_identity<ReleaseResponse>) const { return release_response; }
    const Shape& of(std::type_identity<ClientMessage>) const { return client_message; }
    const Shape& of(std::type_identity<ServerMessage>) const { return server_message; }
};

const Shapes& shapes() {
    static const Shapes all;
    return all;
}

// The fields of each record, in the order their faults are reported. Faults
// name the member's path from the message's root.
void read_fields(jr::Fields& f, CheckoutRequest& r) {
    f.required("product_id", r.product_id);
    f.optional("license_json", r.license_json);
    f.optional("license_jsons", r.license_jsons);
}

void read_fields(jr::Fields& f, HeartbeatRequest& r) {
    f.required("session_token", r.session_token);
    f.required("product_id", r.product_id);
}

void read_fields(jr::Fields& f, CheckinRequest& r) { f.required("session_token", r.session_token); }

void read_fields(jr::Fields& f, CheckoutResponse& r) {
    f.required("session_token", r.session_token);
    f.required("server_time", r.server_time);
    f.required("session_expires_at", r.session_expires_at);
    f.required("seats_in_use", r.seats_in_use);
    f.required("max_seats", r.max_seats);
    f.required("license_id", r.license_id);
    f.optional("oauth_config", r.oauth_config);
}

void read_fields(jr::Fields& f, HeartbeatResponse& r) {
    f.required("server_time", r.server_time);
    f.required("session_expires_at", r.session_expires_at);
    f.required("seats_in_use", r.seats_in_use);
    f.optional("oauth_config", r.oauth_config);
}

void read_fields(jr::Fields& f, CheckinResponse& r) { f.required("ok", r.ok); }

void read_fields(jr::Fields& f, ErrorResponse& r) {
    f.required("code", r.code);
    f.required("message", r.message);
}

void read_fields(jr::Fields&, StatusRequest&) {}

void read_fields(jr::Fields& f, ReleaseRequest& r) {
    f.optional("token_prefix", r.token_prefix);
    f.optional("license_id", r.license_id);
}

void read_fields(jr::Fields& f, SessionStatus& r) {
    f.required("token_prefix", r.token_prefix);
    f.required("peer", r.peer);
    f.required("last_peer", r.last_peer);
    f.required("subject", r.subject);
    f.required("checked_out_at", r.checked_out_at);
    f.required("last_heartbeat", r.last_heartbeat);
    f.required("expires_at", r.expires_at);
}

void read_fields(jr::Fields& f, LicenseStatus& r) {
    f.required("license_id", r.license_id);
    f.required("product_id", r.product_id);
    f.required("max_seats", r.max_seats);
    f.required("seats_in_use", r.seats_in_use);
    f.required("sessions", r.sessions);
    f.optional_or_null("not_after", r.not_after);
}

void read_fields(jr::Fields& f, StatusResponse& r) {
    f.required("server_time", r.server_time);
    f.required("licenses", r.licenses);
}

void read_fields(jr::Fields& f, ReleaseResponse& r) { f.required("released", r.released); }

// Rules across the fields of one record, checked once every field has read.
jr::Fault check_record(const auto&) { return std::nullopt; }

jr::Fault check_record(const ReleaseRequest& r) {
    if (r.token_prefix.has_value() == r.license_id.has_value()) {
        return std::string("invalid ReleaseRequest: expected exactly one of `token_prefix` and `license_id`");
    }
    return std::nullopt;
}

// The seat server's view of a checkout request (see Shapes).
struct CheckoutRequestForServer {
    CheckoutRequest* request;
};

void read_fields(jr::Fields& f, CheckoutRequestForServer& r) {
    jr::TypeOnly license_json{jr::Type::String};
    std::vector<std::string> license_jsons;  // stays empty: the texts were not kept
    f.required("product_id", r.request->product_id);
    f.optional("license_json", license_json);
    f.optional("license_jsons", license_jsons);
}

template <typename T>
constexpr std::string_view RECORD_NAME = "";
template <> constexpr std::string_view RECORD_NAME<CheckoutRequest> = "CheckoutRequest";
template <> constexpr std::string_view RECORD_NAME<HeartbeatRequest> = "HeartbeatRequest";
template <> constexpr std::string_view RECORD_NAME<CheckinRequest> = "CheckinRequest";
template <> constexpr std::string_view RECORD_NAME<CheckoutResponse> = "CheckoutResponse";
template <> constexpr std::string_view RECORD_NAME<HeartbeatResponse> = "HeartbeatResponse";
template <> constexpr std::string_view RECORD_NAME<CheckinResponse> = "CheckinResponse";
template <> constexpr std::string_view RECORD_NAME<ErrorResponse> = "ErrorResponse";
template <> constexpr std::string_view RECORD_NAME<StatusRequest> = "StatusRequest";
template <> constexpr std::string_view RECORD_NAME<ReleaseRequest> = "ReleaseRequest";
template <> constexpr std::string_view RECORD_NAME<StatusResponse> = "StatusResponse";
template <> constexpr std::string_view RECORD_NAME<ReleaseResponse> = "ReleaseResponse";
template <> constexpr std::string_view RECORD_NAME<SessionStatus> = "SessionStatus";
template <> constexpr std::string_view RECORD_NAME<LicenseStatus> = "LicenseStatus";
template <> constexpr std::string_view RECORD_NAME<ClientMessage> = "ClientMessage";
template <> constexpr std::string_view RECORD_NAME<ServerMessage> = "ServerMessage";

template <typename T>
using Read = std::expected<T, std::string>;

std::string expected_object(std::string_view name) { return fmt::format("a {} object", name); }

template <typename T>
Read<T> read_root(jr::Value& root) {
    T out{};
    if (auto fault = jr::read_record(root, "", expected_object(RECORD_NAME<T>), out,
                                     [](jr::Fields& f, T& r) { read_fields(f, r); })) {
        return std::unexpected(std::move(*fault));
    }
    if (auto fault = check_record(out)) return std::unexpected(std::move(*fault));
    return out;
}

// The tags of one direction, in the variant's alternative order.
constexpr std::string_view CLIENT_TAGS[] = {"checkout", "heartbeat", "checkin", "status", "release"};
constexpr std::string_view SERVER_TAGS[] = {"checkout", "heartbeat", "checkin", "error", "status", "release"};

// Finds "type" (anywhere in the object), then reads the record it names from
// the same object; "type" is an unknown key to the record. `for_server` reads
// a checkout request as the seat server does.
template <typename Envelope, std::size_t N>
Read<Envelope> read_envelope(jr::Value& root, const std::string_view (&tags)[N], bool for_server = false) {
    static_assert(std::variant_size_v<Envelope> == N);
    constexpr std::string_view name = RECORD_NAME<Envelope>;
    if (auto fault = jr::expect_object(root, "", expected_object(name))) return std::unexpected(std::move(*fault));
    std::string tag;
    {
        jr::Fields fields(root, "");
        fields.required("type", tag);
        if (fields.fault()) return std::unexpected(*fields.fault());
    }

    std::optional<Read<Envelope>> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto try_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
            if (result || tag != tags[J]) return;
            using Record = std::variant_alternative_t<J, Envelope>;
            Read<Record> record;
            if constexpr (std::is_same_v<Record, CheckoutRequest>) {
                if (for_server) {
                    CheckoutRequest request;
                    CheckoutRequestForServer view{&request};
                    jr::Fields fields(root, "");
                    read_fields(fields, view);
                    record = fields.fault() ? Read<Record>(std::unexpected(*fields.fault())) : Read<Record>(request);
                } else {
                    record = read_root<Record>(root);
                }
            } else {
                record = read_root<Record>(root);
            }
            if (record) {
                result = Envelope(std::in_place_index<J>, std::move(*record));
            } else {
                result = std::unexpected(std::move(record.error()));
            }
        };
        (try_one(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<N>{});
    if (result) return std::move(*result);

    std::string expected;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) expected += i + 1 == N ? " or " : ", ";
        expected += json_quoted(tags[i]);
    }
    const std::string shown = tag.size() > 64 ? json_quoted(tag.substr(0, 64)) + "\u2026" : json_quoted(tag);
    return std::unexpected(fmt::format("unknown message type {} for {}; expected {}", shown, name, expected));
}

template <typename T>
Read<T> read_text(std::string_view text) {
    auto root = jr::parse(text, shapes().of(std::type_identity<T>{}));
    if (!root) return std::unexpected(std::move(root.error()));
    if constexpr (std::is_same_v<T, ClientMessage>) {
        return read_envelope<ClientMessage>(*root, CLIENT_TAGS);
    } else if constexpr (std::is_same_v<T, ServerMessage>) {
        return read_envelope<ServerMessage>(*root, SERVER_TAGS);
    } else {
        return read_root<T>(*root);
    }
}

// ---- writing -------------------------------------------------------------

void put_fields(ordered_json& j, const CheckoutRequest& v) {
    j["product_id"] = v.product_id;
    if (!v.license_json.empty()) j["license_json"] = v.license_json;
    if (!v.license_jsons.empty()) j["license_jsons"] = v.license_jsons;
}

void put_fields(ordered_json& j, const HeartbeatRequest& v) {
    j["session_token"] = v.session_token;
    j["product_id"] = v.product_id;
}

void put_fields(ordered_json& j, const CheckinRequest& v) { j["session_token"] = v.session_token; }

void put_fields(ordered_json& j, const CheckoutResponse& v) {
    j["session_token"] = v.session_token;
    j["server_time"] = v.server_time;
    j["session_expires_at"] = v.session_expires_at;
    j["seats_in_use"] = v.seats_in_use;
    j["max_seats"] = v.max_seats;
    j["license_id"] = v.license_id;
    if (v.oauth_config) j["oauth_config"] = oauth_config::to_json_value(*v.oauth_config);
}

void put_fields(ordered_json& j, const HeartbeatResponse& v) {
    j["server_time"] = v.server_time;
    j["session_expires_at"] = v.session_expires_at;
    j["seats_in_use"] = v.seats_in_use;
    if (v.oauth_config) j["oauth_config"] = oauth_config::to_json_value(*v.oauth_config);
}

void put_fields(ordered_json& j, const CheckinResponse& v) { j["ok"] = v.ok; }

void put_fields(ordered_json& j, const ErrorResponse& v) {
    j["code"] = v.code;
    j["message"] = v.message;
}

void put_fields(ordered_json&, const StatusRequest&) {}

void put_fields(ordered_json& j, const ReleaseRequest& v) {
    if (v.token_prefix) j["token_prefix"] = *v.token_prefix;
    if (v.license_id) j["license_id"] = *v.license_id;
}

void put_fields(ordered_json& j, const SessionStatus& v) {
    j["token_prefix"] = v.token_prefix;
    j["peer"] = v.peer;
    j["last_peer"] = v.last_peer;
    j["subject"] = v.subject;
    j["checked_out_at"] = v.checked_out_at;
    j["last_heartbeat"] = v.last_heartbeat;
    j["expires_at"] = v.expires_at;
}

void put_fields(ordered_json& j, const LicenseStatus& v) {
    j["license_id"] = v.license_id;
    j["product_id"] = v.product_id;
    j["max_seats"] = v.max_seats;
    j["seats_in_use"] = v.seats_in_use;
    ordered_json sessions = ordered_json::array();
    for (const auto& session : v.sessions) {
        ordered_json item = ordered_json::object();
        put_fields(item, session);
        sessions.push_back(std::move(item));
    }
    j["sessions"] = std::move(sessions);
    if (v.not_after) j["not_after"] = *v.not_after;
}

void put_fields(ordered_json& j, const StatusResponse& v) {
    j["server_time"] = v.server_time;
    ordered_json licenses = ordered_json::array();
    for (const auto& license : v.licenses) {
        ordered_json item = ordered_json::object();
        put_fields(item, license);
        licenses.push_back(std::move(item));
    }
    j["licenses"] = std::move(licenses);
}

void put_fields(ordered_json& j, const ReleaseResponse& v) { j["released"] = v.released; }

template <typename Record>
ordered_json record_value(const Record& v) {
    ordered_json j = ordered_json::object();
    put_fields(j, v);
    return j;
}

template <typename Envelope>
ordered_json envelope_value(const Envelope& message) {
    ordered_json j = ordered_json::object();
    j["type"] = std::string(type_tag(message));
    std::visit([&](const auto& record) { put_fields(j, record); }, message);
    return j;
}

std::expected<std::string, std::string> compact(const ordered_json& j) {
    try {
        return j.dump();
    } catch (const ordered_json::exception& e) {
        return std::unexpected(writer_message(e));
    }
}

// ---- debug rendering -----------------------------------------------------

std::string show(const std::string& s) { return json_quoted(s); }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(std::int64_t n) { return fmt::format("{}", n); }
std::string show(std::uint32_t n) { return fmt::format("{}", n); }

std::string show(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += json_quoted(items[i]);
    }
    return out + "]";
}

std::string show(const OAuthConfigFile& config) { return debug(config); }

template <typename T>
std::string show(const std::optional<T>& v) {
    return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

// "Name { a: 1, b: "x" }" from (name, value) pairs already rendered.
std::string record_text(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    std::string out(name);
    out += " {";
    bool first = true;
    for (const auto& [field, value] : fields) {
        out += first ? " " : ", ";
        first = false;
        out += field;
        out += ": ";
        out += value;
    }
    return out + " }";
}

std::string provider_text(const oauth_config::OidcProviderConfig& p) {
    // The secret is handed to clients on purpose, but error texts and logs
    // have no business repeating it.
    return record_text("OidcProviderConfig", {{"id", show(p.id)},
                                              {"issuer", show(p.issuer)},
                                              {"client_id", show(p.client_id)},
                                              {"client_secret", p.client_secret ? "Some(<redacted>)" : "None"},
                                              {"scopes", show(p.scopes)},
                                              {"authorization_endpoint", show(p.authorization_endpoint)},
                                              {"token_endpoint", show(p.token_endpoint)},
                                              {"audience", show(p.audience)},
                                              {"resource", show(p.resource)},
                                              {"name", show(p.name)}});
}

constexpr std::string_view CLIENT_VARIANTS[] = {"Checkout", "Heartbeat", "Checkin", "Status", "Release"};
constexpr std::string_view SERVER_VARIANTS[] = {"Checkout", "Heartbeat", "Checkin", "Error", "Status", "Release"};

std::string debug_text(const SessionStatus& v) {
    return record_text("SessionStatus", {{"token_prefix", show(v.token_prefix)},
                                         {"peer", show(v.peer)},
                                         {"last_peer", show(v.last_peer)},
                                         {"subject", show(v.subject)},
                                         {"checked_out_at", show(v.checked_out_at)},
                                         {"last_heartbeat", show(v.last_heartbeat)},
                                         {"expires_at", show(v.expires_at)}});
}

std::string debug_text(const LicenseStatus& v) {
    std::string sessions = "[";
    for (std::size_t i = 0; i < v.sessions.size(); ++i) {
        if (i > 0) sessions += ", ";
        sessions += debug_text(v.sessions[i]);
    }
    sessions += "]";
    if (v.not_after) {
        return record_text("LicenseStatus", {{"license_id", show(v.license_id)},
                                             {"product_id", show(v.product_id)},
                                             {"max_seats", show(v.max_seats)},
                                             {"seats_in_use", show(v.seats_in_use)},
                                             {"sessions", sessions},
                                             {"not_after", show(*v.not_after)}});
    }
    return record_text("LicenseStatus", {{"license_id", show(v.license_id)},
                                         {"product_id", show(v.product_id)},
                                         {"max_seats", show(v.max_seats)},
                                         {"seats_in_use", show(v.seats_in_use)},
                                         {"sessions", sessions}});
}

}  // namespace

std::string_view type_tag(const ClientMessage& message) { return CLIENT_TAGS[message.index()]; }
std::string_view type_tag(const ServerMessage& message) { return SERVER_TAGS[message.index()]; }

ordered_json to_json_value(const CheckoutRequest& v) { return record_value(v); }
ordered_json to_json_value(const HeartbeatRequest& v) { return record_value(v); }
ordered_json to_json_value(const CheckinRequest& v) { return record_value(v); }
ordered_json to_json_value(const CheckoutResponse& v) { return record_value(v); }
ordered_json to_json_value(const HeartbeatResponse& v) { return record_value(v); }
ordered_json to_json_value(const CheckinResponse& v) { return record_value(v); }
ordered_json to_json_value(const ErrorResponse& v) { return record_value(v); }
ordered_json to_json_value(const StatusRequest& v) { return record_value(v); }
ordered_json to_json_value(const ReleaseRequest& v) { return record_value(v); }
ordered_json to_json_value(const StatusResponse& v) { return record_value(v); }
ordered_json to_json_value(const ReleaseResponse& v) { return record_value(v); }
ordered_json to_json_value(const ClientMessage& v) { return envelope_value(v); }
ordered_json to_json_value(const ServerMessage& v) { return envelope_value(v); }

std::expected<std::string, std::string> to_json(const CheckoutRequest& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const HeartbeatRequest& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const CheckinRequest& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const CheckoutResponse& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const HeartbeatResponse& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const CheckinResponse& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const ErrorResponse& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const StatusRequest& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const ReleaseRequest& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const StatusResponse& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const ReleaseResponse& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const ClientMessage& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const ServerMessage& v) { return compact(to_json_value(v)); }

std::string to_json_pretty(const IpcStatus& s) {
    auto or_null = [](const auto& opt) { return opt ? ordered_json(*opt) : ordered_json(nullptr); };
    ordered_json j = ordered_json::object();
    j["valid"] = s.valid;
    j["product_id"] = s.product_id;
    j["license_id"] = or_null(s.license_id);
    j["seats_in_use"] = or_null(s.seats_in_use);
    j["max_seats"] = or_null(s.max_seats);
    j["expires_at"] = or_null(s.expires_at);
    j["error"] = or_null(s.error);
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string to_json_pretty(const StatusResponse& status) {
    return to_json_value(status).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

json_read::Fault read_value(json_read::Value& v, std::string_view path, SessionStatus& out) {
    return jr::read_record(v, path, expected_object(RECORD_NAME<SessionStatus>), out,
                           [](jr::Fields& f, SessionStatus& r) { read_fields(f, r); });
}

json_read::Fault read_value(json_read::Value& v, std::string_view path, LicenseStatus& out) {
    return jr::read_record(v, path, expected_object(RECORD_NAME<LicenseStatus>), out,
                           [](jr::Fields& f, LicenseStatus& r) { read_fields(f, r); });
}

template <typename T>
std::expected<T, std::string> from_json_value(const ordered_json& value) {
    // Read back through the one reader, so an already parsed value follows
    // the same rules and messages as text.
    std::string text;
    try {
        text = value.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const ordered_json::exception& e) {
        return std::unexpected(writer_message(e));
    }
    return read_text<T>(text);
}

template <typename T>
std::expected<T, std::string> from_json(std::string_view text) {
    return read_text<T>(text);
}

std::expected<ClientMessage, std::string> request_from_json_for_server(std::string_view text) {
    auto root = jr::parse(text, shapes().client_message_for_server);
    if (!root) return std::unexpected(std::move(root.error()));
    return read_envelope<ClientMessage>(*root, CLIENT_TAGS, /*for_server=*/true);
}

#define LICENSE_CORE_PROTOCOL_READERS(T)                                                     \
    template std::expected<T, std::string> from_json<T>(std::string_view);                   \
    template std::expected<T, std::string> from_json_value<T>(const ordered_json&);
LICENSE_CORE_PROTOCOL_READERS(CheckoutRequest)
LICENSE_CORE_PROTOCOL_READERS(HeartbeatRequest)
LICENSE_CORE_PROTOCOL_READERS(CheckinRequest)
LICENSE_CORE_PROTOCOL_READERS(CheckoutResponse)
LICENSE_CORE_PROTOCOL_READERS(HeartbeatResponse)
LICENSE_CORE_PROTOCOL_READERS(CheckinResponse)
LICENSE_CORE_PROTOCOL_READERS(ErrorResponse)
LICENSE_CORE_PROTOCOL_READERS(StatusRequest)
LICENSE_CORE_PROTOCOL_READERS(ReleaseRequest)
LICENSE_CORE_PROTOCOL_READERS(StatusResponse)
LICENSE_CORE_PROTOCOL_READERS(ReleaseResponse)
LICENSE_CORE_PROTOCOL_READERS(ClientMessage)
LICENSE_CORE_PROTOCOL_READERS(ServerMessage)
#undef LICENSE_CORE_PROTOCOL_READERS

std::string debug(const CheckoutRequest& v) {
    return record_text("CheckoutRequest", {{"product_id", show(v.product_id)},
                                           {"license_json", show(v.license_json)},
                                           {"license_jsons", show(v.license_jsons)}});
}

std::string debug(const HeartbeatRequest& v) {
    return record_text("HeartbeatRequest",
                       {{"session_token", show(v.session_token)}, {"product_id", show(v.product_id)}});
}

std::string debug(const CheckinRequest& v) {
    return record_text("CheckinRequest", {{"session_token", show(v.session_token)}});
}

std::string debug(const CheckoutResponse& v) {
    return record_text("CheckoutResponse", {{"session_token", show(v.session_token)},
                                            {"server_time", show(v.server_time)},
                                            {"session_expires_at", show(v.session_expires_at)},
                                            {"seats_in_use", show(v.seats_in_use)},
                                            {"max_seats", show(v.max_seats)},
                                            {"license_id", show(v.license_id)},
                                            {"oauth_config", show(v.oauth_config)}});
}

std::string debug(const HeartbeatResponse& v) {
    return record_text("HeartbeatResponse", {{"server_time", show(v.server_time)},
                                             {"session_expires_at", show(v.session_expires_at)},
                                             {"seats_in_use", show(v.seats_in_use)},
                                             {"oauth_config", show(v.oauth_config)}});
}

std::string debug(const CheckinResponse& v) { return record_text("CheckinResponse", {{"ok", show(v.ok)}}); }

std::string debug(const ErrorResponse& v) {
    return record_text("ErrorResponse", {{"code", show(v.code)}, {"message", show(v.message)}});
}

std::string debug(const StatusRequest&) { return record_text("StatusRequest", {}); }

std::string debug(const ReleaseRequest& v) {
    return record_text("ReleaseRequest",
                       {{"token_prefix", show(v.token_prefix)}, {"license_id", show(v.license_id)}});
}

std::string debug(const StatusResponse& v) {
    std::string licenses = "[";
    for (std::size_t i = 0; i < v.licenses.size(); ++i) {
        if (i > 0) licenses += ", ";
        licenses += debug_text(v.licenses[i]);
    }
    licenses += "]";
    return record_text("StatusResponse", {{"server_time", show(v.server_time)}, {"licenses", licenses}});
}

std::string debug(const ReleaseResponse& v) { return record_text("ReleaseResponse", {{"released", show(v.released)}}); }

std::string debug(const ClientMessage& v) {
    return fmt::format("ClientMessage::{}({})", CLIENT_VARIANTS[v.index()],
                       std::visit([](const auto& r) { return debug(r); }, v));
}

std::string debug(const ServerMessage& v) {
    return fmt::format("ServerMessage::{}({})", SERVER_VARIANTS[v.index()],
                       std::visit([](const auto& r) { return debug(r); }, v));
}

std::string debug(const IpcStatus& v) {
    return record_text("IpcStatus", {{"valid", show(v.valid)},
                                     {"product_id", show(v.product_id)},
                                     {"license_id", show(v.license_id)},
                                     {"seats_in_use", show(v.seats_in_use)},
                                     {"max_seats", show(v.max_seats)},
                                     {"expires_at", show(v.expires_at)},
                                     {"error", show(v.error)}});
}

std::string debug(const OAuthConfigFile& v) {
    std::string providers = "[";
    for (std::size_t i = 0; i < v.providers.size(); ++i) {
        if (i > 0) providers += ", ";
        providers += provider_text(v.providers[i]);
    }
    providers += "]";
    return record_text("OAuthConfigFile", {{"providers", providers}});
}

}  // namespace license_core::protocol
