// Threads for the work of the seat server that is not I/O: decoding a request,
// running its handler, encoding the reply. Connection coroutines hand such work
// to a WorkPool and wait for it without holding an I/O thread, so a costly
// payload never keeps those threads from other connections.
//
// A RequestMemory budget bounds the request payload bytes that connections
// hold on their way to and through the pools: a connection reserves a
// payload's length before it reads the payload, and the reservation ends with
// the job that answers it.
//
// Thread rules: post() and run_in() may be called from any thread. Destroying
// a pool drops the jobs still queued and waits for the ones running (at most
// one request's work per thread), then joins its threads, so nothing of a
// stopped server keeps running behind its back. A pool destroyed from one of
// its own threads leaves that thread to end on its own.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace license_server::seat {

class WorkPool {
public:
    explicit WorkPool(std::size_t threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues `job`; jobs start in the order they were posted. A job must not
    // throw, and must own everything it uses: it may outlive the coroutine
    // that waits for it.
    void post(std::move_only_function<void()> job);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

// Bytes of request payloads held in memory, against a budget. Large payloads
// wait, first come first served, until their length fits; what waits for room
// stays unread in the kernel's socket buffers, so TCP holds the sender back.
// Small payloads (as every real request is) never wait: they are counted, and
// may go over, since the connection cap bounds them.
//
// Thread rules: every member may be called from any thread; reserve() must be
// awaited on a strand or a context run by one thread. Reservations end on
// whatever thread drops them.
class RequestMemory : public std::enable_shared_from_this<RequestMemory> {
public:
    // Reserved bytes, returned to the budget when the object goes away.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)) {}
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation() { reset(); }
        // Returns the bytes now.
        void reset();
        [[nodiscard]] std::size_t bytes() const { return bytes_; }

    private:
        friend class RequestMemory;
        Reservation(std::shared_ptr<RequestMemory> owner, std::size_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
        std::shared_ptr<RequestMemory> owner_;
        std::size_t bytes_ = 0;
    };

    // `budget` bytes (0: no budget, nothing waits); `on_change` (may be
    // empty) is told the bytes reserved after each change, under a lock.
    explicit RequestMemory(std::size_t budget, std::function<void(std::size_t)> on_change = {});
    RequestMemory(const RequestMemory&) = delete;
    RequestMemory& operator=(const RequestMemory&) = delete;

    // `bytes` reserved once they fit, in the order of asking; a request for
    // more than the whole budget waits until nothing else is reserved and
    // then takes it all (and is counted at its length). Nothing when the
    // waiting coroutine is cancelled (a time limit, say) before that.
    asio::awaitable<std::optional<Reservation>> reserve(std::size_t bytes);
    // `bytes` reserved at once, over the budget if need be.
    Reservation reserve_now(std::size_t bytes);

    [[nodiscard]] std::size_t budget() const { return budget_; }
    // Bytes reserved now.
    [[nodiscard]] std::size_t reserved() const;
    // Reservations waiting for room now.
    [[nodiscard]] std::size_t waiting() const;

private:
    struct Waiter;
    void give_back(std::size_t bytes);
    void grant_locked();
    bool fits_locked(std::size_t bytes) const;

    const std::size_t budget_;
    const std::function<void(std::size_t)> on_change_;
    mutable std::mutex mu_;
    std::size_t reserved_ = 0;                        // guarded by mu_
    std::list<std::shared_ptr<Waiter>> waiters_;      // guarded by mu_; first come first
};

namespace detail {

// The result of one job, and the coroutine waiting for it. The job tells the
// waiter through its timer; the waiter forgets the timer when it goes away,
// also when a stopped io_context destroys it mid-wait, so a late job never
// touches a dead timer or a dead io_context.
template <typename T>
struct Handoff {
    std::mutex mu;
    std::variant<std::monostate, T, std::exception_ptr> outcome;  // guarded by mu
    asio::steady_timer* waiter = nullptr;                          // guarded by mu
};

}  // namespace detail

// Runs `work` on `pool` and returns its result (or rethrows its exception) on
// the calling coroutine's executor, which must be a strand or a context run by
// one thread. The pool's queue holds at most one job per waiting coroutine.
template <typename T>
asio::awaitable<T> run_in(WorkPool& pool, std::move_only_function<T()> work) {
    using State = detail::Handoff<T>;
    asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto state = std::make_shared<State>();
    state->waiter = &wake;
    struct Forget {
        State& s;
        ~Forget() {
            std::lock_guard lock(s.mu);
            s.waiter = nullptr;
        }
    } forget{*state};

    pool.post([state, work = std::move(work)]() mutable {
        decltype(state->outcome) outcome;
        try {
            outcome.template emplace<1>(work());
        } catch (...) {
            outcome.template emplace<2>(std::current_exception());
        }
        std::lock_guard lock(state->mu);
        state->outcome = std::move(outcome);
        if (state->waiter == nullptr) return;
        // The timer is used on its own executor only; an expiry in the past
        // also ends a wait that has not started yet.
        asio::post(state->waiter->get_executor(), [state] {
            std::lock_guard inner(state->mu);
            if (state->waiter) state->waiter->expires_at(asio::steady_timer::time_point::min());
        });
    });

    // The outcome is taken out of the shared state, so that what the job
    // made (an exception above all, whose text is reference counted inside
    // the standard library) ends its life on this side, after its last use
    // here, and not with the job's copy of `state` on a pool thread.
    for (;;) {
        co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        decltype(state->outcome) outcome;
        {
            std::lock_guard lock(state->mu);
            outcome.swap(state->outcome);
        }
        if (auto* value = std::get_if<1>(&outcome)) co_return std::move(*value);
        if (auto* error = std::get_if<2>(&outcome)) std::rethrow_exception(*error);
    }
}

}  // namespace license_server::seat
