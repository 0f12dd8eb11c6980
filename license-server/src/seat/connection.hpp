// One seat connection: sniffing the first bytes, the TLS handshake, one
// framed request, its answer on a work pool, one framed reply and the close.
// Each step runs under its own time limit (seat/context.hpp, Limits) on the
// deadline of the connection's admission ticket (seat/admission.hpp), so a
// slow or silent client never keeps its permit past the limits. Every
// connection is its own coroutine on its own strand.
#pragma once

#include "license_core/error.hpp"
#include "license_core/wire.hpp"
#include "seat/admission.hpp"
#include "seat/context.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>

namespace license_server::seat {

// A rejected connection's waiting bytes are read and dropped up to this many.
inline constexpr std::size_t DRAIN_LIMIT = 8192;
// Payloads longer than this (far more than any real request) are decoded and
// answered on the context's large_requests pool, so that large payloads only
// ever wait for each other; shorter ones are counted against the request
// memory budget without waiting.
inline constexpr std::size_t LARGE_PAYLOAD_LEN = 64 * 1024;

// Sniffs, handshakes, reads one request, answers it and closes, each step
// under its time limit on the ticket's deadline; an eviction ends the steps
// before the end of the handshake. Success covers every connection dealt with
// and logged here, rejected, evicted and timed-out ones included; an error
// (unexpected peek failure, unencodable reply) is for the caller to log.
asio::awaitable<std::expected<void, license_core::ErrorChain>> handle_client(
    tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const ServerContext> ctx,
    std::shared_ptr<Admission::Ticket> ticket);

// Peeks at the first bytes (waiting at most `first_data` on the ticket's
// deadline). True: go on with the TLS handshake; false: the connection was
// dealt with and must be closed.
asio::awaitable<std::expected<bool, license_core::ErrorChain>> prepare_tls_stream(
    tcp::socket& socket, const tcp::endpoint& peer, std::chrono::milliseconds first_data, Admission::Ticket& ticket);

// Reads and drops what is already waiting on the socket, up to `limit` bytes,
// without waiting for more.
void discard_buffered(tcp::socket& socket, std::size_t limit);

// The WARN event for a framing error (none for a peer that closed cleanly).
void log_frame_error(const tcp::endpoint& peer, const license_core::wire::WireError& error);

}  // namespace license_server::seat
