// The seat sessions of one server run, held in memory and never persisted.
// This is the only place where seats are counted: per licence document, as
// the sessions whose (license_id, product_id) pair matches.
//
// Thread rules: one SessionStore is shared by every connection task. Each
// operation takes one plain mutex, does only in-memory work and releases it
// before returning, so no caller ever holds it across I/O or a co_await.
// If an operation fails while holding the mutex (an exception from an
// allocation, a clock or the log), the store is marked broken and every
// later operation fails with POISONED_LOCK_ERROR and changes nothing.
//
// Two clocks: staleness and expiry are judged on a monotonic timeline, so a
// step of the wall clock (an NTP correction, a resumed virtual machine)
// neither evicts live sessions nor keeps dead ones; the times in the results
// are wall-clock times for the client.
#pragma once

#include "license_core/siphash.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace license_server::seat::session {

// A session's expiry lies this far after its checkout or latest heartbeat.
inline constexpr std::int64_t SESSION_TTL_SECS = 120;
// A session whose checkout or latest heartbeat lies more than this far in the
// past is removed at the next eviction, whatever its expiry says.
inline constexpr std::int64_t SESSION_STALE_SECS = 90;

// The error every operation returns once the store is broken.
inline constexpr std::string_view POISONED_LOCK_ERROR = "poisoned lock: another task failed inside";

// A time source in whole seconds.
using Clock = std::function<std::int64_t()>;
// The system (wall) clock: seconds since the Unix epoch (UTC), fractions dropped.
std::int64_t system_now();
// A monotonic clock: seconds since an unspecified start, never stepped.
// Time while the machine is suspended does not count, so a resumed machine
// gives its clients a full stale period to come back.
std::int64_t monotonic_now();

// One checked-out seat. The token is the map key and is not repeated here.
// Both times are on the store's monotonic timeline.
struct Session {
    std::string license_id;
    std::string product_id;
    std::int64_t last_heartbeat = 0;
    std::int64_t expires_at = 0;  // last_heartbeat + SESSION_TTL_SECS
    std::uint32_t max_seats = 0;  // the document's limit when the session was created
};

// A granted seat. Times are wall-clock times.
struct CheckoutResult {
    std::string session_token;
    std::int64_t server_time = 0;
    std::int64_t session_expires_at = 0;
    std::uint32_t seats_in_use = 0;  // active sessions of the document, this one included
    std::uint32_t max_seats = 0;
};

// A kept seat. Times are wall-clock times.
struct HeartbeatResult {
    std::string license_id;
    std::string product_id;
    std::int64_t server_time = 0;
    std::int64_t session_expires_at = 0;
    std::uint32_t seats_in_use = 0;  // active sessions of the pair, this one included
};

// A returned seat.
struct CheckinResult {
    std::string license_id;
    std::string product_id;
    std::uint32_t max_seats = 0;
    std::uint32_t seats_in_use = 0;  // active sessions of the pair that remain
};

namespace detail {

// Keyed so that the bucket layout of the token map cannot be predicted from outside.
using license_core::siphash::siphash24;

struct SeededHash {
    using is_transparent = void;
    std::array<std::uint64_t, 2> key;
    std::size_t operator()(std::string_view s) const noexcept { return siphash24(key[0], key[1], s); }
};

struct StringEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace detail

// A session is active at `now` while expires_at > now, and stale once
// last_heartbeat < now - SESSION_STALE_SECS, both on the monotonic timeline.
// Only active sessions count as seats in use. Each operation reads each clock
// at most once, under the mutex.
class SessionStore {
public:
    template <typename T>
    using Result = std::expected<T, std::string>;

    // The real clocks: system_now for results, monotonic_now for the rules.
    SessionStore();
    // Clocks are called with the mutex held; they must not block.
    SessionStore(Clock wall, Clock monotonic);
    // One clock for both timelines, for callers that move time by hand.
    explicit SessionStore(Clock clock);
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // Removes stale sessions, then opens a session on the document if fewer
    // than `max_seats` of its sessions are active; nothing when it is full.
    // Counting and insertion happen under one hold of the mutex, so racing
    // checkouts never grant more than `max_seats`. Logs nothing.
    Result<std::optional<CheckoutResult>> checkout(std::string_view license_id, std::string_view product_id,
                                                   std::uint32_t max_seats);
    // evict_stale(), then renews the session; nothing for an unknown token.
    Result<std::optional<HeartbeatResult>> heartbeat(std::string_view token);
    // Removes the session, without evicting anything; nothing for an unknown token.
    Result<std::optional<CheckinResult>> checkin(std::string_view token);
    // evict_stale(), then the number of active sessions of the pair.
    Result<std::uint32_t> active_count(std::string_view license_id, std::string_view product_id);
    // Removes every stale session; logs "evicted stale sessions" when any went.
    Result<std::uint32_t> evict_stale();
    // Removes every session, silently; returns how many there were.
    Result<std::uint32_t> release_all();

private:
    using Map = std::unordered_map<std::string, Session, detail::SeededHash, detail::StringEq>;

    // Runs `f` with the mutex held; fails at once when the store is broken
    // and marks it broken when `f` throws.
    template <typename F>
    auto locked(F&& f) -> Result<decltype(f())>;

    std::size_t remove_stale(std::int64_t now);
    std::uint32_t count_active(std::string_view license_id, std::string_view product_id, std::int64_t now) const;

    Clock wall_;
    Clock monotonic_;
    std::mutex mu_;
    bool broken_ = false;  // guarded by mu_
    Map sessions_;         // guarded by mu_
};

}  // namespace license_server::seat::session
