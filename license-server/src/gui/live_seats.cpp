/*
 * Keeps a seat count fresh from a worker thread that runs one endless coroutine: fetch the status,
 * sum it per licence id, publish the result, sleep, repeat. The coroutine and the reader meet only
 * in the latest report and its round counter, both behind one mutex. A failed fetch replaces the
 * report with nothing, so an old count does not outlive the server's answers.
 */
#include "gui/live_seats.hpp"

#include "seat/task.hpp"
#include "seat_admin.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace license_server::gui {

SeatsInUse seats_in_use(const license_core::protocol::StatusResponse& status) {
    SeatsInUse seats;
    for (const auto& licence : status.licenses) seats[licence.license_id] += licence.seats_in_use;
    return seats;
}

LiveSeats::LiveSeats(std::string addr, std::chrono::milliseconds interval, client::Limits limits) {
    // Captures nothing on purpose: the lambda object is gone once the constructor returns, while
    // its parameters live on in the coroutine's own frame.
    auto poll = [](LiveSeats* self, std::string addr, std::chrono::milliseconds interval,
                   client::Limits limits) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            // The admin pair is read for each request, so one made while the
            // window is open is used from the next round on.
            std::string target = addr;
            std::optional<license_core::tls::ClientTlsConfig> admin_pair;  // read by fetch_status
            auto status = co_await admin::fetch_status(std::move(target), std::move(admin_pair), limits);
            // A failed request counts as a round too.
            self->publish(status ? std::optional<SeatsInUse>(seats_in_use(*status)) : std::nullopt);
            timer.expires_after(interval);
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
    };
    asio::co_spawn(io_, poll(this, std::move(addr), interval, limits),
                   seat::log_escaped_exception("license_server::gui", "live seats poll failed"));
    // Started after the coroutine is queued, since run() returns at once when it has no work.
    worker_ = std::thread([this] { io_.run(); });
}

LiveSeats::~LiveSeats() {
    // run() returns without waiting for the timer or a request. Joining here, before any member is
    // destroyed, keeps publish() from touching a dead mutex.
    io_.stop();
    worker_.join();
}

std::optional<SeatsInUse> LiveSeats::latest() const {
    std::lock_guard lock(mu_);
    return latest_;
}

std::uint64_t LiveSeats::rounds() const {
    std::lock_guard lock(mu_);
    return rounds_;
}

void LiveSeats::publish(std::optional<SeatsInUse> seats) {
    std::lock_guard lock(mu_);
    latest_ = std::move(seats);
    ++rounds_;
}

}  // namespace license_server::gui
