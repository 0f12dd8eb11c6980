#include "license_core/protocol.hpp"

#include "license_core/text.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <type_traits>
#include <utility>

namespace license_core::protocol {

using nlohmann::ordered_json;

namespace {

// Deeper nesting than this is never a message of ours; refusing it early keeps
// a hostile payload from building a huge document tree before it is rejected.
constexpr int MAX_NESTING = 128;

// Thrown from the parser callback only, caught in parse_strict.
struct ParseRejected {
    std::string message;
};

// Library messages start with "[json.exception.parse_error.101] "; the tag says
// nothing to a reader of the text. Any invalid UTF-8 echoed from the input is
// replaced so the message is safe to log.
std::string library_message(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return text::to_display(what);
}

// One JSON value with white space around it only; no object may hold a key
// twice, and nesting is bounded.
std::expected<ordered_json, std::string> parse_strict(std::string_view text) {
    std::vector<std::set<std::string, std::less<>>> open_objects;
    auto callback = [&](int depth, ordered_json::parse_event_t event, ordered_json& parsed) -> bool {
        switch (event) {
            case ordered_json::parse_event_t::object_start:
                if (depth >= MAX_NESTING) throw ParseRejected{"recursion limit exceeded"};
                open_objects.emplace_back();
                break;
            case ordered_json::parse_event_t::array_start:
                if (depth >= MAX_NESTING) throw ParseRejected{"recursion limit exceeded"};
                break;
            case ordered_json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!open_objects.empty() && !open_objects.back().insert(key).second) {
                    throw ParseRejected{fmt::format("duplicate field {}", ordered_json(key).dump(
                                                                              -1, ' ', false,
                                                                              ordered_json::error_handler_t::replace))};
                }
                break;
            }
            case ordered_json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return ordered_json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    } catch (const ParseRejected& r) {
        return std::unexpected(r.message);
    } catch (const ordered_json::exception& e) {
        return std::unexpected(library_message(e));
    }
}

std::string json_quoted(std::string_view s) {
    return ordered_json(std::string(s)).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string describe(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return fmt::format("boolean {}", v.get<bool>());
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned: return fmt::format("integer {}", v.dump());
        case ordered_json::value_t::number_float: return fmt::format("floating-point number {}", v.dump());
        case ordered_json::value_t::string: return "a string";
        case ordered_json::value_t::array: return "an array";
        case ordered_json::value_t::object: return "an object";
        default: return "an unexpected value";
    }
}

// Reads the keys of one record from a JSON object. After the first failure
// every further call does nothing, so a reader body is a plain list of fields
// and the first fault in key order is the one reported.
class Fields {
public:
    Fields(const ordered_json& object, std::string_view record) : object_(object), record_(record) {}

    template <typename T>
    void required(std::string_view key, T& out) {
        if (error_) return;
        const ordered_json* v = find(key);
        if (v == nullptr) {
            error_ = fmt::format("missing field {} in {}", json_quoted(key), record_);
            return;
        }
        read(key, *v, out);
    }

    // Absent keys leave `out` at its default. Null counts as absent only for
    // std::optional fields; elsewhere it is a wrong type.
    template <typename T>
    void optional(std::string_view key, T& out) {
        if (error_) return;
        const ordered_json* v = find(key);
        if (v == nullptr) return;
        read(key, *v, out);
    }

    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

private:
    const ordered_json* find(std::string_view key) const {
        auto it = object_.find(std::string(key));
        return it == object_.end() ? nullptr : &*it;
    }

    void wrong_type(std::string_view key, std::string_view expected, const ordered_json& v) {
        error_ = fmt::format("invalid type for {} in {}: expected {}, found {}", json_quoted(key), record_, expected,
                             describe(v));
    }

    void out_of_range(std::string_view key, std::string_view expected, const ordered_json& v) {
        error_ = fmt::format("invalid value for {} in {}: {} is out of range for {}", json_quoted(key), record_, v.dump(),
                             expected);
    }

