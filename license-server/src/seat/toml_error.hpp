// The one-line form of a TOML parser's complaint, for the "<file>:<line>:
// <reason>" errors of the settings and policy files.
#pragma once

#include <string>
#include <string_view>

namespace license_server::seat {

// The parser's description on one line: it quotes the character it stopped
// at, which may be a line break; that and any other control character is
// written as an escape.
std::string one_line(std::string_view text);

}  // namespace license_server::seat
