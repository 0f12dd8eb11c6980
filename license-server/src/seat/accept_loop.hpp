// The accept loop both listeners run, the seat port (seat/server.hpp) and the
// metrics port (seat/metrics_http.hpp): accept until the stop request, put
// each connection on a strand of its own and hand it to the listener's own
// admission. Only how accept's own errors are logged differs between them.
#pragma once

#include "license_core/log.hpp"
#include "seat/stop_signal.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <functional>
#include <string_view>

namespace license_server::seat {

// How a listener logs the failures of accept itself. The texts and the target
// must outlive the loop (string literals or namespace constants).
struct AcceptErrors {
    std::string_view target;
    // At WARN for an error a peer caused (it went away before or just after
    // it was accepted); empty: not logged.
    std::string_view peer_gone;
    // For any other error (out of descriptors and the like), after which the
    // loop pauses briefly rather than spin.
    license_core::log::Level failed_level = license_core::log::Level::Error;
    std::string_view failed;
};

// Receives each accepted connection with its peer's address. Runs on the
// loop's strand: it decides at once and spawns whatever serves the socket.
using Admit = std::function<void(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer)>;

// Accepts on `acceptor` until `stop` is requested. Must run on
// `stop.strand()`; the accepted sockets run on strands of their own.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, StopSignal& stop, AcceptErrors errors,
                                  Admit admit);

}  // namespace license_server::seat
