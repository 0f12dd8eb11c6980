#include "license_core/license.hpp"

#include "license_core/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <stdexcept>

namespace license_core::license {

namespace {

using Json = nlohmann::ordered_json;

// A problem with the document's shape (a repeated, missing or mistyped member).
// Thrown by the helpers below, caught in from_json and never seen outside this file.
struct FormatProblem : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the
// rest is the reader's description of the problem.
std::string reader_message(const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Parses one JSON value and rejects any object (at any depth) that names a
// member twice: a repeated member makes the document ambiguous.
Json parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    Json::parser_callback_t reject_duplicates = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            case Json::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                if (!open_objects.back().insert(key).second) {
                    throw FormatProblem(fmt::format("duplicate field `{}`", key));
                }
                break;
            }
            default:
                break;
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), reject_duplicates);
}

std::string type_description(const Json& value) {
    if (value.is_number_float()) return "floating-point number";
    if (value.is_number_integer()) return value.is_number_unsigned() ? "unsigned integer" : "negative integer";
    return value.type_name();
}

// Field reading: each helper throws FormatProblem with a message naming the field.
const Json& require(const Json& object, std::string_view key, std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end()) throw FormatProblem(fmt::format("missing field `{}{}`", where, key));
    return *it;
}

std::string as_string(const Json& value, std::string_view name) {
    if (!value.is_string()) {
        throw FormatProblem(fmt::format("invalid type for `{}`: found {}, expected a string", name, type_description(value)));
    }
    return value.get<std::string>();
}

// Only a JSON integer without sign, fraction or exponent in 0..=4294967295.
std::uint32_t as_u32(const Json& value, std::string_view name) {
    if (!value.is_number_unsigned()) {
        throw FormatProblem(fmt::format("invalid type for `{}`: found {}, expected an unsigned 32-bit integer", name,
                                     type_description(value)));
    }
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw FormatProblem(fmt::format("invalid value for `{}`: {} is out of range for an unsigned 32-bit integer", name, n));
    }
    return static_cast<std::uint32_t>(n);
}

void require_object(const Json& value, std::string_view name) {
    if (!value.is_object()) {
        throw FormatProblem(fmt::format("invalid type for `{}`: found {}, expected an object", name, type_description(value)));
    }
}

LicensePayload read_payload(const Json& object) {
    require_object(object, "payload");
    constexpr std::string_view at = "payload.";
    LicensePayload p;
    p.version = as_u32(require(object, "version", at), "payload.version");
    p.license_id = as_string(require(object, "license_id", at), "payload.license_id");
    p.product_id = as_string(require(object, "product_id", at), "payload.product_id");
    p.customer_id = as_string(require(object, "customer_id", at), "payload.customer_id");
    p.max_seats = as_u32(require(object, "max_seats", at), "payload.max_seats");
    if (const auto it = object.find("features"); it != object.end()) {
        if (!it->is_array()) {
            throw FormatProblem(fmt::format("invalid type for `payload.features`: found {}, expected an array of strings",
                                         type_description(*it)));
        }
        for (std::size_t i = 0; i < it->size(); ++i) {
            p.features.push_back(as_string((*it)[i], fmt::format("payload.features[{}]", i)));
        }
    }
    p.issuer = as_string(require(object, "issuer", at), "payload.issuer");
    return p;
}

bool is_file_name_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 1 for a byte
// that does not start one (each such byte then counts as one character).
std::size_t utf8_char_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
    } else {
        return 1;
    }
    if (i + len > s.size() || !text::is_valid_utf8(s.substr(i, len))) return 1;
    return len;
}

}  // namespace

std::string LicenseError::display() const {
    switch (kind_) {
        case Kind::Format: return fmt::format("invalid license format: {}", text_);
        case Kind::UnsupportedVersion: return fmt::format("unsupported license version {}", version_);
        case Kind::Invalid: return text_;
    }
    return text_;
}

std::expected<LicenseDocument, LicenseError> from_json(std::string_view text) {
    // nlohmann skips a leading byte order mark; only white space may surround the object.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(LicenseError::format("unexpected byte order mark at line 1, column 1"));
    }
    try {
        const Json root = parse_strict(text);
        if (!root.is_object()) {
            throw FormatProblem(fmt::format("invalid type: found {}, expected a license document object",
                                         type_description(root)));
        }
        LicenseDocument doc;
        doc.payload = read_payload(require(root, "payload", ""));
        doc.signature = as_string(require(root, "signature", ""), "signature");
        return doc;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(LicenseError::format(reader_message(e)));
    } catch (const FormatProblem& e) {
        return std::unexpected(LicenseError::format(e.what()));
    }
}

std::expected<std::string, LicenseError> to_json_pretty(const LicenseDocument& doc) {
    const auto& p = doc.payload;
    // ordered_json keeps insertion order, which is the written member order.
    Json payload = Json::object();
    payload["version"] = p.version;
    payload["license_id"] = p.license_id;
    payload["product_id"] = p.product_id;
    payload["customer_id"] = p.customer_id;
    payload["max_seats"] = p.max_seats;
    payload["features"] = Json::array();
    for (const auto& f : p.features) payload["features"].push_back(f);
    payload["issuer"] = p.issuer;

    Json root = Json::object();
    root["payload"] = std::move(payload);
    root["signature"] = doc.signature;
    try {
        // Strict: text that is not valid UTF-8 is an error, never silently altered.
        return root.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(LicenseError::format(reader_message(e)));
    }
}

std::expected<void, LicenseError> validate_for_store(const LicenseDocument& doc) {
    const auto& p = doc.payload;
    if (p.version != 1) return std::unexpected(LicenseError::unsupported_version(p.version));
    if (text::is_blank(p.license_id)) return std::unexpected(LicenseError::invalid("license_id is required"));
    if (text::is_blank(p.product_id)) return std::unexpected(LicenseError::invalid("product_id is required"));
    if (p.max_seats == 0) return std::unexpected(LicenseError::invalid("max_seats must be greater than 0"));
    return {};
}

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
            i += utf8_char_length(license_id, i);
        }
    }
    return out;
}

}  // namespace license_core::license
