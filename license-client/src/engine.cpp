/*
 * Keeps licence seats alive against a list of servers: it checks a seat out, renews its session by
 * heartbeat, checks out again once the old session can no longer count, and checks the seat in at
 * the end. checkout() does the first exchange, then attach() must be called to start seat_loop(),
 * where heartbeat_step() returns the wait before the next round or sets `done`. Exchanges walk the
 * servers in the order given by order_from() and gather the reasons of those that failed. The
 * seat's `released` flag is how release() and close() tell the loop to end, so it is tested again
 * after network waits.
 */
#include "engine.hpp"

#include "license_core/fsutil.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace license_client {

namespace {

namespace protocol = license_core::protocol;
namespace client = license_server::client;
namespace error_code = license_core::protocol::error_code;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Builds one line out of the failures of a round, such as "a: timed out; b: refused", so that the
// final error names each server that was tried.
void note(std::string& failures, const std::string& server, const std::string& what) {
    if (!failures.empty()) failures += "; ";
    failures += server;
    failures += ": ";
    failures += what;
}

// Gives nullopt both when there is no configuration and when it cannot be written as JSON, so a
// bad configuration does not fail the checkout or heartbeat that carried it.
std::optional<std::string> oauth_json(const std::optional<protocol::OAuthConfigFile>& config) {
    if (!config) return std::nullopt;
    try {
        return license_core::oauth_config::to_json_value(*config).dump();
    } catch (const std::exception&) {
        return std::nullopt;  // not valid UTF-8: the reader let it through, the writer refuses it
    }
}

// Runs a coroutine to completion on an io_context of the calling thread.
template <typename T>
std::expected<T, Failure> run_here(asio::awaitable<std::expected<T, Failure>> task) {
    // A private io_context lets this block the caller until the task ends without depending on the
    // client's own thread, which may be the very thread that is calling.
    asio::io_context io;
    // Stays empty unless the completion handler runs, which is how the check after run() tells a
    // finished task from an abandoned one.
    std::optional<std::expected<T, Failure>> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, std::expected<T, Failure> value) {
        // An exception that escaped the coroutine becomes a Failure here, so callers have a single
        // error path to handle.
        if (e) {
            out = std::unexpected(Failure{LC_ERR_INTERNAL, license_core::ErrorChain::from_exception(e).render()});
        } else {
            out = std::move(value);
        }
    });
    io.run();
    if (!out) return std::unexpected(Failure{LC_ERR_INTERNAL, "operation did not complete"});
    return std::move(*out);
}

// Writes the result of a new checkout over the seat's old session. It takes no lock: reacquire()
// calls it with Seat::mu held, and checkout() before the seat is shared. The product and the state
// are left to the caller.
void fill(SeatData& d, std::size_t server, const protocol::CheckoutResponse& reply) {
    d.token = reply.session_token;
    d.license_id = reply.license_id;
    d.seats_in_use = reply.seats_in_use;
    d.max_seats = reply.max_seats;
    d.expires_at = reply.session_expires_at;
    d.server_time = reply.server_time;
    d.oauth_json = oauth_json(reply.oauth_config);
    d.home = server;
    d.last_good = Clock::now();
    // Ends the checkout-only mode set by reacquire(): the next round sends a heartbeat with the
    // new token.
    d.need_checkout = false;
}

}  // namespace

// ---- Gate ---------------------------------------------------------------------

asio::awaitable<void> Gate::acquire() {
    if (free_ > 0) {
        --free_;
        co_return;
    }
    // The timer never expires by itself; it serves as an event that release() fires by cancelling
    // it. The cancellation arrives as an error code, which as_tuple turns into a plain value
    // instead of an exception.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    waiters_.push_back(timer);
    // Woken by release(), which hands its slot over.
    co_await timer->async_wait(as_tuple(use_awaitable));
}

