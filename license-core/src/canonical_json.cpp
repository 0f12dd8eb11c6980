/*
 * Turns a parsed JSON value into one fixed text, so that values with the same content give the
 * same bytes whatever their key order or number spelling was. The public write starts a recursion
 * in append, which picks the writer for the kind of content held and adds to a single output
 * string. Objects are sorted at each level before their members are written, while arrays keep
 * their order. The first error stops the walk and is passed up unchanged.
 */
#include "license_core/canonical_json.hpp"

#include "license_core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <utility>
#include <vector>

namespace license_core::canonical_json {

namespace {

namespace jr = json_read;

// Keys are ordered by UTF-16 code units: code points above U+FFFF become
// surrogate pairs, which sort below U+E000..U+FFFF.
std::u16string utf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = text::decode_utf8(s, i);
        if (!c) {  // checked by string() before any key is compared
            out += static_cast<char16_t>(static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (c->code_point >= 0x10000) {
            // U+1F600 leaves v = 0xF600, giving the pair D83D DE00. It therefore sorts before
            // U+E000, although its UTF-8 bytes would sort after.
            const char32_t v = c->code_point - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(c->code_point);
        }
        i += c->length;
    }
    return out;
}

// Declared ahead because append_members and append call each other for nested values.
std::expected<void, std::string> append(std::string& out, const jr::Value& value);

std::expected<void, std::string> append_string(std::string& out, std::string_view s) {
    auto quoted = string(s);
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    out += *quoted;
    return {};
}

std::expected<void, std::string> append_scalar(std::string& out, const jr::Scalar& s) {
    switch (s.type) {
        case jr::Type::Null: out += "null"; return {};
        case jr::Type::Boolean: out += s.boolean ? "true" : "false"; return {};
        case jr::Type::Integer:
        case jr::Type::Unsigned:
        case jr::Type::Float: {
            // Every number goes through double, so 1, 1.0 and 1e0 come out alike. Integers beyond
            // 2^53 may be rounded: 9007199254740993 is written as 9007199254740992.
            const double d = s.type == jr::Type::Integer    ? static_cast<double>(s.integer)
                             : s.type == jr::Type::Unsigned ? static_cast<double>(s.unsigned_integer)
                                                            : s.floating;
            auto n = number(d);
            if (!n) return std::unexpected(std::move(n.error()));
            out += *n;
            return {};
        }
        default: break;
    }
    // A value kept by type only has no content to write.
    return std::unexpected(std::string("canonical json: value not kept"));
}

std::expected<void, std::string> append_members(std::string& out, const jr::Members& m) {
    // Each entry pairs the sort key with a pointer into m, so nested values are not copied; m must
    // stay unchanged until the loop below ends.
    std::vector<std::pair<std::u16string, const std::pair<std::string_view, jr::Value>*>> sorted;
    sorted.reserve(m.members.size());
    for (const auto& member : m.members) {
        if (!text::is_valid_utf8(member.first)) return std::unexpected(std::string("canonical json: key is not UTF-8"));
        sorted.emplace_back(utf16(member.first), &member);
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out += ',';
        if (auto r = append_string(out, sorted[i].second->first); !r) return r;
        out += ':';
        if (auto r = append(out, sorted[i].second->second); !r) return r;
    }
    out += '}';
    return {};
}

std::expected<void, std::string> append(std::string& out, const jr::Value& value) {
    const auto& c = value.content();
    if (const auto* s = std::get_if<jr::Scalar>(&c)) return append_scalar(out, *s);
    if (const auto* s = std::get_if<std::string>(&c)) return append_string(out, *s);
    if (const auto* items = std::get_if<jr::StringItems>(&c)) {
        // With bad_item set the array is refused as a whole, rather than written from whatever
        // items it still holds.
        if (items->bad_item) return std::unexpected(std::string("canonical json: array not kept"));
        out += '[';
        for (std::size_t i = 0; i < items->items.size(); ++i) {
            if (i > 0) out += ',';
            if (auto r = append_string(out, items->items[i]); !r) return r;
        }
        out += ']';
        return {};
    }
    if (const auto* items = std::get_if<jr::Items>(&c)) {
        out += '[';
        for (std::size_t i = 0; i < items->items.size(); ++i) {
            if (i > 0) out += ',';
            if (auto r = append(out, items->items[i]); !r) return r;
        }
        out += ']';
        return {};
    }
    // The remaining alternative is an object; std::get would throw if the variant held anything
    // not tested above.
    return append_members(out, std::get<jr::Members>(c));
}

}  // namespace

std::expected<std::string, std::string> number(double value) {
    if (!std::isfinite(value)) return std::unexpected(std::string("canonical json: number is not finite"));
    // Negative zero compares equal to 0 as well, so it loses its sign here.
    if (value == 0) return std::string("0");
    // The shortest digits that read back as the same double, as d.ddde±x.
    char buf[64];
    // The sign is left out here and put back when the output is begun, which keeps the digit
    // handling below free of it.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::abs(value), std::chars_format::scientific);
    if (ec != std::errc()) return std::unexpected(std::string("canonical json: number too long"));
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const auto e_at = sci.find('e');
    std::string digits;
    // Dropping the point leaves bare digits: 1234.5 arrives as 1.2345e+03 and becomes digits 12345
    // with n = 4, that is 0.12345 x 10^4.
    for (const char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // value = 0.digits x 10^n
    const int n = std::atoi(std::string(sci.substr(e_at + 1)).c_str()) + 1;
    const int k = static_cast<int>(digits.size());

    std::string out = value < 0 ? "-" : "";
    // Whole numbers below 10^21 are written out in full: 100 has digits 1, k = 1 and n = 3, so two
    // zeros are added. 1e21 has n = 22 and falls through to the exponent form.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 12345 with n = 4 gives 1234.5.
        out += digits.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        // Small fractions get -n zeros after the point: 0.00015 has digits 15 and n = -3, hence
        // three zeros. The smallest power of ten written this way is 0.000001 (n = -5).
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        // The exponent counts from the first digit, hence n - 1, and its sign is always written:
        // 1e21 gives e+21 and 1e-7 gives e-7.
        out += fmt::format("e{}{}", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
    }
    return out;
}

std::expected<std::string, std::string> string(std::string_view text) {
    // Checked before anything is copied, because the loop works byte by byte and passes multi-byte
    // sequences through untouched.
    if (!text::is_valid_utf8(text)) return std::unexpected(std::string("canonical json: string is not UTF-8"));
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Text gathered before a failure is dropped, so a caller never receives a partial document.
std::expected<std::string, std::string> write(const json_read::Value& value) {
    std::string out;
    if (auto r = append(out, value); !r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace license_core::canonical_json
