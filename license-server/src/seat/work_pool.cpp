#include "seat/work_pool.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <condition_variable>
#include <optional>
#include <thread>

namespace license_server::seat {

// Shared by the pool object and its threads; the last of them frees it, with
// the jobs still queued.
struct WorkPool::State {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running{io.get_executor()};
};

namespace {

// The pool threads of the process that have not ended yet. Never destroyed: a
// thread may end after the static objects of the process are gone.
struct LiveThreads {
    std::mutex mu;
    std::condition_variable ended;
    std::size_t count = 0;  // guarded by mu
};

LiveThreads& live_threads() {
    static auto* live = new LiveThreads;
    return *live;
}

}  // namespace

WorkPool::WorkPool(std::size_t threads) : state_(std::make_shared<State>()) {
    auto& live = live_threads();
    for (std::size_t i = 0; i < threads; ++i) {
        {
            std::lock_guard lock(live.mu);
            ++live.count;
        }
        try {
            std::thread([state = state_, &live]() mutable {
                for (;;) {
                    try {
                        state->io.run();
                        break;
                    } catch (...) {
                        // A job broke its promise not to throw; the thread carries on.
                    }
                }
                state.reset();  // the last owner frees the queue with its jobs here
                {
                    std::lock_guard lock(live.mu);
                    --live.count;
                }
                live.ended.notify_all();
            }).detach();
        } catch (...) {
            std::lock_guard lock(live.mu);
            --live.count;
            throw;
        }
    }
}

bool WorkPool::wait_for_all_threads(std::chrono::steady_clock::time_point deadline) {
    auto& live = live_threads();
    std::unique_lock lock(live.mu);
    return live.ended.wait_until(lock, deadline, [&] { return live.count == 0; });
}

WorkPool::~WorkPool() {
    state_->keep_running.reset();
    state_->io.stop();
}

void WorkPool::post(std::move_only_function<void()> job) {
    asio::post(state_->io, [job = std::move(job)]() mutable { job(); });
}

}  // namespace license_server::seat