void Gate::release() {
    // The count goes up only when nobody waits. Otherwise the slot passes straight to the oldest
    // waiter: with 16 slots taken and a 17th caller waiting, a release leaves free_ at 0 and wakes
    // that caller, which must not decrement it again.
    if (waiters_.empty()) {
        ++free_;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->cancel();
}

// ---- Core ---------------------------------------------------------------------

Core::Core(Settings settings, license_core::tls::ClientTlsConfig tls)
    : settings_(std::move(settings)),
      servers_(effective_servers(settings_)),
      tls_(std::move(tls)),
      io_(std::make_unique<asio::io_context>(1)) {
    // Without this guard run() would return at once, as there is no work before the first seat is
    // attached.
    work_.emplace(io_->get_executor());
}

// Reads the TLS files, builds the context and only then starts the thread, so a bad path or
// certificate is reported before there is any thread to stop.
std::expected<std::shared_ptr<Core>, Failure> Core::create(Settings settings) {
    license_core::tls::install_crypto_provider();
    std::string pem[3];
    // The order matters: it is the argument order of from_pem() below.
    const std::filesystem::path* paths[3] = {&settings.ca, &settings.cert, &settings.key};
    for (int i = 0; i < 3; ++i) {
        auto text = license_core::fsutil::read_file(*paths[i]);
        if (!text) return std::unexpected(Failure{LC_ERR_TLS, fmt::format("{}: {}", paths[i]->string(), text.error())});
        pem[i] = std::move(*text);
    }
    auto tls = license_core::tls::ClientTlsConfig::from_pem(pem[0], pem[1], pem[2]);
    if (!tls) return std::unexpected(Failure{LC_ERR_TLS, tls.error().display()});

    // Plain new, because the constructor is private and make_shared could not reach it.
    std::shared_ptr<Core> core(new Core(std::move(settings), std::move(*tls)));
    // The library's thread takes no signals: they are the application's.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the signal mask of its creator, so everything is blocked just for the
    // creation and the caller's mask is put back on both the success and the failure path.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        // The thread gets a raw pointer on purpose: a shared_ptr here would keep the client alive
        // as long as its thread runs, and the thread runs until the client is closed or destroyed.
        core->thread_ = std::thread([c = core.get()] {
            c->tid_ = static_cast<long>(::syscall(SYS_gettid));
            c->io_->run();
            // Closed from a callback on this thread: the client ends here.
            std::shared_ptr<Core> last = std::move(c->self_keep_);
        });
    } catch (const std::system_error& e) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return std::unexpected(Failure{LC_ERR_INTERNAL, fmt::format("cannot start the client thread: {}", e.what())});
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Set before the client is handed out, hence before any seat can have a callback that calls
    // close() and compares against it.
    core->thread_id_ = core->thread_.get_id();
    return core;
}

// The order counts: the thread must have ended before the gate and the io_context are touched, and
// the gate must drop its timers before the io_context they belong to goes away. After a close() on
// the library's thread, thread_ is detached and the join is skipped.
Core::~Core() {
    work_.reset();
    io_->stop();
    if (thread_.joinable()) thread_.join();
    gate_.clear();
    io_.reset();  // destroys the coroutines still waiting, while the members they use live
}

// Cyclic order that visits each server once: with three servers and first = 2 it gives 2, 0, 1. An
// empty list gives an empty order.
std::vector<std::size_t> Core::order_from(std::size_t first) const {
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < servers_.size(); ++k) order.push_back((first + k) % servers_.size());
    return order;
}

// Retries come at least as often as heartbeats: a heartbeat of 60 s gives 5 s, one of 2 s gives 2
// s.
std::chrono::milliseconds Core::retry_delay() const { return std::min<std::chrono::milliseconds>(settings_.heartbeat, 5s); }

