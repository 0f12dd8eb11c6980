// Seat sessions kept in Redis, so that any number of seat servers (replicas)
// share one seat accounting. Every operation is one Lua script run with
// EVALSHA, atomic on the Redis server, and judged by the Redis server's clock
// (TIME), so replicas with different clocks agree on what is stale.
//
// Data under the key prefix P (`server --sessions-prefix`):
//   P:all                   sorted set: every session token, by last heartbeat
//   P:pool:<n>:<lic>:<prod> sorted set: the tokens of one (licence, product)
//                           pair, by last heartbeat (<n> is the licence id's length)
//   P:session:<token>       hash: license, product, max_seats, peer,
//                           last_peer, subject, checked_out, heartbeat, and
//                           under a seat policy rules (the keys of the rules
//                           the session counts for, seat/redis/scripts.cpp)
//   P:epoch                 string: a random id, set when the store has none;
//                           another one (or none) means the store was emptied
//   P:counts                hash: <n>:<lic>:<prod> -> the pair's stored sessions,
//                           one field per pair that has any
//   P:tokens                sorted set: every session token, all scored 0, so
//                           that a token prefix is a range (ZRANGEBYLEX)
// The last two are indexes the scripts keep with every write; the counts
// and status scripts and the release by prefix read them, and rebuild them
// from P:all first when their totals disagree with it (a store written by an
// older server).
//
// What a client is told is what the store did: a checkout whose caller gave
// up waiting carries its deadline into the script, which refuses to insert
// after it; one that may have run all the same is undone (checked in) once
// the store is back. Check-ins the store could not take wait in a bounded
// queue (RedisOptions::checkin_queue_limit, checkin_queue_age) on a thread of
// the backend and are applied once it is back; those finally dropped are
// logged as "checkin not recorded". None is lost that matters: a session
// checked in more than a stale period ago has been reclaimed anyway.
//
// The room: this file's operations (one script call each, its reply read),
// the connection thread (seat/redis/link.hpp), the scripts
// (seat/redis/scripts.hpp) and the sessions URL (seat/redis/redis_url.hpp).
// Safe to call from any number of threads.
#pragma once

#include "seat/redis/link.hpp"
#include "seat/session_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace license_server::seat::session {

class RedisBackend : public SessionBackend {
public:
    // Starts the connection thread; connecting happens in the background.
    explicit RedisBackend(RedisOptions options);
    // Stops the thread; operations still waiting fail as unavailable.
    ~RedisBackend() override;
    RedisBackend(const RedisBackend&) = delete;
    RedisBackend& operator=(const RedisBackend&) = delete;

    // Waits at most `timeout` for the first connection attempt to end; true
    // when the store is connected.
    bool wait_connected(std::chrono::milliseconds timeout);

    // From now on this backend's scripts take `seconds` (since the epoch) as
    // the time in place of the Redis clock; 0 returns to the Redis clock.
    // Only tests call it, to cross the stale and expiry edges to the second.
    void pin_clock(std::int64_t seconds);

    std::string describe() const override;
    bool shared() const override { return true; }

    Result<std::optional<Grant>> checkout_best(std::string_view product_id, std::span<const Candidate> candidates,
                                               std::string_view peer = {}, std::string_view subject = {}) override;
    // Under a policy: plan() runs here, and one script counts and decides
    // with its numbers and inserts (scripts.hpp, Script::CheckoutPolicy).
    Result<Checkout> checkout_best(std::string_view product_id, std::span<const Candidate> candidates,
                                   std::string_view peer, std::string_view subject,
                                   const policy::Policy* policy) override;
    Result<std::optional<HeartbeatResult>> heartbeat(std::string_view token, std::string_view peer = {}) override;
    Result<std::optional<CheckinResult>> checkin(std::string_view token) override;
    Result<std::uint32_t> active_count(std::string_view license_id, std::string_view product_id) override;
    Result<Snapshot> snapshot() override;
    Result<Snapshot> status_snapshot(const SnapshotQuery& query) override;
    // Reads the per-pair counters, not the sessions; evicts nothing.
    Result<std::vector<PoolCount>> pool_counts() override;
    std::expected<std::optional<Released>, ReleaseError> release_prefix(std::string_view prefix) override;
    Result<std::vector<Released>> release_license(std::string_view license_id) override;
    Result<std::uint32_t> evict_stale() override;
    Result<std::uint32_t> release_all() override;
    void set_eviction_observer(EvictionObserver observer) override;
    Result<void> probe_writes() override;
    bool restoring() override;
    Result<std::optional<Grant>> restore(std::string_view token, std::string_view product_id,
                                         std::span<const Candidate> candidates, std::string_view peer = {}) override;

    // How many check-ins wait for the store.
    std::size_t queued_checkins() const;

private:
    // A check-in waiting for the store: one a client made, or the undoing of
    // a checkout whose caller was told "unavailable".
    struct Deferred {
        std::string token;
        std::chrono::steady_clock::time_point at;
        bool undo = false;
    };

    Result<std::optional<Grant>> open_session(std::string token, std::string_view product_id,
                                              std::span<const Candidate> candidates, std::string_view peer,
                                              std::string_view subject);
    void defer(std::string token, bool undo);
    void apply_deferred();

    std::unique_ptr<RedisLink> link_;
    EvictionObserver observer_;  // set before the backend is shared

    mutable std::mutex deferred_mu_;
    std::condition_variable deferred_cv_;
    std::deque<Deferred> deferred_;  // guarded by deferred_mu_, oldest first
    bool stopping_ = false;          // guarded by deferred_mu_
    std::string applying_;           // guarded by deferred_mu_: the token on its way to the store
    std::thread applier_;            // applies deferred_; last member: started after the rest
};

}  // namespace license_server::seat::session
