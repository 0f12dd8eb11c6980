/*
 * Dials a seat server, sets up TLS, sends one framed message, reads one framed reply and turns the
 * outcome into a value or an ErrorChain. send_message is the path the other coroutines share:
 * parse_addr, connect (which calls resolve), the handshake, exchange_frames, then decoding.
 * checkout and release_session wrap it for one message kind, check_product runs those two in
 * sequence, and run_check drives that on an io_context of its own and prints. Network errors
 * travel as std::expected values, because as_tuple hands Asio's error codes back instead of
 * throwing them.
 */
#include "client.hpp"

#include "license_core/config.hpp"
#include "license_core/fsutil.hpp"
#include "license_core/wire.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <iostream>
#include <vector>

namespace license_server::client {

namespace {

namespace protocol = license_core::protocol;
namespace wire = license_core::wire;
namespace fsutil = license_core::fsutil;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// "10 s", or "250 ms" for limits that are not whole seconds.
std::string describe(std::chrono::milliseconds limit) {
    // 10000 ms leaves no remainder and prints as "10 s"; 1500 ms leaves 500 and prints as "1500
    // ms", so no fraction is rounded away.
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

ErrorChain timed_out(std::string_view step, std::chrono::milliseconds limit) {
    // The limit is the inner error and the step its context, the same layering as the other
    // failures of that step.
    return ErrorChain(fmt::format("timed out after {}", describe(limit))).context(std::string(step));
}

// The address itself when "host:port" is a numeric socket address: a dotted
// IPv4 address, or an IPv6 address in brackets. Such hosts are never handed to
// the resolver, which knows nothing of brackets.
std::optional<asio::ip::address> numeric_host(const std::string& host) {
    std::error_code ec;
    // The length test comes first because front() and back() are undefined on an empty string. For
    // "[::1]", five characters long, substr(1, 3) gives "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
        if (ec) return std::nullopt;
        return asio::ip::address(v6);
    }
    // An IPv6 address without brackets fails here and is treated as a name to look up.
    const auto v4 = asio::ip::make_address_v4(host, ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v4);
}

// The addresses to try, in the resolver's order.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, ErrorChain>> resolve(const HostPort& target) {
    // A numeric host yields exactly one endpoint and skips the lookup.
    if (auto address = numeric_host(target.host)) {
        co_return std::vector<tcp::endpoint>{tcp::endpoint(*address, target.port)};
    }
    // Asio would look up the local host for an empty name; the system resolver
    // knows no such name.
    if (target.host.empty()) {
        co_return std::unexpected(ErrorChain(asio::error::make_error_code(asio::error::host_not_found).message()));
    }
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const std::string service = std::to_string(target.port);
    // The port goes in as a decimal service string, so the endpoints that come back already carry
    // it.
    auto [ec, results] = co_await resolver.async_resolve(target.host, service, as_tuple(use_awaitable));
    if (ec) co_return std::unexpected(ErrorChain(fsutil::os_error_text(ec)));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

// The first address that accepts the connection; the last attempt's error
// otherwise. The attempts share one deadline.
asio::awaitable<std::expected<tcp::socket, ErrorChain>> connect(const HostPort& target, std::chrono::milliseconds limit) {
    // The lookup finishes before the deadline below is set, so a slow resolver does not use up the
    // connection's limit.
    auto endpoints = co_await resolve(target);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()).context("connect to license-server"));
    // Without this check an empty list would skip the loop and report `last`, which would still
    // hold the "no error" code.
    if (endpoints->empty()) {
        co_return std::unexpected(ErrorChain("could not resolve to any address").context("connect to license-server"));
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex);
    // Set once, outside the loop. With a limit of 10 s, a first address that fails after 7 s
    // leaves 3 s for those that follow.
    deadline.expires_after(limit);
    std::error_code last;
    for (const auto& endpoint : *endpoints) {
        // A new socket for each address, so a failed attempt leaves no state behind for the next
        // one.
        tcp::socket socket(ex);
        // The || operator waits for the first operation that ends without an exception and cancels
        // the other. as_tuple matters here: a refused connection that threw would not count, and
        // the wait would go on until the deadline. Cancelling the timer's wait leaves its expiry
        // alone, so the next attempt runs against the same deadline. Index 0 is the connection,
        // index 1 the timer.
        auto attempt =
            co_await (socket.async_connect(endpoint, as_tuple(use_awaitable)) || deadline.async_wait(as_tuple(use_awaitable)));
        if (attempt.index() == 1) co_return std::unexpected(timed_out("connect to license-server", limit));
        if (const auto [ec] = std::get<0>(attempt); ec) {
            last = ec;
            continue;
        }
        // The frame header and payload go out as two small writes; without
        // this the payload would wait for the header's delayed ACK.
        std::error_code ignored;
        // A failure to set the option is ignored, since the connection works without it, just more
        // slowly.
        socket.set_option(tcp::no_delay(true), ignored);
        co_return std::move(socket);
    }
    // Reached when each address failed before the deadline; the earlier errors have been
    // overwritten by the last one.
    co_return std::unexpected(ErrorChain(fsutil::os_error_text(last)).context("connect to license-server"));
}

