/*
 * Splits the text at its last colon, checks the port, then parses the host as IPv6 if bracketed
 * and as IPv4 otherwise.
 */
#include "seat/address.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <system_error>

namespace license_server::seat {

std::expected<asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid bind address \"{}\": {}", text, why));
    };
    // The last colon, because an IPv6 address contains colons itself.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid("expected IPV4:PORT or [IPV6]:PORT");
    const auto host = text.substr(0, colon);
    const auto port_text = text.substr(colon + 1);

    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end test refuses trailing characters such as "80x". 65536 fits an unsigned, so it needs
    // the range test.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
        return invalid("the port must be a number from 0 to 65535");
    }

    std::error_code bad;
    asio::ip::address address;
    // The size test stops a lone "[" or "]" from reaching the substr, whose length would wrap
    // below zero.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), bad);
    } else {
        address = asio::ip::make_address_v4(std::string(host), bad);
    }
    if (bad) return invalid("expected an IPv4 address or an IPv6 address in brackets before the port");
    return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace license_server::seat
