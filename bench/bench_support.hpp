// Helpers shared by the load programs in bench/: their option lines, the
// process's resident memory and a TLS connection to the in-process server
// from a chosen loopback address.
#pragma once

#include "license_core/tls.hpp"

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace bench {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// "--name value" pairs as numbers; a value that is not a number reads as 0.
inline std::map<std::string, double> numeric_flags(int argc, char** argv) {
    std::map<std::string, double> out;
    for (int i = 1; i + 1 < argc; i += 2) out[argv[i]] = std::strtod(argv[i + 1], nullptr);
    return out;
}

// VmRSS of this process in KiB; -1 when it cannot be read.
inline long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// A TCP connection to 127.0.0.1:port from `source` (an address of 127/8, so
// that load from several sources meets the per-peer share as several peers).
inline asio::awaitable<std::unique_ptr<TlsStream>> connect_tcp(std::uint16_t port,
                                                               const license_core::tls::ClientTlsConfig& tls,
                                                               std::uint32_t source = 0x7f000001u) {
    using asio::experimental::as_tuple;
    auto stream = std::make_unique<TlsStream>(co_await asio::this_coro::executor, tls.context());
    auto& socket = stream->next_layer();
    asio::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket.bind(asio::ip::tcp::endpoint(asio::ip::address_v4(source), 0), ec);
    if (ec) co_return nullptr;
    const asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    if (auto [err] = co_await socket.async_connect(server, as_tuple(asio::use_awaitable)); err) co_return nullptr;
    if (!license_core::tls::prepare_client_stream(*stream)) co_return nullptr;
    co_return stream;
}

// As connect_tcp, and the TLS handshake done.
inline asio::awaitable<std::unique_ptr<TlsStream>> connect_tls(std::uint16_t port,
                                                               const license_core::tls::ClientTlsConfig& tls,
                                                               std::uint32_t source = 0x7f000001u) {
    using asio::experimental::as_tuple;
    auto stream = co_await connect_tcp(port, tls, source);
    if (!stream) co_return nullptr;
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable));
    if (ec) co_return nullptr;
    co_return stream;
}

// Reads until the server ends the connection (or any error).
inline asio::awaitable<void> read_until_closed(TlsStream& stream) {
    using asio::experimental::as_tuple;
    std::array<char, 4096> buf;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace bench