using TlsStream = asio::ssl::stream<tcp::socket>;

// Sends the request frame and reads the reply frame.
asio::awaitable<std::expected<wire::Bytes, ErrorChain>> exchange_frames(TlsStream& stream, const wire::Bytes& payload) {
    // The caller races this whole coroutine against one timer, so writing and reading share the
    // reply limit. `stream` and `payload` are references and must outlive it; send_message keeps
    // both in its own frame.
    if (auto written = co_await wire::write_frame(stream, payload); !written) {
        co_return std::unexpected(ErrorChain(written.error().display()));
    }
    auto frame = co_await wire::read_frame(stream);
    if (!frame) co_return std::unexpected(ErrorChain(frame.error().display()));
    co_return std::move(*frame);
}

ErrorChain server_error(const protocol::ErrorResponse& e) { return ErrorChain(fmt::format("{}: {}", e.code, e.message)); }

// Carries the whole reply in debug form, so that a mismatch between client and server can be
// diagnosed from the message alone.
ErrorChain unexpected_reply(const protocol::ServerMessage& reply) {
    return ErrorChain(fmt::format("unexpected response: {}", protocol::debug(reply)));
}

}  // namespace

std::expected<HostPort, ErrorChain> parse_addr(std::string_view addr) {
    // Splitting at the last colon keeps a bracketed IPv6 host whole: "[::1]:7000" gives host
    // "[::1]" and port 7000. Such an address needs its port written out, because in a bare "[::1]"
    // the last colon lies inside the brackets and "1]" is no number.
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return HostPort{std::string(addr), license_core::config::DEFAULT_PORT};
    std::string_view digits = addr.substr(colon + 1);
    if (digits.empty()) return std::unexpected(ErrorChain("cannot parse integer from empty string"));
    // Only one sign is dropped: "+80" is port 80, "++80" fails on the second sign, and "+" alone
    // leaves nothing and fails just below.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(ErrorChain("invalid digit found in string"));
    std::uint32_t value = 0;
    bool too_large = false;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(ErrorChain("invalid digit found in string"));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The scan goes on after the range is exceeded so that a bad character takes precedence:
        // "70000" is too large, but "70000x" is an invalid digit. Before each multiplication the
        // value is at most 65536, so the product stays far below the 32-bit limit.
        if (value > 65535) {
            too_large = true;
            value = 65536;  // keeps scanning for invalid digits without overflowing
        }
    }
    if (too_large) return std::unexpected(ErrorChain("number too large to fit in target type"));
    // The value is at most 65535 here, so the cast loses nothing. The host may be empty, as in
    // ":7000"; resolve rejects that later.
    return HostPort{std::string(addr.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

// The arguments are taken by value because a coroutine may outlive the full expression that called
// it; the copies live in its frame across each suspension.
asio::awaitable<std::expected<protocol::ServerMessage, ErrorChain>> send_message(
    std::string addr, protocol::ClientMessage message, std::optional<license_core::tls::ClientTlsConfig> tls,
    Limits limits) {
    auto target = parse_addr(addr);
    if (!target) co_return std::unexpected(std::move(target.error()));

    auto socket = co_await connect(*target, limits.connect);
    if (!socket) co_return std::unexpected(std::move(socket.error()));

    if (!tls) {
        // Read after the connection is made, so with both an unreachable server and unreadable
        // settings the caller sees the connection error.
        auto embedded = license_core::tls::ClientTlsConfig::embedded();
        if (!embedded) co_return std::unexpected(ErrorChain(embedded.error().display()));
        tls = std::move(*embedded);
    }
    TlsStream stream(std::move(*socket), tls->context());
    // The settings keep the newest session of each server, under the address
    // dialled, so the next exchange with it can resume.
    const auto resume_key = fmt::format("{}:{}", target->host, target->port);
    // This has to come before the handshake, because a TLS client offers a session to resume in
    // its first handshake message.
    if (auto prepared = license_core::tls::prepare_client_stream(stream, resume_key); !prepared) {
        co_return std::unexpected(ErrorChain(prepared.error().display()));
    }
    asio::steady_timer timer(stream.get_executor());
    // One timer serves both remaining steps; each expires_after call starts a fresh limit, so time
    // saved in one step is not carried into the next.
    timer.expires_after(limits.handshake);
    auto handshake = co_await (stream.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable)) ||
                               timer.async_wait(as_tuple(use_awaitable)));
    if (handshake.index() == 1) {
        // The session is dropped after a timeout as well as after an error, so that the next
        // attempt does not offer one that may have played a part in the failure.
        license_core::tls::forget_client_session(stream.native_handle());
        co_return std::unexpected(timed_out("tls handshake", limits.handshake));
    }
    if (const auto [ec] = std::get<0>(handshake); ec) {
        license_core::tls::forget_client_session(stream.native_handle());
        co_return std::unexpected(ErrorChain(fsutil::os_error_text(ec)).context("tls handshake"));
    }

    auto payload = wire::encode_message(message);
    if (!payload) co_return std::unexpected(ErrorChain(payload.error().display()));
    // Restarts the timer for the request and reply; the handshake's remaining time is discarded.
    timer.expires_after(limits.reply);
    auto exchanged = co_await (exchange_frames(stream, *payload) || timer.async_wait(as_tuple(use_awaitable)));
    if (exchanged.index() == 1) co_return std::unexpected(timed_out("reply from license-server", limits.reply));
    auto& frame = std::get<0>(exchanged);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // The complete reply is already in `frame`, so how the closing goes has no effect on the
    // result.
    co_await license_core::tls::close_notify(stream);

    // An error sent by the server decodes like other replies and is returned as a value; telling
    // it apart is left to the callers.
    auto reply = wire::decode_server_message(*frame);
    if (!reply) co_return std::unexpected(ErrorChain(reply.error().display()));
    co_return std::move(*reply);
}

