// The engine behind the C interface: a client (Core) with its settings, TLS
// context and one I/O thread that runs a heartbeat coroutine per held seat,
// and the seats themselves. Blocking calls (checkout, check-in) run on the
// caller's thread with an io_context of their own, sharing the TLS settings
// (whose session cache has its own lock), so they work from any thread, the
// library's own included.
//
// Locks: Core::mu_ guards the list of held seats, Seat::mu guards one seat's
// data; neither is held across a suspension point or a callback, and a seat's
// lock is never taken while the core's is held. Core::callback_mu_ (recursive,
// so that a callback may call back in) is held while the state callback runs.
#pragma once

#include "license_client.h"
#include "settings.hpp"

#include "client.hpp"
#include "license_core/protocol.hpp"
#include "license_core/tls.hpp"

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace license_client {

struct Failure {
    lc_code code = LC_ERR_INTERNAL;
    std::string message;
    // A checkout that asked to wait in line and was queued (LC_ERR_NO_SEATS):
    // the seconds after which the server wants it asked again.
    std::optional<std::uint32_t> retry_after{};
};

class Core;

// What a seat knows; guarded by Seat::mu.
struct SeatData {
    std::string product;
    std::string token;
    std::string license_id;
    std::uint32_t seats_in_use = 0;
    std::uint32_t max_seats = 0;
    std::int64_t expires_at = 0;
    std::int64_t server_time = 0;
    std::optional<std::string> oauth_json;
    lc_state state = LC_HELD;
    std::size_t home = 0;  // the server that last answered for this session
    std::chrono::steady_clock::time_point last_good;
    // The session is known to be gone (or may no longer count): the next
    // attempt is a checkout, not a heartbeat.
    bool need_checkout = false;
    // Checked in, or being checked in: the heartbeat loop ends, no callback runs.
    bool released = false;
};

struct Seat {
    std::weak_ptr<Core> core;
    std::mutex mu;
    SeatData data;
    // The application's handle, for callbacks; null once released. Guarded by
    // the core's callback lock.
    lc_seat* handle = nullptr;
};

// Waiters for a limited number of exchanges in flight on the library's
// thread, so that a thousand seats due at once do not open a thousand
// connections. Used on that thread only.
class Gate {
public:
    explicit Gate(std::size_t slots) : free_(slots) {}
    asio::awaitable<void> acquire();
    void release();
    void clear() { waiters_.clear(); }

private:
    std::size_t free_;
    std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Exchanges in flight at once on the library's thread (the server admits 64
// connections per peer address by default).
inline constexpr std::size_t MAX_EXCHANGES_IN_FLIGHT = 16;

struct Granted {
    std::size_t server = 0;
    license_core::protocol::CheckoutResponse reply;
};

// Check-in of `token`, trying the servers in `order`.
asio::awaitable<std::expected<void, Failure>> co_checkin_impl(const std::vector<std::string>& servers,
                                                             std::vector<std::size_t> order, std::string token,
                                                             license_core::tls::ClientTlsConfig tls_config,
                                                             license_server::client::Limits limits);

class Core : public std::enable_shared_from_this<Core> {
public:
    static std::expected<std::shared_ptr<Core>, Failure> create(Settings settings);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // On the caller's thread. The seat is heartbeated once attached. With
    // `queue`, asks to wait in line when no seat is free.
    std::expected<std::shared_ptr<Seat>, Failure> checkout(const std::string& product, bool queue = false);
    // Gives the seat its application handle (for callbacks) and starts its heartbeats.
    void attach(const std::shared_ptr<Seat>& seat, lc_seat* handle);
    // Checks the seat in when it is held; no callback for it runs afterwards.
    std::expected<void, Failure> release(Seat& seat);
    void set_callback(lc_state_callback callback, void* user_data);
    // Checks in every seat still held and stops the library's thread.
    void close();

    [[nodiscard]] const Settings& settings() const { return settings_; }
    // The library thread's id as the kernel knows it (for measurements); 0 before it runs.
    [[nodiscard]] long thread_tid() const { return tid_.load(); }

private:
    explicit Core(Settings settings, license_core::tls::ClientTlsConfig tls);

    bool on_library_thread() const { return std::this_thread::get_id() == thread_id_; }

    // Exchanges, each trying the servers in turn.
    asio::awaitable<std::expected<Granted, Failure>> co_checkout(std::string product, bool queue = false);
    asio::awaitable<void> co_checkin(std::string token, std::size_t first);
    asio::awaitable<void> seat_loop(std::shared_ptr<Seat> seat);
    // One heartbeat round of the seat; true while the loop goes on.
    asio::awaitable<std::chrono::milliseconds> heartbeat_step(const std::shared_ptr<Seat>& seat, bool& done);
    asio::awaitable<std::chrono::milliseconds> reacquire(const std::shared_ptr<Seat>& seat, Failure why, bool& done);

    // Moves the seat to `state` and tells the callback (library thread only).
    void change_state(const std::shared_ptr<Seat>& seat, lc_state state, const Failure* why);
    void start_loop(const std::shared_ptr<Seat>& seat);
    std::vector<std::size_t> order_from(std::size_t first) const;
    std::chrono::milliseconds retry_delay() const;

    Settings settings_;
    std::vector<std::string> servers_;
    license_core::tls::ClientTlsConfig tls_;
    std::atomic<std::size_t> preferred_{0};  // the server that answered last

    std::mutex mu_;
    std::vector<std::shared_ptr<Seat>> seats_;  // held, not released; guarded by mu_
    bool closed_ = false;                       // guarded by mu_

    std::recursive_mutex callback_mu_;
    lc_state_callback callback_ = nullptr;  // guarded by callback_mu_
    void* callback_user_ = nullptr;

    // Declared last but one: destroyed after the members the coroutines use.
    std::unique_ptr<asio::io_context> io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    Gate gate_{MAX_EXCHANGES_IN_FLIGHT};
    std::thread thread_;
    std::thread::id thread_id_;
    // Set by close() when called on the library's thread: the thread drops it
    // as it ends, which may free the client.
    std::shared_ptr<Core> self_keep_;
    std::atomic<long> tid_{0};
};

}  // namespace license_client

struct lc_client {
    std::shared_ptr<license_client::Core> core;
};

struct lc_seat {
    std::shared_ptr<license_client::Seat> seat;
};