    void read(std::string_view key, const ordered_json& v, std::string& out) {
        if (!v.is_string()) return wrong_type(key, "a string", v);
        out = v.get_ref<const std::string&>();
    }

    void read(std::string_view key, const ordered_json& v, bool& out) {
        if (!v.is_boolean()) return wrong_type(key, "a boolean", v);
        out = v.get<bool>();
    }

    void read(std::string_view key, const ordered_json& v, std::int64_t& out) {
        constexpr std::string_view what = "a signed 64-bit integer";
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return out_of_range(key, what, v);
            }
            out = static_cast<std::int64_t>(u);
        } else if (v.is_number_integer()) {
            out = v.get<std::int64_t>();
        } else {
            wrong_type(key, what, v);
        }
    }

    void read(std::string_view key, const ordered_json& v, std::uint32_t& out) {
        constexpr std::string_view what = "an unsigned 32-bit integer";
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > std::numeric_limits<std::uint32_t>::max()) return out_of_range(key, what, v);
            out = static_cast<std::uint32_t>(u);
        } else if (v.is_number_integer()) {
            out_of_range(key, what, v);  // a negative integer
        } else {
            wrong_type(key, what, v);
        }
    }

    void read(std::string_view key, const ordered_json& v, std::vector<std::string>& out) {
        if (!v.is_array()) return wrong_type(key, "an array of strings", v);
        std::vector<std::string> items;
        items.reserve(v.size());
        for (const auto& item : v) {
            if (!item.is_string()) return wrong_type(key, "an array of strings", item);
            items.push_back(item.get_ref<const std::string&>());
        }
        out = std::move(items);
    }

    void read(std::string_view key, const ordered_json& v, std::optional<OAuthConfigFile>& out) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        auto config = oauth_config::from_json_value(v);
        if (!config) {
            error_ = fmt::format("invalid value for {} in {}: {}", json_quoted(key), record_, config.error());
            return;
        }
        out = std::move(*config);
    }

    const ordered_json& object_;
    std::string_view record_;
    std::optional<std::string> error_;
};

template <typename T>
using Read = std::expected<T, std::string>;

std::string not_an_object(std::string_view record, const ordered_json& v) {
    return fmt::format("expected a JSON object for {}, found {}", record, describe(v));
}

// Runs `body(fields, out)` over the object and returns the record or the
// first fault.
template <typename T, typename Body>
Read<T> read_record(const ordered_json& v, std::string_view record, Body body) {
    if (!v.is_object()) return std::unexpected(not_an_object(record, v));
    Fields fields(v, record);
    T out{};
    body(fields, out);
    if (fields.error()) return std::unexpected(*fields.error());
    return out;
}

Read<CheckoutRequest> read_value(const ordered_json& v, std::type_identity<CheckoutRequest>) {
    return read_record<CheckoutRequest>(v, "CheckoutRequest", [](Fields& f, CheckoutRequest& r) {
        f.required("product_id", r.product_id);
        f.optional("license_json", r.license_json);
        f.optional("license_jsons", r.license_jsons);
    });
}

Read<HeartbeatRequest> read_value(const ordered_json& v, std::type_identity<HeartbeatRequest>) {
    return read_record<HeartbeatRequest>(v, "HeartbeatRequest", [](Fields& f, HeartbeatRequest& r) {
        f.required("session_token", r.session_token);
        f.required("product_id", r.product_id);
    });
}

Read<CheckinRequest> read_value(const ordered_json& v, std::type_identity<CheckinRequest>) {
    return read_record<CheckinRequest>(v, "CheckinRequest",
                                       [](Fields& f, CheckinRequest& r) { f.required("session_token", r.session_token); });
}

Read<CheckoutResponse> read_value(const ordered_json& v, std::type_identity<CheckoutResponse>) {
    return read_record<CheckoutResponse>(v, "CheckoutResponse", [](Fields& f, CheckoutResponse& r) {
        f.required("session_token", r.session_token);
        f.required("server_time", r.server_time);
        f.required("session_expires_at", r.session_expires_at);
        f.required("seats_in_use", r.seats_in_use);
        f.required("max_seats", r.max_seats);
        f.required("license_id", r.license_id);
        f.optional("oauth_config", r.oauth_config);
    });
}

