// Small text helpers shared by the core modules.
#pragma once

#include <string>
#include <string_view>

namespace license_core::text {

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