// Asks the servers in turn until one gives a verdict. A grant, or a refusal about seats, licence
// or permission, ends the search; a failed exchange or another error moves on to the next server.
asio::awaitable<std::expected<Granted, Failure>> Core::co_checkout(std::string product, bool queue) {
    std::string failures;
    for (const auto i : order_from(preferred_.load())) {
        // Arguments as locals: g++ 12 mishandles class-type temporaries in a co_await expression.
        std::string addr = servers_[i];
        protocol::CheckoutRequest request;
        request.product_id = product;
        if (queue) request.queue = true;
        protocol::ClientMessage message = std::move(request);
        std::optional<license_core::tls::ClientTlsConfig> tls = tls_;
        auto reply = co_await client::send_message(std::move(addr), std::move(message), std::move(tls), settings_.limits);
        if (!reply) {
            note(failures, servers_[i], reply.error().render());
            continue;
        }
        if (auto* granted = std::get_if<protocol::CheckoutResponse>(&*reply)) {
            // Later checkouts start at the server that gave this answer, which saves trying dead
            // ones first. The refusals below set it too.
            preferred_ = i;
            co_return Granted{i, std::move(*granted)};
        }
        if (const auto* e = std::get_if<protocol::ErrorResponse>(&*reply)) {
            // A full server is a final answer and not a failure, so the remaining servers are not
            // asked.
            if (e->code == error_code::NO_SEATS) {
                preferred_ = i;
                co_return std::unexpected(Failure{LC_ERR_NO_SEATS, fmt::format("no seat free for product {}", product)});
            }
            if (e->code == error_code::QUEUED) {
                // A place in this server's line: the next ask goes to it.
                preferred_ = i;
                co_return std::unexpected(Failure{
                    LC_ERR_NO_SEATS, fmt::format("no seat free for product {}: waiting in line, {}", product, e->message),
                    e->retry_after.value_or(1)});
            }
            if (e->code == error_code::INVALID_LICENSE) {
                preferred_ = i;
                co_return std::unexpected(Failure{
                    LC_ERR_INVALID_LICENSE, fmt::format("no valid license for product {}: {}", product, e->message)});
            }
            if (e->code == error_code::NOT_PERMITTED) {
                preferred_ = i;
                co_return std::unexpected(
                    Failure{LC_ERR_NOT_PERMITTED, fmt::format("not permitted to use product {}: {}", product, e->message)});
            }
            // "unavailable" (the replica's shared store is down), or a refusal
            // this library does not know: another server may do better.
            note(failures, servers_[i], fmt::format("{}: {}", e->code, e->message));
            continue;
        }
        note(failures, servers_[i], "unexpected response: " + protocol::debug(*reply));
    }
    // Reached when no server gave a verdict, including when some did reply but with an error that
    // was passed over. reacquire() treats this code as the one worth retrying.
    co_return std::unexpected(Failure{LC_ERR_UNREACHABLE, "no server answered: " + failures});
}

// Stops at the first server that confirms the check-in; any other reply counts as a failure and
// the next one is tried. `servers` is held by reference across suspension points, so the caller
// must keep it alive until the coroutine ends.
asio::awaitable<std::expected<void, Failure>> co_checkin_impl(const std::vector<std::string>& servers,
                                                             std::vector<std::size_t> order, std::string token,
                                                             license_core::tls::ClientTlsConfig tls_config,
                                                             license_server::client::Limits limits) {
    std::string failures;
    for (const auto i : order) {
        std::string addr = servers[i];
        // The token is copied for each attempt, since the message is moved away and the next
        // server needs the token again.
        protocol::ClientMessage message = protocol::CheckinRequest{.session_token = token};
        std::optional<license_core::tls::ClientTlsConfig> tls = tls_config;
        auto reply = co_await client::send_message(std::move(addr), std::move(message), std::move(tls), limits);
        if (!reply) {
            note(failures, servers[i], reply.error().render());
            continue;
        }
        if (std::holds_alternative<protocol::CheckinResponse>(*reply)) co_return std::expected<void, Failure>{};
        note(failures, servers[i], "unexpected response: " + protocol::debug(*reply));
    }
    co_return std::unexpected(Failure{LC_ERR_UNREACHABLE, "check-in: no server answered: " + failures});
}

// Best effort, for the heartbeat loop: the result is dropped, as the loop has nobody to report it
// to.
asio::awaitable<void> Core::co_checkin(std::string token, std::size_t first) {
    // Arguments as locals (see co_checkout).
    auto order = order_from(first);
    auto tls = tls_;
    (void)co_await co_checkin_impl(servers_, std::move(order), std::move(token), std::move(tls), settings_.limits);
}

void Core::change_state(const std::shared_ptr<Seat>& seat, lc_state state, const Failure* why) {
    {
        std::lock_guard lock(seat->mu);
        // A repeated state is not reported again, so a long outage gives one LC_RECONNECTING
        // callback however many rounds fail. A released seat keeps its state.
        if (seat->data.released || seat->data.state == state) return;
        seat->data.state = state;
    }
    std::lock_guard callback_lock(callback_mu_);
    // The handle is tested under the callback lock, because release() may have cleared it after
    // the seat's own lock was dropped above.
    if (callback_ == nullptr || seat->handle == nullptr) return;
    // Lives on this stack frame, so the pointer passed to the callback is good only until the
    // callback returns.
    lc_error reason{};
    if (why != nullptr) {
        reason.code = why->code;
        // Cuts a long message to the size of the fixed array, keeping one byte for the terminator.
        const auto n = std::min(why->message.size(), sizeof reason.message - 1);
        std::copy_n(why->message.data(), n, reason.message);
        reason.message[n] = '\0';
    }
    callback_(seat->handle, state, why != nullptr ? &reason : nullptr, callback_user_);
}

