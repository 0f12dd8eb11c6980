// Listening addresses as the server's settings and command line give them.
// A plain function of the text: no name resolution, no socket. Used by the
// settings check and by the listeners (seat/server.hpp).
#pragma once

#include <asio/ip/tcp.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace license_server::seat {

// A listening address: "IPV4:PORT" or "[IPV6]:PORT", the address numeric (no
// host names: a server binds interfaces, not names) and the port decimal, 0
// meaning any free port. The error says what is wrong with the text.
std::expected<asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text);

}  // namespace license_server::seat
