/*
 * Turns the records of the licence protocol into JSON and debug text and reads them back, driven
 * by one `fields` overload per record. Reading parses the text against a shape built from those
 * fields, then fills the record through FieldReader; a message is visited twice, first for "type"
 * and then for the record that it names. Writing fills an ordered_json through FieldWriter before
 * dumping it, and FieldShower renders the debug text. Shapes are built once, on first use, and
 * then shared. The tag and variant name arrays are indexed by variant position, so they must
 * follow the order of the alternatives.
 */
#include "license_core/protocol.hpp"

#include "license_core/json_read.hpp"
#include "license_core/text.hpp"

#include "oauth_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <type_traits>
#include <utility>

namespace license_core::protocol {

using nlohmann::ordered_json;

// The nested records of a status reply, read through json_read's list reader
// (which finds these by argument-dependent lookup).
json_read::Fault read_value(json_read::Value& v, std::string_view path, SessionStatus& out);
json_read::Fault read_value(json_read::Value& v, std::string_view path, LicenseStatus& out);
json_read::Fault read_value(json_read::Value& v, std::string_view path, PolicyStatus& out);

namespace {

namespace jr = json_read;

// nlohmann prefixes its messages with "[json.exception.type_error.316] "; the
// tag says nothing to a reader. Invalid UTF-8 echoed from a record is
// replaced so the message is safe to log.
std::string writer_message(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        // Skips the two characters of "] " as well, so "[json.exception.type_error.316] invalid
        // UTF-8" becomes "invalid UTF-8". Without a closing "] " the whole text is kept.
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return text::to_display(what);
}

// Quotes and escapes text for messages: a"b becomes "a\"b". With the replace handler, invalid
// UTF-8 turns into replacement characters instead of throwing, so error texts can be built from
// whatever a peer sent.
std::string json_quoted(std::string_view s) {
    return ordered_json(std::string(s)).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// ---- the records' fields ---------------------------------------------------

template <typename T>
constexpr std::string_view RECORD_NAME = "";
// A specialisation does two jobs: it names the record in faults and debug text, and through
// IS_RECORD it marks the type as a record. A field whose record type has none ends at the
// static_assert in shape_of.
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
template <> constexpr std::string_view RECORD_NAME<IpcStatus> = "IpcStatus";
template <> constexpr std::string_view RECORD_NAME<SessionStatus> = "SessionStatus";
template <> constexpr std::string_view RECORD_NAME<LicenseStatus> = "LicenseStatus";
template <> constexpr std::string_view RECORD_NAME<PolicyStatus> = "PolicyStatus";
// The two envelopes are named for fault texts only. They have no `fields` overload, so root_shape
// and read_text must test for them before taking the path for plain records.
template <> constexpr std::string_view RECORD_NAME<ClientMessage> = "ClientMessage";
template <> constexpr std::string_view RECORD_NAME<ServerMessage> = "ServerMessage";

// How one field is read, written and shown.
enum class Presence {
    Required,    // read: must be there; written and shown always
    OmitEmpty,   // read: may be absent; written only when not empty; shown always
    Optional,    // a std::optional: absent or null reads as none; written when
                 // present; shown as Some(..) or None
    OmitAbsent,  // as Optional, but shown only when present, as its value
    Nullable,    // a std::optional written as null when absent (never read)
};

// Lets one `fields` overload accept both the mutable record that the reader fills and the const
// one that the writer, the shower and the shape builder visit. The exact type match keeps the
// overloads of different records apart.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Each record's fields, in wire order, which is also the order faults are
// reported in and the order of the debug text. One description serves the
// shape the parser keeps, the reader, the writer and the debug text: a
// visitor is called as `v.field(key, member, presence)`.
template <typename V, RecordOf<CheckoutRequest> R>
void fields(V& v, R& r) {
    // With no licence texts and no queue, the writer gives {"product_id":"p"}, while the debug
    // text still shows license_json: "" and license_jsons: [].
    v.field("product_id", r.product_id, Presence::Required);
    v.field("license_json", r.license_json, Presence::OmitEmpty);
    v.field("license_jsons", r.license_jsons, Presence::OmitEmpty);
    v.field("queue", r.queue, Presence::OmitAbsent);
}

template <typename V, RecordOf<HeartbeatRequest> R>
void fields(V& v, R& r) {
    v.field("session_token", r.session_token, Presence::Required);
    v.field("product_id", r.product_id, Presence::Required);
}

template <typename V, RecordOf<CheckinRequest> R>
void fields(V& v, R& r) {
    v.field("session_token", r.session_token, Presence::Required);
}

template <typename V, RecordOf<StatusRequest> R>
void fields(V& v, R& r) {
    // No field is required, so {"type":"status"} is a complete message. With nothing set, the
    // debug text is "StatusRequest { }".
    v.field("license_id", r.license_id, Presence::OmitAbsent);
    v.field("product_id", r.product_id, Presence::OmitAbsent);
    v.field("limit", r.limit, Presence::OmitAbsent);
}

template <typename V, RecordOf<ReleaseRequest> R>
void fields(V& v, R& r) {
    // Each field alone may be absent; the rule that exactly one is present spans both and is kept
    // by check_record.
    v.field("token_prefix", r.token_prefix, Presence::Optional);
    v.field("license_id", r.license_id, Presence::Optional);
}

template <typename V, RecordOf<CheckoutResponse> R>
void fields(V& v, R& r) {
    v.field("session_token", r.session_token, Presence::Required);
    v.field("server_time", r.server_time, Presence::Required);
    v.field("session_expires_at", r.session_expires_at, Presence::Required);
    v.field("seats_in_use", r.seats_in_use, Presence::Required);
    v.field("max_seats", r.max_seats, Presence::Required);
    v.field("license_id", r.license_id, Presence::Required);
    // The settings have no `fields` overload. shape_of, FieldWriter::put and `show` each hand them
    // to the functions written for them.
    v.field("oauth_config", r.oauth_config, Presence::Optional);
}

template <typename V, RecordOf<HeartbeatResponse> R>
void fields(V& v, R& r) {
    v.field("server_time", r.server_time, Presence::Required);
    v.field("session_expires_at", r.session_expires_at, Presence::Required);
    v.field("seats_in_use", r.seats_in_use, Presence::Required);
    v.field("oauth_config", r.oauth_config, Presence::Optional);
}

template <typename V, RecordOf<CheckinResponse> R>
void fields(V& v, R& r) {
    v.field("ok", r.ok, Presence::Required);
}

template <typename V, RecordOf<ErrorResponse> R>
void fields(V& v, R& r) {
    v.field("code", r.code, Presence::Required);
    v.field("message", r.message, Presence::Required);
    v.field("position", r.position, Presence::OmitAbsent);
    v.field("retry_after", r.retry_after, Presence::OmitAbsent);
}

template <typename V, RecordOf<SessionStatus> R>
void fields(V& v, R& r) {
    v.field("token_prefix", r.token_prefix, Presence::Required);
    v.field("peer", r.peer, Presence::Required);
    v.field("last_peer", r.last_peer, Presence::Required);
    v.field("subject", r.subject, Presence::Required);
    v.field("checked_out_at", r.checked_out_at, Presence::Required);
    v.field("last_heartbeat", r.last_heartbeat, Presence::Required);
    v.field("expires_at", r.expires_at, Presence::Required);
}

template <typename V, RecordOf<LicenseStatus> R>
void fields(V& v, R& r) {
    v.field("license_id", r.license_id, Presence::Required);
    v.field("product_id", r.product_id, Presence::Required);
    v.field("max_seats", r.max_seats, Presence::Required);
    v.field("seats_in_use", r.seats_in_use, Presence::Required);
    // A list of records: each item goes through the SessionStatus overload of read_value. Being
    // Required, an empty list is still written, as [].
    v.field("sessions", r.sessions, Presence::Required);
    v.field("not_after", r.not_after, Presence::OmitAbsent);
}

template <typename V, RecordOf<StatusResponse> R>
void fields(V& v, R& r) {
    v.field("server_time", r.server_time, Presence::Required);
    v.field("licenses", r.licenses, Presence::Required);
    v.field("policy", r.policy, Presence::OmitAbsent);
    v.field("sessions_omitted", r.sessions_omitted, Presence::OmitAbsent);
}

template <typename V, RecordOf<PolicyStatus> R>
void fields(V& v, R& r) {
    v.field("rule", r.rule, Presence::Required);
    v.field("product", r.product, Presence::OmitEmpty);
    v.field("license", r.license, Presence::OmitEmpty);
    v.field("kind", r.kind, Presence::Required);
    v.field("number", r.number, Presence::Required);
    // `for` is a C++ keyword, so the member has another name, but the JSON key and the debug label
    // are both "for".
    v.field("for", r.for_whom, Presence::Required);
    v.field("in_use", r.in_use, Presence::Required);
}

template <typename V, RecordOf<ReleaseResponse> R>
void fields(V& v, R& r) {
    v.field("released", r.released, Presence::Required);
}

template <typename V, RecordOf<IpcStatus> R>
void fields(V& v, R& r) {
    v.field("valid", r.valid, Presence::Required);
    v.field("product_id", r.product_id, Presence::Required);
    // Nullable keeps the key in the output, so the JSON has the same seven keys whether or not a
    // licence is held or an error is set.
    v.field("license_id", r.license_id, Presence::Nullable);
    v.field("seats_in_use", r.seats_in_use, Presence::Nullable);
    v.field("max_seats", r.max_seats, Presence::Nullable);
    v.field("expires_at", r.expires_at, Presence::Nullable);
    v.field("error", r.error, Presence::Nullable);
}

template <typename T>
constexpr bool IS_RECORD = !RECORD_NAME<T>.empty();

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// A list of records (not of texts).
template <typename T>
struct IsRecordList : std::false_type {};
// A list of std::string gives false, because std::string has no RECORD_NAME; the writer and the
// shower then treat it as a plain value.
template <typename T>
struct IsRecordList<std::vector<T>> : std::bool_constant<IS_RECORD<T>> {};

// ---- shapes: what the parser keeps -----------------------------------------

template <typename T>
const jr::Shape& shape_of();

// Lists the members of a record's shape.
struct ShapeMembers {
    std::vector<jr::Shape::Member> members;

    // The value serves only to deduce T, and the presence is ignored: what the parser keeps
    // depends on the key and the type, not on whether the key must be there.
    template <typename T>
    void field(std::string_view key, const T&, Presence) {
        // Stores an address, so shape_of has to return an object that lives as long as any shape
        // using it, which its static locals do.
        members.push_back({key, &shape_of<T>()});
    }
};

template <typename T>
std::vector<jr::Shape::Member> members_of() {
    // `fields` needs an object to refer to, though its values are never looked at. Each record
    // must therefore be default-constructible.
    static const T sample{};
    ShapeMembers v;
    fields(v, sample);
    // A member of a local is not moved from implicitly on return, so without std::move the list
    // would be copied.
    return std::move(v.members);
}

// Shapes live in function-local statics: shapes point to one another.
template <typename T>
const jr::Shape& shape_of() {
    using Shape = jr::Shape;
    // An optional shares the shape of the type it holds. Absent and null values are dealt with
    // later, by the call FieldReader chooses for the field's presence.
    if constexpr (IsOptional<T>::value) {
        return shape_of<typename T::value_type>();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        // This test must come before the general vector test, which would also match and build a
        // list of scalar shapes instead.
        static const Shape texts = Shape::string_list();
        return texts;
    } else if constexpr (IsVector<T>::value) {
        static const Shape list = Shape::list(shape_of<typename T::value_type>());
        return list;
    } else if constexpr (std::is_same_v<T, OAuthConfigFile>) {
        return oauth_config::config_shape();
    } else if constexpr (IS_RECORD<T>) {
        // Building one record's shape builds those it contains first: StatusResponse needs
        // LicenseStatus, which needs SessionStatus. A record must not contain itself, even through
        // a list, since entering the initialiser of a static again while it runs is undefined in
        // C++.
        static const Shape record = Shape::record(members_of<T>());
        return record;
    } else {
        static_assert(std::is_same_v<T, std::string> || std::is_arithmetic_v<T>, "a field type without a shape");
        static const Shape scalar = Shape::scalar();  // texts, numbers and booleans
        return scalar;
    }
}

// An envelope reads "type" and the union of its records' members (records
// that share a key read it the same way).
template <typename Envelope>
std::vector<jr::Shape::Member> envelope_members() {
    // The record is not known while the text is parsed, because "type" may come after the other
    // members, so the members of each possible record have to be kept. For ClientMessage that
    // makes nine keys: "type", the four of a checkout, then "session_token", "license_id", "limit"
    // and "token_prefix".
    std::vector<jr::Shape::Member> all{{"type", &shape_of<std::string>()}};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto add = [&](std::vector<jr::Shape::Member> members) {
            for (const auto& m : members) {
                // The first record to bring a key decides its shape. "product_id" comes with the
                // checkout request and is skipped for heartbeat and status, so a new record must
                // not reuse a key with a different type.
                const auto same = std::find_if(all.begin(), all.end(), [&](const auto& a) { return a.key == m.key; });
                if (same == all.end()) all.push_back(m);
            }
        };
        (add(members_of<std::variant_alternative_t<I, Envelope>>()), ...);
    }(std::make_index_sequence<std::variant_size_v<Envelope>>{});
    return all;
}

template <typename T>
const jr::Shape& root_shape() {
    if constexpr (std::is_same_v<T, ClientMessage> || std::is_same_v<T, ServerMessage>) {
        static const jr::Shape envelope = jr::Shape::record(envelope_members<T>());
        return envelope;
    } else {
        return shape_of<T>();
    }
}

// The seat server's view of a request checks "license_json" and
// "license_jsons" but keeps neither (it never reads them, and millions of
// short strings would cost far more than their bytes).
const jr::Shape& client_message_for_server_shape() {
    // Static because the members below hold the addresses of these two shapes for as long as the
    // finished shape is in use.
    static const jr::Shape text_unkept = jr::Shape::scalar(jr::Shape::Keep::TypeOnly);
    static const jr::Shape texts_unkept = jr::Shape::string_list(jr::Shape::Keep::TypeOnly);
    static const jr::Shape shape = [] {
        auto members = envelope_members<ClientMessage>();
        // Works on a fresh list, so the shape that from_json uses for the same envelope keeps its
        // licence texts. Members with other keys keep their shape.
        for (auto& m : members) {
            if (m.key == "license_json") m.shape = &text_unkept;
            if (m.key == "license_jsons") m.shape = &texts_unkept;
        }
        return jr::Shape::record(std::move(members));
    }();
    return shape;
}

// ---- reading -------------------------------------------------------------

// Reads each field from a kept object; faults name the member's path from
// the message's root.
struct FieldReader {
    // Faults are not returned from `field`; they gather in this object, and whoever created it
    // must look at them after the last field.
    jr::Fields& f;

