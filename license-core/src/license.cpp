/*
 * Turns license documents into structs and back into JSON, checks their values, and converts UTC
 * times to seconds and back. The payload's members are walked by `fields` with a visitor, so the
 * shape, the reader, the pretty writer and the canonical writer share one member list. Text is
 * first parsed against a static shape, then moved into the structs by the read_value overloads,
 * which also check the form of the times. The version, the required ids and the seat count are not
 * checked while reading; that takes a separate call to validate_for_store.
 */
#include "license_core/license.hpp"

#include "license_core/canonical_json.hpp"
#include "license_core/json_read.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace license_core::license {

namespace {

using Json = nlohmann::ordered_json;

// nlohmann prefixes its messages with "[json.exception.type_error.316] "; the
// rest is the writer's description of the problem.
std::string writer_message(const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Lets the writers pick their branch at compile time: an optional member is unwrapped and may be
// left out, any other is written even when empty.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The shape's members: the list's own, a scalar for every other.
struct ShapeMembers {
    // Member stores these pointers, not copies, so both shapes must outlive the record built from
    // them.
    const json_read::Shape* scalar;
    const json_read::Shape* texts;
    std::vector<json_read::Shape::Member> members;

    // For a string list this non-template overload wins over the generic one below; an optional
    // list would not match it and would get the scalar shape.
    void field(std::string_view key, const std::vector<std::string>&, Presence) { members.push_back({key, texts}); }
    void field(std::string_view key, const auto&, Presence) { members.push_back({key, scalar}); }
};

// Reads each member from a kept object.
struct FieldReader {
    json_read::Fields& f;

    void field(std::string_view key, auto& member, Presence presence) {
        if (presence == Presence::Required) {
            f.required(key, member);
        } else {
            f.optional(key, member);
        }
    }
};

// Puts each member into the JSON object of the pretty writer.
struct FieldWriter {
    Json& j;

    void field(std::string_view key, const auto& member, Presence) {
        if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
            if (member) j[key] = *member;
        } else {
            j[key] = member;  // an empty list as "[]"
        }
    }
};

// Puts each member into the value the canonical writer signs.
struct CanonicalWriter {
    using Value = json_read::Value;
    json_read::Members out;

    static Value value(const std::string& s) { return Value(Value::Content(s)); }
    // A wider integer would also convert to this overload and lose its high bits, so such a member
    // needs an overload of its own.
    static Value value(std::uint32_t n) {
        return Value(Value::Content(json_read::Scalar{json_read::Type::Unsigned, false, 0, n}));
    }
    static Value value(const std::vector<std::string>& items) {
        return Value(Value::Content(json_read::StringItems{items, std::nullopt}));
    }
    void field(std::string_view key, const auto& member, Presence) {
        if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
            // An absent optional adds no key, so a new optional member leaves the bytes of
            // payloads without it unchanged. A new plain member adds its key to every payload, and
            // signatures made over the earlier bytes would no longer match.
            if (member) out.members.emplace_back(key, value(*member));
        } else {
            out.members.emplace_back(key, value(member));
        }
    }
};

const json_read::Shape& payload_shape() {
    // Static because the payload shape points to both for the rest of the process; they are
    // initialized before it.
    static const auto scalar = json_read::Shape::scalar();
    static const auto texts = json_read::Shape::string_list();
    static const auto payload = [] {
        ShapeMembers v{&scalar, &texts, {}};
        // `fields` needs an object to walk; the sample supplies member names and types, and its
        // values are not used.
        static const LicensePayload sample{};
        fields(v, sample);
        return json_read::Shape::record(std::move(v.members));
    }();
    return payload;
}

const json_read::Shape& document_shape() {
    static const auto scalar = json_read::Shape::scalar();
    static const auto document = json_read::Shape::record({{"payload", &payload_shape()}, {"signature", &scalar}});
    return document;
}

bool is_file_name_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// Found by argument-dependent lookup from json_read::Fields.
static json_read::Fault read_value(json_read::Value& v, std::string_view path, LicensePayload& out) {
    auto fault = json_read::read_record(v, path, "an object", out, [](json_read::Fields& f, LicensePayload& p) {
        FieldReader reader{f};
        fields(reader, p);
    });
    if (fault) return fault;
    for (const auto& [key, time] : {std::pair{"not_before", &out.not_before}, std::pair{"not_after", &out.not_after}}) {
        // The string must be a real date as well as fit the pattern: "2027-02-30T00:00:00Z" is
        // refused. An absent time passes. With path "payload" the message names
        // `payload.not_after`, and dumping the text as JSON escapes control characters in it.
        if (*time && !parse_utc_time(**time)) {
            return fmt::format("invalid value for `{}`: {} is not a UTC time such as \"2027-12-31T23:59:59Z\"",
                               json_read::member_path(path, key), Json(**time).dump(-1, ' ', false,
                                                                                    Json::error_handler_t::replace));
        }
    }
    return std::nullopt;
}

static json_read::Fault read_value(json_read::Value& v, std::string_view path, LicenseDocument& out) {
    return json_read::read_record(v, path, "a license document object", out, [](json_read::Fields& f, LicenseDocument& d) {
        f.required("payload", d.payload);
        f.required("signature", d.signature);
    });
}

