// A one-shot stop request shared by the server's long-running tasks: the
// accept loops, the licence expiry watch and the memory trimmer wait on it.
// request() is safe from any thread; the waits run on the signal's strand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace license_server::seat {

// A one-shot stop request for the accept loop, safe to trigger from any thread
// (a signal handler's completion, a test). Waiting after the request completes
// at once.
class StopSignal {
public:
    explicit StopSignal(asio::strand<asio::io_context::executor_type> strand);
    void request();
    asio::awaitable<void> wait();
    asio::strand<asio::io_context::executor_type> strand() const { return strand_; }

private:
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;  // used on strand_ only
};

}  // namespace license_server::seat