// Replaces a session that no longer counts with a new checkout. It returns the wait before the
// next round, or sets `done` when the seat was released or lost for good. Callers must first make
// sure the old session is gone or stale, or one seat could count twice.
asio::awaitable<std::chrono::milliseconds> Core::reacquire(const std::shared_ptr<Seat>& seat, Failure why, bool& done) {
    std::string product;
    {
        std::lock_guard lock(seat->mu);
        if (seat->data.released) {
            done = true;
            co_return 0ms;
        }
        // Set before the exchange, so that if no server can be reached the next round goes
        // straight to a checkout and does not heartbeat the dead token.
        seat->data.need_checkout = true;
        product = seat->data.product;
    }
    change_state(seat, LC_RECONNECTING, &why);
    // Does not ask to wait in line, so a full server refuses outright and the seat ends up lost
    // below.
    auto granted = co_await co_checkout(product);
    bool released = false;
    {
        // The released test and the store of the new token share one lock. Either release() sees
        // the new token and checks it in, or this code sees the flag and gives the new seat back
        // itself.
        std::lock_guard lock(seat->mu);
        released = seat->data.released;
        if (!released && granted) fill(seat->data, granted->server, granted->reply);
    }
    if (released) {
        // Released while the checkout was under way: the new seat goes back.
        if (granted) {
            std::string token = granted->reply.session_token;
            co_await co_checkin(std::move(token), granted->server);
        }
        done = true;
        co_return 0ms;
    }
    if (granted) {
        // Called after the lock is dropped, since change_state() takes the same non-recursive
        // mutex.
        change_state(seat, LC_HELD, nullptr);
        co_return settings_.heartbeat;
    }
    // Only an unreachable service is worth another try. Any other refusal, such as no free seat or
    // an invalid license, makes the seat LC_LOST and ends its loop.
    if (granted.error().code == LC_ERR_UNREACHABLE) {
        change_state(seat, LC_RECONNECTING, &granted.error());
        co_return retry_delay();
    }
    change_state(seat, LC_LOST, &granted.error());
    done = true;
    co_return 0ms;
}

// Runs one round for the seat: a heartbeat to its home server first, then to the others, or a
// checkout when the session is already known to be gone. It works on a copy of the seat's data so
// that no lock is held while it waits for the network.
asio::awaitable<std::chrono::milliseconds> Core::heartbeat_step(const std::shared_ptr<Seat>& seat, bool& done) {
    std::string token, product;
    std::size_t home = 0;
    Clock::time_point last_good;
    bool need_checkout = false;
    {
        std::lock_guard lock(seat->mu);
        if (seat->data.released) {
            done = true;
            co_return 0ms;
        }
        token = seat->data.token;
        product = seat->data.product;
        home = seat->data.home;
        last_good = seat->data.last_good;
        need_checkout = seat->data.need_checkout;
    }
    if (need_checkout) {
        // This text does not reach the application: need_checkout is set only on the way to
        // LC_RECONNECTING, so change_state() finds the state unchanged and returns early.
        Failure why{LC_ERR_UNREACHABLE, "checking out again"};
        co_return co_await reacquire(seat, std::move(why), done);
    }

    std::string failures;
    for (const auto i : order_from(home)) {
        std::string addr = servers_[i];
        protocol::HeartbeatRequest request{.session_token = token, .product_id = product};
        protocol::ClientMessage message = std::move(request);
        std::optional<license_core::tls::ClientTlsConfig> tls = tls_;
        auto reply = co_await client::send_message(std::move(addr), std::move(message), std::move(tls), settings_.limits);
        if (!reply) {
            note(failures, servers_[i], reply.error().render());
            continue;
        }
        if (const auto* kept = std::get_if<protocol::HeartbeatResponse>(&*reply)) {
            preferred_ = i;
            {
                std::lock_guard lock(seat->mu);
                // The seat was given up while the heartbeat was under way, so the reply is dropped
                // and no state change is reported.
                if (seat->data.released) {
                    done = true;
                    co_return 0ms;
                }
                auto& d = seat->data;
                d.seats_in_use = kept->seats_in_use;
                d.expires_at = kept->session_expires_at;
                d.server_time = kept->server_time;
                d.oauth_json = oauth_json(kept->oauth_config);
                // The server that renewed the session becomes its home: the next round starts
                // there, and its word alone is enough to declare the session gone.
                d.home = i;
                d.last_good = Clock::now();
            }
            change_state(seat, LC_HELD, nullptr);
            co_return settings_.heartbeat;
        }
        if (const auto* e = std::get_if<protocol::ErrorResponse>(&*reply)) {
            if (e->code == error_code::UNKNOWN_SESSION) {
                // The server that holds the session says it is gone (restart,
                // release, reclaim), or it can count nowhere any more: only now
                // may a new checkout be made. Another server's word is not
                // enough while the session may still count where it lives.
                if (i == home || Clock::now() - last_good >= settings_.stale_after) {
                    Failure why{LC_ERR_UNREACHABLE, fmt::format("{}: session ended on the server", servers_[i])};
                    co_return co_await reacquire(seat, std::move(why), done);
                }
                note(failures, servers_[i], "unknown_session (the session may still count on " + servers_[home] + ")");
                continue;
            }
            if (e->code == error_code::INVALID_LICENSE) {
                // The session's licence document is gone (its session was
                // renewed all the same): give it back, then look for a seat
                // under another document of the product.
                Failure why{LC_ERR_INVALID_LICENSE, fmt::format("{}: {}", servers_[i], e->message)};
                std::string old_token = token;
                co_await co_checkin(std::move(old_token), i);
                co_return co_await reacquire(seat, std::move(why), done);
            }
            note(failures, servers_[i], fmt::format("{}: {}", e->code, e->message));
            continue;
        }
        note(failures, servers_[i], "unexpected response: " + protocol::debug(*reply));
    }

    Failure why{LC_ERR_UNREACHABLE, "heartbeat: no server answered: " + failures};
    // Measured from the last successful renewal, not from the first failure. With a stale_after of
    // 90 s, a round that fails 40 s after the last good one only retries, while one that fails at
    // 95 s checks out again.
    if (Clock::now() - last_good >= settings_.stale_after) {
        // The old session counts nowhere any more, so a new one cannot make two.
        co_return co_await reacquire(seat, std::move(why), done);
    }
    change_state(seat, LC_RECONNECTING, &why);
    // The token is kept, so the next round tries the same session again, sooner than a full
    // heartbeat when that is longer than 5 s.
    co_return retry_delay();
}