    template <typename T>
    void field(std::string_view key, T& out, Presence presence) {
        switch (presence) {
            case Presence::Required: f.required(key, out); break;
            case Presence::OmitEmpty:
            case Presence::Optional: f.optional(key, out); break;
            case Presence::OmitAbsent:
            case Presence::Nullable: f.optional_or_null(key, out); break;
        }
    }
};

// The general case, for records that have a `fields` overload. For CheckoutRequestForServer the
// plain function further down is the better match and is chosen instead.
template <typename R>
void read_fields(jr::Fields& f, R& r) {
    FieldReader reader{f};
    fields(reader, r);
}

// Rules across the fields of one record, checked once every field has read.
jr::Fault check_record(const auto&) { return std::nullopt; }

// Chosen over the generic overload above because a non-template function wins when both match
// equally well.
jr::Fault check_record(const ReleaseRequest& r) {
    // Equal flags mean both or neither. A prefix without a licence id compares true with false and
    // passes; an empty request compares false with false and is refused.
    if (r.token_prefix.has_value() == r.license_id.has_value()) {
        return std::string("invalid ReleaseRequest: expected exactly one of `token_prefix` and `license_id`");
    }
    return std::nullopt;
}

// The seat server's view of a checkout request (see client_message_for_server_shape).
struct CheckoutRequestForServer {
    // Not owned. Reading writes through this pointer, so the request must outlive the view.
    CheckoutRequest* request;
};

// Must list the same keys, in the same order and with the same presence, as the `fields` overload
// for CheckoutRequest. A field added only there would never be filled in for the server.
void read_fields(jr::Fields& f, CheckoutRequestForServer& r) {
    // Takes the place of a string as the target, so a wrong type is still a fault while the
    // request's own `license_json` stays empty.
    jr::TypeOnly license_json{jr::Type::String};
    std::vector<std::string> license_jsons;  // stays empty: the texts were not kept
    f.required("product_id", r.request->product_id);
    f.optional("license_json", license_json);
    f.optional("license_jsons", license_jsons);
    f.optional_or_null("queue", r.request->queue);
}

template <typename T>
using Read = std::expected<T, std::string>;

// Gives the phrase for what should have been there, such as "a CheckoutRequest object".
std::string expected_object(std::string_view name) { return fmt::format("a {} object", name); }

template <typename T>
Read<T> read_root(jr::Value& root) {
    T out{};
    // The empty path marks the root of the message, so a fault in a field starts with the field's
    // own key.
    if (auto fault = jr::read_record(root, "", expected_object(RECORD_NAME<T>), out,
                                     [](jr::Fields& f, T& r) { read_fields(f, r); })) {
        return std::unexpected(std::move(*fault));
    }
    if (auto fault = check_record(out)) return std::unexpected(std::move(*fault));
    return out;
}

// The tags of one direction, in the variant's alternative order.
constexpr std::string_view CLIENT_TAGS[] = {"checkout", "heartbeat", "checkin", "status", "release"};
// "error" sits at index 3 here, which moves "status" and "release" one place on from their client
// positions. type_tag uses these same arrays, so what is written can be read back.
constexpr std::string_view SERVER_TAGS[] = {"checkout", "heartbeat", "checkin", "error", "status", "release"};

// Finds "type" (anywhere in the object), then reads the record it names from
// the same object; "type" is an unknown key to the record. `for_server` reads
// a checkout request as the seat server does.
template <typename Envelope, std::size_t N>
Read<Envelope> read_envelope(jr::Value& root, const std::string_view (&tags)[N], bool for_server = false) {
    // Catches an alternative added without its tag, or a tag without its alternative. Two entries
    // in the wrong order would still compile.
    static_assert(std::variant_size_v<Envelope> == N);
    constexpr std::string_view name = RECORD_NAME<Envelope>;
    if (auto fault = jr::expect_object(root, "", expected_object(name))) return std::unexpected(std::move(*fault));
    std::string tag;
    {
        // A separate field reader for the tag alone. A missing or mistyped "type" ends the read
        // here, before any record is tried; the record then gets a new reader over the same
        // object.
        jr::Fields fields(root, "");
        fields.required("type", tag);
        if (fields.fault()) return std::unexpected(*fields.fault());
    }

    // Empty means that no tag has matched yet, which differs from a matching record that failed to
    // read. Only the first leads to the unknown-type message at the end.
    std::optional<Read<Envelope>> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        // The index travels as a type, so that the record to read can be picked from it at compile
        // time.
        auto try_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
            // For "checkin" from a client, positions 0 and 1 return here, position 2 reads a
            // CheckinRequest, and positions 3 and 4 return because a result is set.
            if (result || tag != tags[J]) return;
            using Record = std::variant_alternative_t<J, Envelope>;
            Read<Record> record;
            // Has to be decided at compile time, since the server's view can only point to a
            // CheckoutRequest and the other records would not compile in this branch.
            if constexpr (std::is_same_v<Record, CheckoutRequest>) {
                if (for_server) {
                    CheckoutRequest request;
                    CheckoutRequestForServer view{&request};
                    // Goes around read_root, which would read the licence texts that this shape
                    // did not keep. The root is already known to be an object, and a checkout
                    // request has no rule across its fields, so neither check is lost.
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
                // Builds the alternative by position rather than by type, so the tag and the
                // record always come from the same index.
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
        // The last tag is joined with " or " and the others with commas: for a client, "checkout",
        // "heartbeat", "checkin", "status" or "release".
        if (i > 0) expected += i + 1 == N ? " or " : ", ";
        expected += json_quoted(tags[i]);
    }
    // A tag of 65 bytes is cut to 64 and gets an ellipsis after its closing quote, which keeps a
    // huge tag out of the message. The cut may split a UTF-8 character; json_quoted then shows a
    // replacement character for the broken part.
    const std::string shown = tag.size() > 64 ? json_quoted(tag.substr(0, 64)) + "\u2026" : json_quoted(tag);
    return std::unexpected(fmt::format("unknown message type {} for {}; expected {}", shown, name, expected));
}

template <typename T>
Read<T> read_text(std::string_view text) {
    // Malformed text ends here with the parser's message, before any rule about fields is applied.
    auto root = jr::parse(text, root_shape<T>());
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

// Puts each field into a JSON object, in field order.
struct FieldWriter {
    ordered_json& j;

    template <typename T>
    void field(std::string_view key, const T& value, Presence presence) {
        // Indexing the object creates the key, so j[key] is evaluated only on the paths that write
        // a value. An absent optional that is not Nullable therefore leaves no trace in the
        // output.
        if constexpr (IsOptional<T>::value) {
            if (value) {
                put(j[key], *value);
            } else if (presence == Presence::Nullable) {
                j[key] = nullptr;
            }
        } else {
            // Asks at compile time whether the type has empty(), so the same function also
            // compiles for numbers, booleans and nested records. An empty text or list under any
            // other presence is still written.
            if constexpr (requires { value.empty(); }) {
                if (presence == Presence::OmitEmpty && value.empty()) return;
            }
            put(j[key], value);
        }
    }

    template <typename T>
    static void put(ordered_json& slot, const T& value) {
        if constexpr (std::is_same_v<T, OAuthConfigFile>) {
            slot = oauth_config::to_json_value(value);
        } else if constexpr (IS_RECORD<T>) {
            slot = ordered_json::object();
            FieldWriter inner{slot};
            fields(inner, value);
        } else if constexpr (IsRecordList<T>::value) {
            // Made an array before any item is added; otherwise an empty list would come out as
            // null.
            slot = ordered_json::array();
            // emplace_back adds a null element and returns a reference to it, which `put` fills in
            // place. The reference is used up before the next call, which may move the elements.
            for (const auto& item : value) put(slot.emplace_back(), item);
        } else {
            // Texts, numbers, booleans and lists of texts. Invalid UTF-8 is accepted at this point
            // and only comes to light when the value is dumped.
            slot = value;
        }
    }
};

template <typename R>
void put_fields(ordered_json& j, const R& v) {
    FieldWriter writer{j};
    fields(writer, v);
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
    // Set first so that it leads the output. The record's fields join the same object, as in
    // {"type":"checkin","session_token":"t"}, so no record may have a field called "type".
    j["type"] = std::string(type_tag(message));
    std::visit([&](const auto& record) { put_fields(j, record); }, message);
    return j;
}

std::expected<std::string, std::string> compact(const ordered_json& j) {
    // dump() is strict by default and throws on text that is not valid UTF-8. The exception
    // becomes an error result here, so callers of to_json need no handler for it.
    try {
        return j.dump();
    } catch (const ordered_json::exception& e) {
        return std::unexpected(writer_message(e));
    }
}

// ---- debug rendering -----------------------------------------------------

std::string show(const std::string& s) { return json_quoted(s); }
std::string show(bool b) { return b ? "true" : "false"; }
// Only these two integer types have an overload. A field of another integer type would convert
// equally well to several of them, `bool` included, and fail to compile as ambiguous.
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

// Ends in provider_text, so a client secret stays hidden in the debug text of a reply that carries
// the settings too.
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
        // The opening brace is followed by a space and later fields by a comma, which gives "Name
        // { a: 1, b: 2 }", or "Name { }" when there are no fields.
        out += first ? " " : ", ";
        first = false;
        out += field;
        out += ": ";
        out += value;
    }
    return out + " }";
}

// Declared ahead because it and FieldShower call each other when a record holds other records.
template <typename R>
std::string record_debug(const R& record);

// Shows each field as "key: value" in field order, in the same form as
// record_text.
struct FieldShower {
    // Starts as the record's name and " {", put there by record_debug, which also adds the closing
    // brace.
    std::string out;
    bool first = true;

