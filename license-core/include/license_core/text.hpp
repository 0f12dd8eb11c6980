// Small text helpers shared by the core modules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace license_core::text {

// One UTF-8 encoded character: its code point and how many bytes it takes.
struct Utf8Char {
    char32_t code_point = 0;
    std::size_t length = 0;

    bool operator==(const Utf8Char&) const = default;
};

// The character whose encoding starts at s[i] (i < s.size()), or nothing when
// the bytes there are not well-formed UTF-8: a stray continuation byte, a cut
// sequence, an overlong form, a surrogate or a value above U+10FFFF. The one
// UTF-8 decoder of the program; every other text rule is built on it.
std::optional<Utf8Char> decode_utf8(std::string_view s, std::size_t i);
// Bytes that make up one character at s[i]: the length of a well-formed
// sequence, or 1 for a byte that does not start one (it then stands for itself).
std::size_t char_length(std::string_view s, std::size_t i);

// Trims Unicode white space (the White_Space property) at both ends of UTF-8
// text. Invalid UTF-8 bytes are not white space.
std::string_view trim(std::string_view s);
// True when the text holds only white space (or nothing).
bool is_blank(std::string_view s);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view s);
// Replaces invalid UTF-8 sequences by U+FFFD (for showing paths).
std::string to_display(std::string_view s);

}  // namespace license_core::text