// Holds the seat by shared_ptr, so its data outlives the application's handle until the loop
// notices the release.
asio::awaitable<void> Core::seat_loop(std::shared_ptr<Seat> seat) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first round waits a full heartbeat, because the checkout has only just started the
    // session.
    auto delay = settings_.heartbeat;
    for (;;) {
        timer.expires_after(delay);
        co_await timer.async_wait(as_tuple(use_awaitable));
        {
            // Spares a released seat the wait for a slot. heartbeat_step() tests the flag again,
            // as the wait in acquire() can be long.
            std::lock_guard lock(seat->mu);
            if (seat->data.released) co_return;
        }
        // One slot covers the whole round. A round talks to one server at a time, even when it
        // goes on to a check-in or a new checkout, so slots equal exchanges in flight.
        co_await gate_.acquire();
        bool done = false;
        delay = co_await heartbeat_step(seat, done);
        gate_.release();
        if (done) co_return;
    }
}

// Posts first, so that the coroutine is created on the library's thread, the only one allowed to
// touch gate_. An exception that escapes the loop is reported as LC_LOST, since no more heartbeats
// will follow.
void Core::start_loop(const std::shared_ptr<Seat>& seat) {
    asio::post(*io_, [this, seat] {
        asio::co_spawn(*io_, seat_loop(seat), [this, seat](std::exception_ptr e) {
            if (!e) return;
            const Failure why{LC_ERR_INTERNAL, license_core::ErrorChain::from_exception(e).render()};
            change_state(seat, LC_LOST, &why);
        });
    });
}

// Checks for a closed client twice, because mu_ is not held during the exchange and close() may
// run meanwhile.
std::expected<std::shared_ptr<Seat>, Failure> Core::checkout(const std::string& product, bool queue) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return std::unexpected(Failure{LC_ERR_ARGUMENT, "the client is closed"});
    }
    auto granted = run_here(co_checkout(product, queue));
    if (!granted) return std::unexpected(std::move(granted.error()));
    auto seat = std::make_shared<Seat>();
    // A weak reference: the core already holds its seats, and a strong one back would keep both
    // alive for ever.
    seat->core = weak_from_this();
    seat->data.product = product;
    fill(seat->data, granted->server, granted->reply);
    bool closed = false;
    {
        std::lock_guard lock(mu_);
        closed = closed_;
        // The test and the insertion share one lock, so close() either finds this seat in the list
        // or is noticed here, in which case the seat is checked in again below.
        if (!closed) seats_.push_back(seat);
    }
    if (closed) {
        (void)run_here(co_checkin_impl(servers_, order_from(granted->server), granted->reply.session_token, tls_,
                                       settings_.limits));
        return std::unexpected(Failure{LC_ERR_ARGUMENT, "the client is closed"});
    }
    return seat;
}

