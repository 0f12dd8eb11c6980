/*
 * Runs a coroutine that races each accept against the stop request and passes good sockets to the
 * caller's admit function. Errors fall into two kinds: those of a departed peer, after which it
 * accepts again at once, and the rest, which are logged and followed by a pause.
 */
#include "seat/accept_loop.hpp"

#include "license_core/fsutil.hpp"
#include "seat/sniff.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace license_server::seat {

namespace {

namespace log = license_core::log;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using log::field;
using namespace asio::experimental::awaitable_operators;

// After an accept error not caused by a peer.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

}  // namespace

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, StopSignal& stop, AcceptErrors errors,
                                  Admit admit) {
    // The cast is unchecked: the stop strand must have been made from an io_context.
    auto& io = static_cast<asio::io_context&>(stop.strand().context());
    asio::steady_timer pause(stop.strand());
    auto peer_gone = [&](const std::error_code& ec) {
        if (!errors.peer_gone.empty()) {
            log::warn(errors.target, errors.peer_gone, {field("error", license_core::fsutil::os_error_text(ec))});
        }
    };
    for (;;) {
        // Whichever side finishes first cancels the other; index 1 is the stop request.
        auto event = co_await (acceptor.async_accept(asio::make_strand(io), as_tuple(use_awaitable)) || stop.wait());
        if (event.index() == 1) co_return;
        auto [ec, socket] = std::move(std::get<0>(event));
        if (ec) {
            if (is_transient_socket_error(ec) || ec == asio::error::connection_aborted) {
                peer_gone(ec);
            } else {
                log::emit(errors.failed_level, errors.target, errors.failed,
                          {field("error", license_core::fsutil::os_error_text(ec))});
                // When descriptors run out the next accept would probably fail at once too. The
                // stop request is not watched during this pause, so it may be acted on up to 100
                // ms late.
                pause.expires_after(ACCEPT_RETRY_PAUSE);
                co_await pause.async_wait(as_tuple(use_awaitable));
            }
            continue;
        }
        std::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) {
            // Reset between accept and this call: nothing to serve.
            peer_gone(peer_ec);
            continue;
        }
        // Called inline: the next accept does not start until admit returns.
        admit(std::move(socket), peer);
    }
}

}  // namespace license_server::seat