    template <typename T>
    void field(std::string_view key, const T& value, Presence presence) {
        if constexpr (IsOptional<T>::value) {
            // Shown bare, as in position: 3, or left out altogether. Optional and Nullable fields
            // fall through to show_value and appear as Some(..) or None.
            if (presence == Presence::OmitAbsent) {
                if (value) add(key, show_value(*value));
                return;
            }
        }
        add(key, show_value(value));
    }

    void add(std::string_view key, const std::string& value) {
        out += first ? " " : ", ";
        first = false;
        out += key;
        out += ": ";
        out += value;
    }

    template <typename T>
    static std::string show_value(const T& value) {
        // Records and lists of records have no `show` overload, so they must be caught before the
        // last branch.
        if constexpr (IS_RECORD<T>) {
            return record_debug(value);
        } else if constexpr (IsRecordList<T>::value) {
            std::string items = "[";
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i > 0) items += ", ";
                items += record_debug(value[i]);
            }
            return items + "]";
        } else if constexpr (IsOptional<T>::value) {
            // Calls show_value rather than `show` for what it holds, so an optional record works
            // as well. A release by prefix reads: ReleaseRequest { token_prefix: Some("ab"),
            // license_id: None }.
            return value ? fmt::format("Some({})", show_value(*value)) : std::string("None");
        } else {
            return show(value);
        }
    }
};

