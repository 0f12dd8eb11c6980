// The seat protocol's client side, used by the check command and reusable by
// other tools and tests: one request and one reply per TLS connection, the
// server always verified against the name "license-server" whatever address
// was dialled. Coroutines run on any Asio executor; nothing is shared between
// calls but the TLS settings passed in, which keep the newest session of each
// server so that the next exchange with it resumes.
#pragma once

#include "license_core/error.hpp"
#include "license_core/protocol.hpp"
#include "license_core/tls.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace license_server::client {

using license_core::ErrorChain;

struct HostPort {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const HostPort&) const = default;
};

// Splits at the last colon; no colon means the default port. The port is one
// optional '+' and decimal digits up to 65535; otherwise the number parser's
// message ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type").
std::expected<HostPort, ErrorChain> parse_addr(std::string_view addr);

// Time limits of one exchange, each a step of its own: the TCP connection
// (all resolved addresses together; name resolution itself is bounded by the
// system resolver, as the lookup cannot be abandoned), the TLS handshake, and
// sending the request together with the wait for the whole reply. A step that
// runs out fails with "<step>: timed out after <limit>", e.g.
// "connect to license-server: timed out after 10 s".
struct Limits {
    std::chrono::milliseconds connect = std::chrono::seconds(10);
    std::chrono::milliseconds handshake = std::chrono::seconds(10);
    std::chrono::milliseconds reply = std::chrono::seconds(15);
};

// The seat held by a check between its two exchanges.
struct CheckoutSession {
    std::string session_token;
    std::string license_id;
    std::int64_t session_expires_at = 0;
    std::uint32_t seats_in_use = 0;
    std::uint32_t max_seats = 0;
};

// One exchange on a connection of its own. A dotted IPv4 host or a bracketed
// IPv6 host is dialled as it stands; any other host is resolved and every
// address tried in the resolver's order. Without `tls` the installation's
// client identity is read for this connection.
asio::awaitable<std::expected<license_core::protocol::ServerMessage, ErrorChain>> send_message(
    std::string addr, license_core::protocol::ClientMessage message,
    std::optional<license_core::tls::ClientTlsConfig> tls = std::nullopt, Limits limits = {});

// A checkout request; an error reply becomes "{code}: {message}", any other
// reply kind "unexpected response: {debug}".
asio::awaitable<std::expected<CheckoutSession, ErrorChain>> checkout(
    std::string addr, std::string product_id, std::optional<license_core::tls::ClientTlsConfig> tls = std::nullopt,
    Limits limits = {});

// A check-in request for the session; only an error reply is a failure.
asio::awaitable<std::expected<void, ErrorChain>> release_session(
    std::string addr, CheckoutSession session, std::optional<license_core::tls::ClientTlsConfig> tls = std::nullopt,
    Limits limits = {});

// Checkout then release (whose outcome is ignored); the status record.
asio::awaitable<std::expected<license_core::protocol::IpcStatus, ErrorChain>> check_product(
    std::string addr, std::string product_id, std::optional<license_core::tls::ClientTlsConfig> tls = std::nullopt,
    Limits limits = {});

// The check command: prints "License valid for {product} via {server}" or the
// status record as pretty JSON; nothing on standard output on failure.
std::expected<void, ErrorChain> run_check(const std::string& product, const std::string& server, bool json);

}  // namespace license_server::client
