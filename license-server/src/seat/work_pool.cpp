#include "seat/work_pool.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <thread>

namespace license_server::seat {

// Shared by the pool object and its threads; the last of them frees it, with
// the jobs still queued.
struct WorkPool::State {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running{io.get_executor()};
};

WorkPool::WorkPool(std::size_t threads) : state_(std::make_shared<State>()) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([state = state_] {
            for (;;) {
                try {
                    state->io.run();
                    return;
                } catch (...) {
                    // A job broke its promise not to throw; the thread carries on.
                }
            }
        });
    }
}

WorkPool::~WorkPool() {
    state_->keep_running.reset();
    state_->io.stop();
    for (auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // its State stays alive through the thread's own reference
        } else {
            t.join();
        }
    }
}

void WorkPool::post(std::move_only_function<void()> job) {
    asio::post(state_->io, [job = std::move(job)]() mutable { job(); });
}

}  // namespace license_server::seat