template <typename R>
std::string record_debug(const R& record) {
    FieldShower shower{std::string(RECORD_NAME<R>) + " {"};
    fields(shower, record);
    return std::move(shower.out) + " }";
}

// An absent secret still shows as None, so the text tells whether one is set. The labels are the
// C++ member names, such as client_id, not the JSON keys.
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

// Indexed by variant position in `debug`. No static_assert ties these two arrays to the variants,
// so a new alternative needs its name added here by hand.
constexpr std::string_view CLIENT_VARIANTS[] = {"Checkout", "Heartbeat", "Checkin", "Status", "Release"};
constexpr std::string_view SERVER_VARIANTS[] = {"Checkout", "Heartbeat", "Checkin", "Error", "Status", "Release"};

}  // namespace

// The view points into a static array of literals, so it stays valid after the message is gone.
std::string_view type_tag(const ClientMessage& message) { return CLIENT_TAGS[message.index()]; }
std::string_view type_tag(const ServerMessage& message) { return SERVER_TAGS[message.index()]; }

// A record converted alone carries no "type"; only the two message overloads below add it. None of
// these conversions reports invalid UTF-8, which is left to the dump.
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

// One overload for each type that travels as text, all with the same result: compact JSON, or the
// writer's message when a text is not valid UTF-8.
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
    ordered_json j = ordered_json::object();
    put_fields(j, s);
    // Indents by two spaces. The replace handler puts replacement characters where `compact` would
    // report an error, which is why this function can return a plain string.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string to_json_pretty(const StatusResponse& status) {
    return to_json_value(status).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Reads a record nested in another. The caller passes the path so far, so a fault can name a place
