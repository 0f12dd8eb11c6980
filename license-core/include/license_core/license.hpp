// Licence documents: the JSON record stored one per file in the licence store,
// its strict reader, its byte-exact pretty writer and the well-formedness rules
// a document must pass before it is stored. Pure functions over values.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace license_core::license {

struct LicensePayload {
    std::uint32_t version = 0;
    std::string license_id;
    std::string product_id;
    std::string customer_id;
    std::uint32_t max_seats = 0;
    std::vector<std::string> features;
    std::string issuer;
    // The validity window, as written: RFC 3339 UTC times in the form
    // "2027-12-31T23:59:59Z", both ends included. Absent: no bound.
    std::optional<std::string> not_before{};
    std::optional<std::string> not_after{};

    bool operator==(const LicensePayload&) const = default;
};

// How a payload member is read and written.
enum class Presence {
    Required,  // read: must be there; written always
    Listed,    // a list: absent reads as empty; written always ("[]" when empty)
    IfSet,     // a std::optional: absent reads as none; written only when set
};

// The payload's members in their written order, the one description read by
// the document reader, the pretty writer, the canonical signing bytes and the
// store's JSON listing: `v.field(key, member, presence)` per member.
template <typename V, typename P>
    requires std::same_as<std::remove_const_t<P>, LicensePayload>
void fields(V& v, P& p) {
    v.field("version", p.version, Presence::Required);
    v.field("license_id", p.license_id, Presence::Required);
    v.field("product_id", p.product_id, Presence::Required);
    v.field("customer_id", p.customer_id, Presence::Required);
    v.field("max_seats", p.max_seats, Presence::Required);
    v.field("features", p.features, Presence::Listed);
    v.field("issuer", p.issuer, Presence::Required);
    v.field("not_before", p.not_before, Presence::IfSet);
    v.field("not_after", p.not_after, Presence::IfSet);
}

struct LicenseDocument {
    LicensePayload payload;
    std::string signature;

    bool operator==(const LicenseDocument&) const = default;
};

// The error of reading, writing or accepting a document.
class LicenseError {
public:
    enum class Kind { Format, UnsupportedVersion, Invalid };

    static LicenseError format(std::string text) { return LicenseError(Kind::Format, std::move(text), 0); }
    static LicenseError unsupported_version(std::uint32_t v) { return LicenseError(Kind::UnsupportedVersion, {}, v); }
    static LicenseError invalid(std::string text) { return LicenseError(Kind::Invalid, std::move(text), 0); }

    Kind kind() const { return kind_; }
    // "invalid license format: {}", "unsupported license version {}", or the text itself.
    std::string display() const;

    bool operator==(const LicenseError&) const = default;

private:
    LicenseError(Kind kind, std::string text, std::uint32_t version)
        : kind_(kind), text_(std::move(text)), version_(version) {}
    Kind kind_;
    std::string text_;
    std::uint32_t version_;
};

// Strict reading: one JSON object with white space around it only; duplicate
// members, numbers outside unsigned 32-bit and wrong JSON types are Format
// errors; unknown members are ignored; absent "features" reads as empty;
// "not_before" and "not_after" must have the form parse_utc_time reads.
std::expected<LicenseDocument, LicenseError> from_json(std::string_view text);
// A payload object on its own (what a vendor signs), by the same rules.
std::expected<LicensePayload, LicenseError> payload_from_json(std::string_view text);

// Two-space pretty JSON, members in fixed order, "features" always written
// ("[]" when empty), "not_before" and "not_after" after "issuer" when set,
// non-ASCII as UTF-8, no newline after the closing brace.
std::expected<std::string, LicenseError> to_json_pretty(const LicenseDocument& doc);

// version 1; license_id and product_id not blank; max_seats at least 1;
// not_before not after not_after.
std::expected<void, LicenseError> validate_for_store(const LicenseDocument& doc);

// The bytes a vendor signs: the canonical JSON (canonical_json.hpp) of the
// payload's members as this program reads them, "features" always present
// (an absent list reads as empty), the window members only when set. Layout,
// member order and unknown members of the file do not change them. An error
// only for text that is not UTF-8.
std::expected<std::string, LicenseError> canonical_payload(const LicensePayload& payload);

// "2027-12-31T23:59:59Z" (exactly this form, UTC) as seconds since the Unix
// epoch; nothing for any other text or an impossible date.
std::optional<std::int64_t> parse_utc_time(std::string_view text);
// The seconds as "2027-12-31T23:59:59Z".
std::string format_utc_time(std::int64_t seconds);

// Where a wall-clock time lies against a document's window.
enum class Window { Valid, NotYetValid, Expired };
Window window_at(const LicensePayload& payload, std::int64_t now);
// The end of the window in seconds, when there is one.
std::optional<std::int64_t> expires_at(const LicensePayload& payload);

// One character of the base name per character (not byte) of the id: ASCII
// letters, digits and '-' kept, everything else one '_'. Without ".lic".
std::string license_file_name(std::string_view license_id);

}  // namespace license_core::license
