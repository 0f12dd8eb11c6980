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
#include "seat/session_backend.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace license_server::seat::session {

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

// Makes session tokens of 36 characters. The store's own draws random
// version 4 UUIDs; tests pass their own to make tokens collide.
using TokenSource = std::function<std::expected<std::string, std::string>()>;

namespace detail {

// Keyed so that the bucket layout of the token map cannot be predicted from outside.
using license_core::siphash::siphash24;

// A session token, kept inline: tokens are always 36 characters.
using Token = std::array<char, 36>;

// The indexes behind the store (session.cpp).
struct Index;

}  // namespace detail

// A session is active at `now` while expires_at > now, and stale once
// last_heartbeat < now - SESSION_STALE_SECS, both on the monotonic timeline.
// Only active sessions count as seats in use. Each operation reads each clock
// at most once per hold of the mutex. Log events are written after the mutex
// is released.
//
// Cost: token lookups are hash lookups; counting a document's sessions is a
// lookup of its counter plus a walk over those of its sessions that have
// expired but are not yet evicted (none right after an eviction); eviction
// walks only the sessions it removes, oldest heartbeat first; a release by
// prefix looks the prefix up in the tokens' byte order. Only snapshot() and
// release_all() visit every session; status_snapshot() visits the sessions
// of the pairs it lists, copying at most its limit of them.
class SessionStore : public SessionBackend {
public:
    // The real clocks: system_now for results, monotonic_now for the rules.
    SessionStore();
    // Clocks are called with the mutex held; they must not block.
    SessionStore(Clock wall, Clock monotonic);
    // One clock for both timelines, for callers that move time by hand.
    explicit SessionStore(Clock clock);
    // With tokens from `tokens`, called without the mutex held.
    SessionStore(Clock wall, Clock monotonic, TokenSource tokens);
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    std::string describe() const override { return "in-memory"; }
    bool shared() const override { return false; }

    // Removes stale sessions, then opens a session on the document if fewer
    // than `max_seats` of its sessions are active; nothing when it is full.
    // Counting and insertion happen under one hold of the mutex, so racing
    // checkouts never grant more than `max_seats`. Logs nothing, but tells
    // the eviction observer of the stale sessions it removed.
    // `peer` and `subject` are kept for the admin view; empty when unknown.
    Result<std::optional<CheckoutResult>> checkout(std::string_view license_id, std::string_view product_id,
                                                   std::uint32_t max_seats, std::string_view peer = {},
                                                   std::string_view subject = {});
    // Under one hold of the mutex: removes stale sessions, then opens a
    // session on the candidate with the most free seats (max_seats minus its
    // active sessions), the earliest in `candidates` among equals; candidates
    // without a free seat are skipped. Nothing when none has a free seat.
    // Logs "evicted stale sessions" when any went.
    Result<std::optional<Grant>> checkout_best(std::string_view product_id, std::span<const Candidate> candidates,
                                               std::string_view peer = {}, std::string_view subject = {}) override;
    // Under a policy: the decision (seat/policy.hpp, check()) runs under the
    // same hold of the mutex as the insert, over the live sessions of every
    // document of the product with their holders' subject and checkout peer.
    Result<Checkout> checkout_best(std::string_view product_id, std::span<const Candidate> candidates,
                                   std::string_view peer, std::string_view subject,
                                   const policy::Policy* policy) override;
    // evict_stale(), then renews the session and records `peer` as its last
    // peer (empty when unknown); nothing for an unknown token.
    Result<std::optional<HeartbeatResult>> heartbeat(std::string_view token, std::string_view peer = {}) override;
    // Removes the session, without evicting anything; nothing for an unknown token.
    Result<std::optional<CheckinResult>> checkin(std::string_view token) override;
    // evict_stale(), then the number of active sessions of the pair.
    Result<std::uint32_t> active_count(std::string_view license_id, std::string_view product_id) override;
    // Removes stale sessions, then lists every session, all under one hold of
    // the mutex; logs the eviction as evict_stale() does.
    Result<Snapshot> snapshot() override;
    Result<Snapshot> status_snapshot(const SnapshotQuery& query) override;
    // Visits the pairs (and their stale sessions), not every session.
    Result<std::vector<PoolCount>> pool_counts() override;
    // Removes stale sessions, then ends the one session whose token starts
    // with `prefix` (at least TOKEN_PREFIX_LEN characters, compared byte for
    // byte); nothing when no session matches, and a refusal when several do.
    std::expected<std::optional<Released>, ReleaseError> release_prefix(std::string_view prefix) override;
    // Removes stale sessions, then ends every session of the document
    // `license_id`, whatever their product; the sessions released.
    Result<std::vector<Released>> release_license(std::string_view license_id) override;
    // Removes every stale session; logs "evicted stale sessions" when any went.
    Result<std::uint32_t> evict_stale() override;
    // Removes every session, silently; returns how many there were.
    Result<std::uint32_t> release_all() override;
    Result<std::vector<Released>> release_all_listed() override;

    void set_eviction_observer(EvictionObserver observer) override;
    // The wall clock, read with the mutex held like every other reading.
    std::int64_t wall_now() override;

private:
    // Runs `f` with the mutex held; fails at once when the store is broken
    // and marks it broken when `f` throws.
    template <typename F>
    auto locked(F&& f) -> Result<decltype(f())>;

    std::expected<detail::Token, std::string> next_token();
    // Logs an eviction and tells the observer; called without the mutex held.
    void evicted(const std::vector<Released>& removed) const;

    Clock wall_;
    Clock monotonic_;
    TokenSource tokens_;  // empty: random UUIDs
    EvictionObserver on_evicted_;  // empty: none
    std::mutex mu_;
    bool broken_ = false;                  // guarded by mu_
    std::unique_ptr<detail::Index> index_;  // guarded by mu_
};

}  // namespace license_server::seat::session
