#include "seat/work_pool.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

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

// ---- request memory --------------------------------------------------------

struct RequestMemory::Waiter {
    std::size_t bytes = 0;
    bool granted = false;  // guarded by the budget's mu_
    std::mutex mu;
    asio::steady_timer* wake = nullptr;  // guarded by mu; the waiting coroutine's, while it waits
};

RequestMemory::Reservation& RequestMemory::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        reset();
        owner_ = std::move(other.owner_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void RequestMemory::Reservation::reset() {
    if (owner_) owner_->give_back(bytes_);
    owner_.reset();
    bytes_ = 0;
}

RequestMemory::RequestMemory(std::size_t budget, std::function<void(std::size_t)> on_change)
    : budget_(budget), on_change_(std::move(on_change)) {}

bool RequestMemory::fits_locked(std::size_t bytes) const {
    return budget_ == 0 || reserved_ == 0 || bytes <= budget_ - std::min(reserved_, budget_);
}

RequestMemory::Reservation RequestMemory::reserve_now(std::size_t bytes) {
    std::lock_guard lock(mu_);
    reserved_ += bytes;
    if (on_change_) on_change_(reserved_);
    return Reservation(shared_from_this(), bytes);
}

asio::awaitable<std::optional<RequestMemory::Reservation>> RequestMemory::reserve(std::size_t bytes) {
    asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto waiter = std::make_shared<Waiter>();
    waiter->bytes = bytes;
    waiter->wake = &wake;
    bool at_once = false;
    {
        std::lock_guard lock(mu_);
        if (waiters_.empty() && fits_locked(bytes)) {
            reserved_ += bytes;
            if (on_change_) on_change_(reserved_);
            at_once = true;
        } else {
            waiters_.push_back(waiter);
        }
    }
    if (at_once) co_return Reservation(shared_from_this(), bytes);

    // However the wait ends, the waiter leaves the queue, and bytes granted
    // but not taken go back.
    bool taken = false;
    struct Leave {
        RequestMemory& self;
        std::shared_ptr<Waiter>& waiter;
        bool& taken;
        ~Leave() {
            {
                std::lock_guard lock(waiter->mu);
                waiter->wake = nullptr;
            }
            if (taken) return;
            std::lock_guard lock(self.mu_);
            if (waiter->granted) {
                self.reserved_ -= waiter->bytes;
            } else {
                self.waiters_.remove(waiter);
            }
            // Either way those behind it may fit now.
            self.grant_locked();
            if (self.on_change_) self.on_change_(self.reserved_);
        }
    } const leave{*this, waiter, taken};

    for (;;) {
        // A cancelled coroutine would throw at the next wait: look first.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
        co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        std::lock_guard lock(mu_);
        if (waiter->granted) {
            taken = true;
            break;
        }
    }
    co_return Reservation(shared_from_this(), bytes);
}

std::size_t RequestMemory::reserved() const {
    std::lock_guard lock(mu_);
    return reserved_;
}

std::size_t RequestMemory::waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

void RequestMemory::give_back(std::size_t bytes) {
    std::lock_guard lock(mu_);
    reserved_ -= bytes;
    grant_locked();
    if (on_change_) on_change_(reserved_);
}

void RequestMemory::grant_locked() {
    while (!waiters_.empty() && fits_locked(waiters_.front()->bytes)) {
        auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        waiter->granted = true;
        reserved_ += waiter->bytes;
        // The timer is used on its own executor only; an expiry in the past
        // also ends a wait that has not started yet.
        std::lock_guard inner(waiter->mu);
        if (waiter->wake == nullptr) continue;
        asio::post(waiter->wake->get_executor(), [waiter] {
            std::lock_guard lock(waiter->mu);
            if (waiter->wake) waiter->wake->expires_at(asio::steady_timer::time_point::min());
        });
    }
}

}  // namespace license_server::seat
