/*
 * Copies text with control characters replaced by visible escapes: byte 0x1b becomes \x1b.
 */
#include "seat/toml_error.hpp"

#include <fmt/format.h>

namespace license_server::seat {

std::string one_line(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Unsigned, because UTF-8 bytes in a signed char are negative and would pass for control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace license_server::seat