// The handle is stored before the loop starts, so the first state change already has somewhere to
// go.
void Core::attach(const std::shared_ptr<Seat>& seat, lc_seat* handle) {
    {
        std::lock_guard callback_lock(callback_mu_);
        seat->handle = handle;
    }
    start_loop(seat);
}

// May be called more than once: only the first call finds `released` unset and checks in, later
// ones return success. The three locks are taken one after another and never nested.
std::expected<void, Failure> Core::release(Seat& seat) {
    std::string token;
    std::size_t home = 0;
    bool check_in = false;
    {
        std::lock_guard lock(seat.mu);
        if (!seat.data.released) {
            seat.data.released = true;
            // A lost seat has no session left to give back, so no server is contacted for it.
            check_in = seat.data.state != LC_LOST;
            token = seat.data.token;
            home = seat.data.home;
        }
    }
    {
        std::lock_guard lock(mu_);
        std::erase_if(seats_, [&](const auto& s) { return s.get() == &seat; });
    }
    {
        // Waits for a callback under way on the library's thread (recursive:
        // a callback may release its own seat).
        std::lock_guard callback_lock(callback_mu_);
        seat.handle = nullptr;
    }
    if (!check_in) return {};
    return run_here(co_checkin_impl(servers_, order_from(home), std::move(token), tls_, settings_.limits));
}

// Waits for a callback running on another thread, so once this returns the old function and its
// user_data are no longer in use there.
void Core::set_callback(lc_state_callback callback, void* user_data) {
    std::lock_guard callback_lock(callback_mu_);
    callback_ = callback;
    callback_user_ = user_data;
}

// Marks the seats released, silences the callback, stops the thread and then checks the sessions
// in on the calling thread. Only the first call does the work; a later one returns at once,
// perhaps before the first has finished.
void Core::close() {
    std::vector<std::shared_ptr<Seat>> held;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        // Takes the list out, so that the seats can be locked one by one without holding mu_.
        held.swap(seats_);
    }
    struct Back {
        std::string token;
        std::size_t home;
    };
    std::vector<Back> back;
    for (const auto& seat : held) {
        // The flag is set under the seat's lock, so a release() running at the same time and this
        // loop cannot both check in the same session.
        std::lock_guard lock(seat->mu);
        if (seat->data.released) continue;
        seat->data.released = true;
        if (seat->data.state != LC_LOST) back.push_back({seat->data.token, seat->data.home});
        seat->data.state = LC_RELEASED;
    }
    {
        std::lock_guard callback_lock(callback_mu_);
        callback_ = nullptr;
    }

    work_.reset();
    // stop() makes run() return without waiting for pending timers and exchanges; the coroutines
    // left behind are destroyed with the io_context in the destructor.
    io_->stop();
    if (on_library_thread()) {
        // Called from a callback: the thread ends once the callback returns,
        // and takes the client with it.
        self_keep_ = shared_from_this();
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }

    // Every seat goes back at once, a limited number of exchanges at a time.
    asio::io_context io;
    // A gate of its own, because gate_ belongs to the library's thread and its waiters hang on the
    // io_context just stopped.
    Gate gate(MAX_EXCHANGES_IN_FLIGHT);
    // `back` is complete by now and outlives io, so the references to its elements stay valid in
    // the coroutines.
    for (auto& b : back) {
        asio::co_spawn(
            io,
            [&gate, &b, this]() -> asio::awaitable<void> {
                co_await gate.acquire();
                auto order = order_from(b.home);
                auto token = b.token;
                auto tls = tls_;
                (void)co_await co_checkin_impl(servers_, std::move(order), std::move(token), std::move(tls),
                                               settings_.limits);
                gate.release();
            },
            [](std::exception_ptr) {});
    }
    // Blocks until every check-in has succeeded or run out of servers. Failures are not reported,
    // and one seat's failure does not hold back the others.
    io.run();
}

}  // namespace license_client