asio::awaitable<std::expected<CheckoutSession, ErrorChain>> checkout(
    std::string addr, std::string product_id, std::optional<license_core::tls::ClientTlsConfig> tls, Limits limits) {
    // Arguments are built as locals: g++ 12 mishandles class-type temporaries
    // inside a co_await expression (they can be destroyed twice).
    protocol::CheckoutRequest request;
    request.product_id = std::move(product_id);
    protocol::ClientMessage message = std::move(request);
    auto reply = co_await send_message(std::move(addr), std::move(message), std::move(tls), limits);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The error reply is tested first so that the server's own code and message reach the user
    // instead of the generic "unexpected response".
    if (const auto* e = std::get_if<protocol::ErrorResponse>(&*reply)) co_return std::unexpected(server_error(*e));
    const auto* granted = std::get_if<protocol::CheckoutResponse>(&*reply);
    if (granted == nullptr) co_return std::unexpected(unexpected_reply(*reply));
    co_return CheckoutSession{granted->session_token, granted->license_id, granted->session_expires_at,
                              granted->seats_in_use, granted->max_seats};
}

asio::awaitable<std::expected<void, ErrorChain>> release_session(
    std::string addr, CheckoutSession session, std::optional<license_core::tls::ClientTlsConfig> tls, Limits limits) {
    protocol::ClientMessage message = protocol::CheckinRequest{.session_token = std::move(session.session_token)};
    auto reply = co_await send_message(std::move(addr), std::move(message), std::move(tls), limits);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (const auto* e = std::get_if<protocol::ErrorResponse>(&*reply)) co_return std::unexpected(server_error(*e));
    co_return std::expected<void, ErrorChain>{};
}

asio::awaitable<std::expected<protocol::IpcStatus, ErrorChain>> check_product(
    std::string addr, std::string product_id, std::optional<license_core::tls::ClientTlsConfig> tls, Limits limits) {
    // One set of settings for both exchanges, so that the check-in resumes
    // the checkout's session. Unreadable settings are left to the checkout,
    // which reports them at its own step, after connecting.
    if (!tls) {
        if (auto embedded = license_core::tls::ClientTlsConfig::embedded()) tls = std::move(*embedded);
    }
    // `addr`, `product_id` and `tls` are copied here because they are needed again below; `tls` is
    // moved into the release, its last use.
    auto session = co_await checkout(addr, product_id, tls, limits);
    if (!session) co_return std::unexpected(std::move(session.error()));
    // The seat was shown to be available; a failed release only leaves it to expire.
    CheckoutSession held = *session;
    (void)co_await release_session(addr, std::move(held), std::move(tls), limits);
    // Failures have returned above, so `valid` is true and `error` empty in each record built
    // here. The seat counts and expiry are those of the checkout reply, taken before the release.
    co_return protocol::IpcStatus{
        .valid = true,
        .product_id = std::move(product_id),
        .license_id = session->license_id,
        .seats_in_use = session->seats_in_use,
        .max_seats = session->max_seats,
        .expires_at = session->session_expires_at,
        .error = std::nullopt,
    };
}

std::expected<void, ErrorChain> run_check(const std::string& product, const std::string& server, bool json) {
    asio::io_context io;
    // The outer optional tells "the coroutine never completed" apart from the result or error
    // inside it.
    std::optional<std::expected<protocol::IpcStatus, ErrorChain>> outcome;
    asio::co_spawn(io, check_product(server, product),
                   [&](std::exception_ptr error, std::expected<protocol::IpcStatus, ErrorChain> result) {
                       // When the coroutine throws, Asio passes a default-constructed result
                       // beside the exception. That would hold a value and read as success, so it
                       // is replaced with the error.
                       if (error) result = std::unexpected(ErrorChain::from_exception(error));
                       outcome = std::move(result);
                   });
    // Blocks until no work is left. The completion handler runs inside this call, so its reference
    // to `outcome` stays valid.
    io.run();
    if (!outcome) return std::unexpected(ErrorChain("check ended unexpectedly"));
    if (!*outcome) return std::unexpected(std::move(outcome->error()));
    if (json) {
        std::cout << protocol::to_json_pretty(**outcome) << '\n';
    } else {
        std::cout << fmt::format("License valid for {} via {}\n", product, server);
    }
    return {};
}

}  // namespace license_server::client
