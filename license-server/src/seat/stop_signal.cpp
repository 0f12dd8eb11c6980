#include "seat/stop_signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace license_server::seat {

StopSignal::StopSignal(asio::strand<asio::io_context::executor_type> strand)
    : strand_(std::move(strand)), timer_(strand_, asio::steady_timer::time_point::max()) {}

void StopSignal::request() {
    // An expiry in the past completes the current wait and every later one.
    asio::post(strand_, [this] { timer_.expires_at(asio::steady_timer::time_point::min()); });
}

asio::awaitable<void> StopSignal::wait() {
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace license_server::seat
