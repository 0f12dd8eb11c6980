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
//                           last_peer, subject, checked_out, heartbeat
//   P:counts                hash: <n>:<lic>:<prod> -> the pair's stored sessions,
//                           one field per pair that has any
//   P:tokens                sorted set: every session token, all scored 0, so
//                           that a token prefix is a range (ZRANGEBYLEX)
// The last two are indexes the scripts keep with every write; the counts
// and status scripts and the release by prefix read them, and rebuild them
// from P:all first when their totals disagree with it (a store written by an
// older server).
//
// The room: this file's operations (one script call each, its reply read),
// the connection thread (seat/redis/link.hpp), the scripts
// (seat/redis/scripts.hpp) and the sessions URL (seat/redis/redis_url.hpp).
// Safe to call from any number of threads.
#pragma once

#include "seat/redis/link.hpp"
#include "seat/session_backend.hpp"

#include <chrono>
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

private:
    std::unique_ptr<RedisLink> link_;
    EvictionObserver observer_;  // set before the backend is shared
};

}  // namespace license_server::seat::session