// such as licenses[0].sessions[1].peer. Unlike read_root, it does not call check_record, so a rule
// across the fields of a nested record would have to be added here.
json_read::Fault read_value(json_read::Value& v, std::string_view path, SessionStatus& out) {
    return jr::read_record(v, path, expected_object(RECORD_NAME<SessionStatus>), out,
                           [](jr::Fields& f, SessionStatus& r) { read_fields(f, r); });
}

json_read::Fault read_value(json_read::Value& v, std::string_view path, LicenseStatus& out) {
    return jr::read_record(v, path, expected_object(RECORD_NAME<LicenseStatus>), out,
                           [](jr::Fields& f, LicenseStatus& r) { read_fields(f, r); });
}

// Reached through the optional "policy" member of a status reply, not through a list.
json_read::Fault read_value(json_read::Value& v, std::string_view path, PolicyStatus& out) {
    return jr::read_record(v, path, expected_object(RECORD_NAME<PolicyStatus>), out,
                           [](jr::Fields& f, PolicyStatus& r) { read_fields(f, r); });
}

template <typename T>
std::expected<T, std::string> from_json_value(const ordered_json& value) {
    // Read back through the one reader, so an already parsed value follows
    // the same rules and messages as text.
    std::string text;
    try {
        // Strict, so a value holding invalid UTF-8 is refused. Replacing the bad bytes would let a
        // changed text pass as the one that was given.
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

// Same messages and rules as from_json<ClientMessage>, but a checkout request comes back with
// `license_json` and `license_jsons` empty even when the text had them. Code that needs the
// licence texts has to use from_json.
std::expected<ClientMessage, std::string> request_from_json_for_server(std::string_view text) {
    auto root = jr::parse(text, client_message_for_server_shape());
    if (!root) return std::unexpected(std::move(root.error()));
    // The flag belongs with the shape above: the ordinary reader would ask for licence texts that
    // this shape did not keep.
    return read_envelope<ClientMessage>(*root, CLIENT_TAGS, /*for_server=*/true);
}

// The reader templates are defined in this source file, so other sources can link only against the
// types instantiated here. A new message record needs its own line; IpcStatus has none because it
// is only written.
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

std::string debug(const CheckoutRequest& v) { return record_debug(v); }
std::string debug(const HeartbeatRequest& v) { return record_debug(v); }
std::string debug(const CheckinRequest& v) { return record_debug(v); }
std::string debug(const CheckoutResponse& v) { return record_debug(v); }
std::string debug(const HeartbeatResponse& v) { return record_debug(v); }
std::string debug(const CheckinResponse& v) { return record_debug(v); }
std::string debug(const ErrorResponse& v) { return record_debug(v); }
std::string debug(const StatusRequest& v) { return record_debug(v); }
std::string debug(const ReleaseRequest& v) { return record_debug(v); }
std::string debug(const StatusResponse& v) { return record_debug(v); }
std::string debug(const ReleaseResponse& v) { return record_debug(v); }

std::string debug(const ClientMessage& v) {
    // Wraps the record's own text in the variant's name. On the server side a check-in reply
    // reads: ServerMessage::Checkin(CheckinResponse { ok: true }).
    return fmt::format("ClientMessage::{}({})", CLIENT_VARIANTS[v.index()],
                       std::visit([](const auto& r) { return debug(r); }, v));
}

std::string debug(const ServerMessage& v) {
    return fmt::format("ServerMessage::{}({})", SERVER_VARIANTS[v.index()],
                       std::visit([](const auto& r) { return debug(r); }, v));
}

std::string debug(const IpcStatus& v) { return record_debug(v); }

// Put together by hand instead of through `fields`, so that each provider passes through the text
// that hides its secret. Without providers it reads: OAuthConfigFile { providers: [] }.
std::string debug(const OAuthConfigFile& v) {
    std::string providers = "[";
    for (std::size_t i = 0; i < v.providers.size(); ++i) {
        if (i > 0) providers += ", ";
        providers += provider_text(v.providers[i]);
    }
    providers += "]";
    // The list is already rendered, and record_text adds values as they are, so it gets no quotes
    // around it.
    return record_text("OAuthConfigFile", {{"providers", providers}});
}

}  // namespace license_core::protocol
