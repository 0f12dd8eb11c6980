// Runs a coroutine to completion from a test's own thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace test_support {

// Runs `task` on `io` until `io` has no more work, and returns its value; an
// exception that escaped the task is thrown again here. `io` is restarted
// first, so a test may call this any number of times on one context.
template <typename T>
T run_sync(asio::io_context& io, asio::awaitable<T> task) {
    io.restart();
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

// The same on a private io_context.
template <typename T>
T run_sync(asio::awaitable<T> task) {
    asio::io_context io;
    return run_sync(io, std::move(task));
}

// A loopback port that was free a moment ago (the probe's listener is closed
// before this returns, so another process may take it first).
inline std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

}  // namespace test_support