Read<HeartbeatResponse> read_value(const ordered_json& v, std::type_identity<HeartbeatResponse>) {
    return read_record<HeartbeatResponse>(v, "HeartbeatResponse", [](Fields& f, HeartbeatResponse& r) {
        f.required("server_time", r.server_time);
        f.required("session_expires_at", r.session_expires_at);
        f.required("seats_in_use", r.seats_in_use);
        f.optional("oauth_config", r.oauth_config);
    });
}

Read<CheckinResponse> read_value(const ordered_json& v, std::type_identity<CheckinResponse>) {
    return read_record<CheckinResponse>(v, "CheckinResponse",
                                        [](Fields& f, CheckinResponse& r) { f.required("ok", r.ok); });
}

Read<ErrorResponse> read_value(const ordered_json& v, std::type_identity<ErrorResponse>) {
    return read_record<ErrorResponse>(v, "ErrorResponse", [](Fields& f, ErrorResponse& r) {
        f.required("code", r.code);
        f.required("message", r.message);
    });
}

// The tags of one direction, in the variant's alternative order.
constexpr std::string_view CLIENT_TAGS[] = {"checkout", "heartbeat", "checkin"};
constexpr std::string_view SERVER_TAGS[] = {"checkout", "heartbeat", "checkin", "error"};

template <typename Envelope, std::size_t N>
Read<Envelope> read_envelope(const ordered_json& v, std::string_view name, const std::string_view (&tags)[N]) {
    static_assert(std::variant_size_v<Envelope> == N);
    if (!v.is_object()) return std::unexpected(not_an_object(name, v));
    auto type = v.find("type");
    if (type == v.end()) return std::unexpected(fmt::format("missing field \"type\" in {}", name));
    if (!type->is_string()) {
        return std::unexpected(
            fmt::format("invalid type for \"type\" in {}: expected a string, found {}", name, describe(*type)));
    }
    const auto& tag = type->get_ref<const std::string&>();

    std::optional<Read<Envelope>> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        // The record reads the whole object; "type" is an unknown key to it.
        auto try_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
            if (result || tag != tags[J]) return;
            auto record = read_value(v, std::type_identity<std::variant_alternative_t<J, Envelope>>{});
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
    return std::unexpected(fmt::format("unknown message type {} for {}; expected {}", json_quoted(tag), name, expected));
}

Read<ClientMessage> read_value(const ordered_json& v, std::type_identity<ClientMessage>) {
    return read_envelope<ClientMessage>(v, "ClientMessage", CLIENT_TAGS);
}

Read<ServerMessage> read_value(const ordered_json& v, std::type_identity<ServerMessage>) {
    return read_envelope<ServerMessage>(v, "ServerMessage", SERVER_TAGS);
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
        return std::unexpected(library_message(e));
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

constexpr std::string_view CLIENT_VARIANTS[] = {"Checkout", "Heartbeat", "Checkin"};
constexpr std::string_view SERVER_VARIANTS[] = {"Checkout", "Heartbeat", "Checkin", "Error"};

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
ordered_json to_json_value(const ClientMessage& v) { return envelope_value(v); }
ordered_json to_json_value(const ServerMessage& v) { return envelope_value(v); }

std::expected<std::string, std::string> to_json(const CheckoutRequest& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const HeartbeatRequest& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const CheckinRequest& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const CheckoutResponse& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const HeartbeatResponse& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const CheckinResponse& v) { return compact(to_json_value(v)); }
std::expected<std::string, std::string> to_json(const ErrorResponse& v) { return compact(to_json_value(v)); }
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

template <typename T>
std::expected<T, std::string> from_json_value(const ordered_json& value) {
    return read_value(value, std::type_identity<T>{});
}

template <typename T>
std::expected<T, std::string> from_json(std::string_view text) {
    auto value = parse_strict(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return read_value(*value, std::type_identity<T>{});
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
