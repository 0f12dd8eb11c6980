/*
 * Keeps the current session ticket key and its predecessor, so that tickets survive a rotation. No
 * timer runs: current and find each take the mutex, read the clock and rotate if the period is
 * over. Both hand out copies, which stay usable after a later rotation.
 */
#include "license_core/ticket_keys.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

namespace license_core::tls {

namespace {

std::int64_t steady_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

std::optional<TicketKey> fresh_key() {
    TicketKey key;
    if (RAND_bytes(key.name.data(), static_cast<int>(key.name.size())) != 1 ||
        RAND_bytes(key.aes_key.data(), static_cast<int>(key.aes_key.size())) != 1 ||
        RAND_bytes(key.hmac_key.data(), static_cast<int>(key.hmac_key.size())) != 1) {
        return std::nullopt;
    }
    return key;
}

}  // namespace

std::expected<std::unique_ptr<TicketKeys>, std::string> TicketKeys::create(Clock clock, std::int64_t period_secs) {
    std::unique_ptr<TicketKeys> keys(new TicketKeys(clock ? std::move(clock) : Clock(steady_seconds), period_secs));
    keys->current_ = fresh_key();
    if (!keys->current_) return std::unexpected(std::string("cannot make a session ticket key"));
    keys->current_since_ = keys->clock_();
    return keys;
}

void TicketKeys::rotate_if_due(std::int64_t now) {
    if (current_ && now - current_since_ < period_) return;
    if (current_) {
        // The retired key opens tickets for one period after it was due to
        // retire, however late the rotation itself comes.
        previous_ = current_;
        // Counted from the key's start, not from now: with a period of 100 and a key made at 0, a
        // rotation at 150 still ends its use at 200.
        previous_until_ = current_since_ + 2 * period_;
        current_.reset();
    }
    // If no random bytes can be had, current_ stays empty and the next call tries again; previous_
    // is then left as it is.
    current_ = fresh_key();
    current_since_ = now;
}

std::optional<TicketKey> TicketKeys::current() {
    std::lock_guard lock(mu_);
    rotate_if_due(clock_());
    return current_;
}

std::optional<TicketKeys::Found> TicketKeys::find(std::span<const unsigned char> name) {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    rotate_if_due(now);
    auto named = [&](const TicketKey& key) { return std::ranges::equal(key.name, name); };
    if (current_ && named(*current_)) return Found{*current_, false};
    // The true asks for renewal, which moves the client to a ticket under the current key.
    if (previous_ && now < previous_until_ && named(*previous_)) return Found{*previous_, true};
    return std::nullopt;
}

}  // namespace license_core::tls
