// Helpers shared by the load programs in bench/: their option lines, the
// resident memory and CPU time of a process (this one or another), and a TLS
// connection to the in-process server from a chosen loopback address.
#pragma once

#include "license_core/tls.hpp"

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// "--name value" pairs as numbers; a value that is not a number reads as 0.
inline std::map<std::string, double> numeric_flags(int argc, char** argv) {
    std::map<std::string, double> out;
    for (int i = 1; i + 1 < argc; i += 2) out[argv[i]] = std::strtod(argv[i + 1], nullptr);
    return out;
}

// "--name value" pairs as they stand.
inline std::map<std::string, std::string> string_flags(int argc, char** argv) {
    std::map<std::string, std::string> out;
    for (int i = 1; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
    return out;
}

// VmRSS of a process (`pid` "self": this one) in KiB; -1 when it cannot be read.
inline long resident_kib(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The process and its children (one level: a master and its workers).
inline std::vector<std::string> process_family(const std::string& pid) {
    std::vector<std::string> out{pid};
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        std::string child;
        while (children >> child) out.push_back(child);
    }
    return out;
}

// User plus system CPU time of every thread of a process, in seconds; -1 when
// it cannot be read. Resolution: one clock tick (usually 10 ms).
inline double cpu_seconds(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sums over process_family(pid).
inline double family_cpu_seconds(const std::string& pid) {
    double sum = 0;
    for (const auto& p : process_family(pid)) sum += std::max(0.0, cpu_seconds(p));
    return sum;
}
inline long family_resident_kib(const std::string& pid) {
    long sum = 0;
    for (const auto& p : process_family(pid)) sum += std::max(0L, resident_kib(p));
    return sum;
}

// A TCP connection to `server` from `source` (an address of 127/8, so that
// load from several sources meets the per-peer share as several peers).
inline asio::awaitable<std::unique_ptr<TlsStream>> connect_tcp(asio::ip::tcp::endpoint server,
                                                               const license_core::tls::ClientTlsConfig& tls,
                                                               std::uint32_t source = 0x7f000001u) {
    using asio::experimental::as_tuple;
    auto stream = std::make_unique<TlsStream>(co_await asio::this_coro::executor, tls.context());
    auto& socket = stream->next_layer();
    asio::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket.bind(asio::ip::tcp::endpoint(asio::ip::address_v4(source), 0), ec);
    if (ec) co_return nullptr;
    if (auto [err] = co_await socket.async_connect(server, as_tuple(asio::use_awaitable)); err) co_return nullptr;
    if (!license_core::tls::prepare_client_stream(*stream)) co_return nullptr;
    co_return stream;
}

// As above, to 127.0.0.1:port.
inline asio::awaitable<std::unique_ptr<TlsStream>> connect_tcp(std::uint16_t port,
                                                               const license_core::tls::ClientTlsConfig& tls,
                                                               std::uint32_t source = 0x7f000001u) {
    const asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    co_return co_await connect_tcp(server, tls, source);
}

// As connect_tcp, and the TLS handshake done.
inline asio::awaitable<std::unique_ptr<TlsStream>> connect_tls(asio::ip::tcp::endpoint server,
                                                               const license_core::tls::ClientTlsConfig& tls,
                                                               std::uint32_t source = 0x7f000001u) {
    using asio::experimental::as_tuple;
    auto stream = co_await connect_tcp(server, tls, source);
    if (!stream) co_return nullptr;
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable));
    if (ec) co_return nullptr;
    co_return stream;
}

inline asio::awaitable<std::unique_ptr<TlsStream>> connect_tls(std::uint16_t port,
                                                               const license_core::tls::ClientTlsConfig& tls,
                                                               std::uint32_t source = 0x7f000001u) {
    const asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    co_return co_await connect_tls(server, tls, source);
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
