// Threads for the work of the seat server that is not I/O: decoding a request,
// running its handler, encoding the reply. Connection coroutines hand such work
// to a WorkPool and wait for it without holding an I/O thread, so a costly
// payload never keeps those threads from other connections.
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
#include <memory>
#include <mutex>
#include <thread>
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
