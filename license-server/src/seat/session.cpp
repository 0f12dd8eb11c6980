#include "seat/session.hpp"

#include "license_core/log.hpp"

#include <openssl/rand.h>

#include <bit>
#include <chrono>
#include <random>
#include <utility>

namespace license_server::seat::session {

namespace {

constexpr std::string_view TARGET = "license_server::seat::session";

// The hash key of every token map in this process, chosen once at random.
std::array<std::uint64_t, 2> process_hash_key() {
    static const std::array<std::uint64_t, 2> key = [] {
        std::array<std::uint64_t, 2> k{};
        if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), sizeof k) != 1) {
            // The key only needs to be unpredictable from outside, and the
            // operating system's source serves for that as well.
            std::random_device rd;
            for (auto& word : k) word = (std::uint64_t{rd()} << 32) | rd();
        }
        return k;
    }();
    return key;
}

// A fresh version 4 UUID in lower-case 8-4-4-4-12 form.
std::expected<std::string, std::string> new_token() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        return std::unexpected(std::string("random: no random bytes for a session token"));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

std::string poisoned() { return std::string(POISONED_LOCK_ERROR); }

}  // namespace

std::int64_t system_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t monotonic_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

SessionStore::SessionStore() : SessionStore(system_now, monotonic_now) {}

SessionStore::SessionStore(Clock clock) : SessionStore(clock, clock) {}

SessionStore::SessionStore(Clock wall, Clock monotonic)
    : wall_(std::move(wall)),
      monotonic_(std::move(monotonic)),
      sessions_(0, detail::SeededHash{process_hash_key()}, detail::StringEq{}) {}

template <typename F>
auto SessionStore::locked(F&& f) -> Result<decltype(f())> {
    std::lock_guard lock(mu_);
    if (broken_) return std::unexpected(poisoned());
    try {
        return f();
    } catch (...) {
        // The map may be half-updated; nobody may trust it from now on.
        broken_ = true;
        return std::unexpected(poisoned());
    }
}

std::size_t SessionStore::remove_stale(std::int64_t now) {
    const std::int64_t cutoff = now - SESSION_STALE_SECS;
    return std::erase_if(sessions_, [cutoff](const auto& entry) { return entry.second.last_heartbeat < cutoff; });
}

std::uint32_t SessionStore::count_active(std::string_view license_id, std::string_view product_id,
                                         std::int64_t now) const {
    std::uint32_t n = 0;
    for (const auto& [token, s] : sessions_) {
        if (s.expires_at > now && s.license_id == license_id && s.product_id == product_id) ++n;
    }
    return n;
}

SessionStore::Result<std::uint32_t> SessionStore::evict_stale() {
    return locked([&] {
        const auto removed = static_cast<std::uint32_t>(remove_stale(monotonic_()));
        if (removed > 0) {
            license_core::log::info(TARGET, "evicted stale sessions", {license_core::log::field("removed", removed)});
        }
        return removed;
    });
}

SessionStore::Result<std::optional<CheckoutResult>> SessionStore::checkout(std::string_view license_id,
                                                                          std::string_view product_id,
                                                                          std::uint32_t max_seats) {
    // Drawn before taking the mutex: the random source may reseed from the
    // kernel, and a refused checkout merely wastes 16 bytes.
    auto token = new_token();
    if (!token) return std::unexpected(std::move(token.error()));

    return locked([&]() -> std::optional<CheckoutResult> {
        const std::int64_t now = monotonic_();
        remove_stale(now);
        const std::uint32_t in_use = count_active(license_id, product_id, now);
        if (in_use >= max_seats) return std::nullopt;

        const std::int64_t wall = wall_();
        CheckoutResult result{*token, wall, wall + SESSION_TTL_SECS, in_use + 1, max_seats};
        sessions_.insert_or_assign(std::move(*token), Session{std::string(license_id), std::string(product_id), now,
                                                              now + SESSION_TTL_SECS, max_seats});
        return result;
    });
}

SessionStore::Result<std::optional<HeartbeatResult>> SessionStore::heartbeat(std::string_view token) {
    if (auto evicted = evict_stale(); !evicted) return std::unexpected(std::move(evicted.error()));

    return locked([&]() -> std::optional<HeartbeatResult> {
        const std::int64_t now = monotonic_();
        const auto it = sessions_.find(token);
        if (it == sessions_.end()) return std::nullopt;
        const std::int64_t wall = wall_();
        Session& s = it->second;
        s.last_heartbeat = now;
        s.expires_at = now + SESSION_TTL_SECS;
        return HeartbeatResult{s.license_id, s.product_id, wall, wall + SESSION_TTL_SECS,
                               count_active(s.license_id, s.product_id, now)};
    });
}

SessionStore::Result<std::optional<CheckinResult>> SessionStore::checkin(std::string_view token) {
    return locked([&]() -> std::optional<CheckinResult> {
        const std::int64_t now = monotonic_();
        const auto it = sessions_.find(token);
        if (it == sessions_.end()) return std::nullopt;
        CheckinResult result{std::move(it->second.license_id), std::move(it->second.product_id),
                             it->second.max_seats, 0};
        sessions_.erase(it);
        result.seats_in_use = count_active(result.license_id, result.product_id, now);
        return result;
    });
}

SessionStore::Result<std::uint32_t> SessionStore::active_count(std::string_view license_id,
                                                               std::string_view product_id) {
    if (auto evicted = evict_stale(); !evicted) return std::unexpected(std::move(evicted.error()));

    return locked([&] { return count_active(license_id, product_id, monotonic_()); });
}

SessionStore::Result<std::uint32_t> SessionStore::release_all() {
    return locked([&] {
        const auto released = static_cast<std::uint32_t>(sessions_.size());
        sessions_.clear();  // keeps the bucket array
        return released;
    });
}

}  // namespace license_server::seat::session