std::string LicenseError::display() const {
    switch (kind_) {
        case Kind::Format: return fmt::format("invalid license format: {}", text_);
        case Kind::UnsupportedVersion: return fmt::format("unsupported license version {}", version_);
        case Kind::Invalid: return text_;
    }
    return text_;
}

std::expected<LicenseDocument, LicenseError> from_json(std::string_view text) {
    auto doc = json_read::read<LicenseDocument>(text, document_shape());
    if (!doc) return std::unexpected(LicenseError::format(std::move(doc.error())));
    return std::move(*doc);
}

std::expected<LicensePayload, LicenseError> payload_from_json(std::string_view text) {
    // Uses the same shape that document_shape nests under "payload", so a bare payload and an
    // embedded one are read by the same rules.
    auto payload = json_read::read<LicensePayload>(text, payload_shape());
    if (!payload) return std::unexpected(LicenseError::format(std::move(payload.error())));
    return std::move(*payload);
}

std::expected<std::string, LicenseError> to_json_pretty(const LicenseDocument& doc) {
    const auto& p = doc.payload;
    // ordered_json keeps insertion order, which is the written member order.
    Json payload = Json::object();
    FieldWriter writer{payload};
    // The writer holds a reference to `payload`, so it has to be filled before it is moved into
    // the root below.
    fields(writer, p);

    Json root = Json::object();
    root["payload"] = std::move(payload);
    root["signature"] = doc.signature;
    try {
        // Strict: text that is not valid UTF-8 is an error, never silently altered.
        return root.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(LicenseError::format(writer_message(e)));
    }
}

std::expected<void, LicenseError> validate_for_store(const LicenseDocument& doc) {
    const auto& p = doc.payload;
    // Checked first, so a document of another version is reported as such and not by a complaint
    // about one of its members.
    if (p.version != 1) return std::unexpected(LicenseError::unsupported_version(p.version));
    if (text::is_blank(p.license_id)) return std::unexpected(LicenseError::invalid("license_id is required"));
    if (text::is_blank(p.product_id)) return std::unexpected(LicenseError::invalid("product_id is required"));
    if (p.max_seats == 0) return std::unexpected(LicenseError::invalid("max_seats must be greater than 0"));
    if (p.not_before && p.not_after) {
        const auto from = parse_utc_time(*p.not_before);
        const auto to = parse_utc_time(*p.not_after);
        // Equal times pass: the window is then a single second.
        if (from && to && *from > *to) return std::unexpected(LicenseError::invalid("not_before is after not_after"));
    }
    return {};
}

std::expected<std::string, LicenseError> canonical_payload(const LicensePayload& p) {
    using json_read::Scalar;
    using json_read::Type;
    using json_read::Value;
    CanonicalWriter writer;
    fields(writer, p);
    auto bytes = canonical_json::write(Value(Value::Content(std::move(writer.out))));
    if (!bytes) return std::unexpected(LicenseError::format(std::move(bytes.error())));
    return std::move(*bytes);
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306
    // and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted first to round down and keep
    // yoe in 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> parse_utc_time(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SSZ
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (s.size() != shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A 'd' in the shape stands for one digit; every other character must match exactly.
        // Lower-case letters, fractions and offsets such as "+00:00" are therefore refused, and
        // `num` can rely on finding digits.
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return std::nullopt;
    }
    auto num = [&](std::size_t at, std::size_t len) {
        int n = 0;
        for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (s[i] - '0');
        return n;
    };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    // The month must already be known to lie in 1..12, since it indexes the table.
    if (day > month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return std::nullopt;
    // A leap second, written as 60, is refused.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

std::string format_utc_time(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rem = seconds % 86400;
    // Times before 1970 leave a negative remainder. For -1, days 0 and rem -1 become days -1 and
    // rem 86399, which prints as 1969-12-31T23:59:59Z.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // civil_from_days (H. Hinnant).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. For day 0, doe is 135080 and yoe 369; doy
    // 306 then gives mp 10, so month 1, day 1, and the year 369 + 1600 + 1 = 1970.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    // For years 0 to 9999 this is the 20-character form that parse_utc_time accepts.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

Window window_at(const LicensePayload& payload, std::int64_t now) {
    if (payload.not_before) {
        // Both ends belong to the window: `now` equal to not_before or to not_after is still
        // Valid, and Expired starts one second later.
        if (const auto from = parse_utc_time(*payload.not_before); from && now < *from) return Window::NotYetValid;
    }
    if (const auto to = expires_at(payload); to && now > *to) return Window::Expired;
    return Window::Valid;
}

std::optional<std::int64_t> expires_at(const LicensePayload& payload) {
    if (!payload.not_after) return std::nullopt;
    return parse_utc_time(*payload.not_after);
}

// Dots and slashes become '_', so the name cannot contain a path separator. The mapping is not
// unique: "a.b" and "a/b" both give "a_b". An empty id gives an empty name.
std::string license_file_name(std::string_view license_id) {
    std::string out;
    out.reserve(license_id.size());
    for (std::size_t i = 0; i < license_id.size();) {
        const auto c = static_cast<unsigned char>(license_id[i]);
        if (is_file_name_char(c)) {
            out += static_cast<char>(c);
            ++i;
        } else {
            out += '_';
            // Steps over the whole character, so a two-byte "é" gives one '_' and not two. The
            // length must be at least 1 for the loop to advance.
            i += text::char_length(license_id, i);
        }
    }
    return out;
}

}  // namespace license_core::license
