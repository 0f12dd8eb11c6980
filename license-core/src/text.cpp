/*
 * Decodes UTF-8 strictly and builds trimming, validation and display on that. decode_utf8 judges
 * one code point at a byte offset, and the other functions advance by the length it reports. They
 * differ in how they treat malformed bytes: trimming stops there, validation fails and display
 * substitutes U+FFFD. No state is kept, and trim returns a view into the caller's bytes.
 */
#include "license_core/text.hpp"

namespace license_core::text {

namespace {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the white-space code point ending at s[end-1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    // Steps back over continuation bytes until a lead byte turns up. U+3000 is E3 80 80: lengths 1
    // and 2 land on 80, and length 3 decodes.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const auto start = end - len;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
        auto d = decode_utf8(s, start);
        // The lengths must agree: in 20 80 the space decodes as one byte, not two, so the stray 80
        // ends the trimming.
        if (d && d->length == len && is_white_space(d->code_point)) return len;
        return 0;
    }
    return 0;
}

}  // namespace

// Needs i < s.size(), because the first byte is read without a check.
std::optional<Utf8Char> decode_utf8(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return Utf8Char{b0, 1};
    std::size_t len;
    char32_t cp;
    // C0 and C1 could only start overlong forms, so two-byte sequences need no overlong check
    // below.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (len > s.size() - i) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are invalid.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    return Utf8Char{cp, len};
}

std::size_t char_length(std::string_view s, std::size_t i) {
    const auto d = decode_utf8(s, i);
    return d ? d->length : 1;
}

std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        auto d = decode_utf8(s, b);
        if (!d || !is_white_space(d->code_point)) break;
        b += d->length;
    }
    std::size_t e = s.size();
    while (e > b) {
        const auto n = white_space_before(s, e);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_utf8(s, i);
        if (!d) return false;
        i += d->length;
    }
    return true;
}

std::string to_display(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (auto d = decode_utf8(s, i)) {
            out.append(s.substr(i, d->length));
            i += d->length;
        } else {
            // Only one byte is skipped, so E2 82 41 becomes two replacement characters and then A.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace license_core::text
