// The connection to the Redis server behind a shared session store: one
// dedicated thread owns it (plain TCP or TLS), writes requests as they come,
// pipelined, and hands each reply to the caller that waits for it. A caller
// waits at most the request timeout; when Redis cannot be reached (or answers
// too late) the call fails with UNAVAILABLE_ERROR, at once while the link is
// known to be down; so does an error reply (a store that refuses writes: read
// only, out of memory), logged once as "session store unavailable" until the
// store answers again. Each connection notes the store's epoch (a random id
// under P:epoch): finding another one, or none, tells that the store was
// emptied since. The thread reconnects with backoff and logs once when the
// store goes down and once when it is back. Safe to call from any number of
// threads.
//
// Through sentinels (RedisOptions::sentinels), each connection starts by
// asking the sentinels in turn for the primary and checking that it says it
// is one (ROLE); a subscription to one sentinel's +switch-master messages runs
// beside it. A connection error, a -READONLY reply or a switch-master message
// for this primary ends the connection, and the next one asks again.
//
// With min_replicas > 0, every batch of writes written together is followed
// by one WAIT; each write's reply reaches its caller only once WAIT reports
// that many replicas have it. A write they do not confirm in time, or one
// whose caller stopped waiting, is answered unavailable and its undo (if it
// has one) is sent, at the latest on the next connection.
#pragma once

#include "seat/redis/redis_url.hpp"
#include "seat/session_backend.hpp"
#include "seat/redis/scripts.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace license_server::seat::session {

inline constexpr std::string_view DEFAULT_KEY_PREFIX = "license-server";
// How long a caller waits for the reply to one operation.
inline constexpr std::chrono::milliseconds REDIS_REQUEST_TIMEOUT{2000};

struct RedisOptions {
    RedisAddress address;
    std::string prefix{DEFAULT_KEY_PREFIX};
    std::string password;           // empty: no AUTH
    std::filesystem::path ca_file;  // TLS: the CA certificates to trust; empty: the system's
    std::chrono::milliseconds request_timeout = REDIS_REQUEST_TIMEOUT;
    // Set: the primary is found through these sentinels, and `address` gives
    // only its TLS and database (the same as the sentinels'). The password and
    // the TLS settings apply to the sentinels as to the primary.
    std::optional<SentinelAddress> sentinels;
    // Replicas that must confirm each write before its reply is given; 0: none.
    unsigned min_replicas = 0;
    // Check-ins that could not reach the store wait in a queue of at most
    // this many, for at most this long, and are applied once it is back.
    std::size_t checkin_queue_limit = 1024;
    std::chrono::milliseconds checkin_queue_age{std::chrono::seconds(SESSION_STALE_SECS)};
    // After the store was found emptied, heartbeats restore their sessions
    // (and checkouts wait) for this long.
    std::chrono::milliseconds restore_window{std::chrono::seconds(SESSION_STALE_SECS)};
};

// The part of a store that describes where it is: the URL without a
// password, the sentinel set's URL when there is one.
std::string describe(const RedisOptions& options);

// Whether a script may change the store (and so waits for min_replicas).
bool writes(Script script);

// What takes back a write that was not confirmed: a script and its own
// arguments (the pinned time and key prefix go before them as for any call).
struct Undo {
    Script script = Script::Checkin;
    std::vector<std::string> args;
};

// How one call is made.
struct CallControl {
    // Appends the time by which the caller stops waiting, in milliseconds by
    // the Redis clock, as the script's last argument.
    bool deadline_arg = false;
    // Set to true when the call failed but its script may still have run (it
    // was written to the connection, or about to be, when the wait ended).
    bool* may_have_run = nullptr;
    // With min_replicas: what takes the write back when it is not confirmed.
    std::optional<Undo> undo;
};

// A reply, copied out of hiredis's tree.
struct Reply {
    enum class Kind { Nil, Integer, String, Array, Error };
    Kind kind = Kind::Nil;
    long long integer = 0;
    std::string text;  // String, Error (statuses read as strings)
    std::vector<Reply> elements;

    bool is_error() const { return kind == Kind::Error; }
};

class RedisLink {
public:
    // Starts the connection thread; connecting happens in the background.
    explicit RedisLink(RedisOptions options);
    // Stops the thread; calls still waiting fail as unavailable.
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    // Runs one script with the pinned time and the key prefix before `args`,
    // and waits for its reply, at most the request timeout from the request's
    // arrival (RequestArrival) or else from now. An error reply is
    // unavailable. A write not confirmed by min_replicas replicas in time is
    // unavailable, and the control's undo then runs in its place.
    std::expected<Reply, StoreError> call(Script script, std::vector<std::string> args, CallControl control = {});
    // Notes the epoch a probe found in the store (see above).
    void observe_epoch(const std::string& found);
    // When this link last found the store emptied; nothing when never.
    std::optional<std::chrono::steady_clock::time_point> emptied_at() const;
    // Waits at most `timeout` for the first connection attempt to end; true
    // when the store is connected.
    bool wait_connected(std::chrono::milliseconds timeout);
    // The time scripts take in place of the Redis clock; 0: the Redis clock.
    void pin_clock(std::int64_t seconds);
    [[nodiscard]] const RedisOptions& options() const;

private:
    struct Impl;  // the thread, the socket's coroutines and the queues (redis/link.cpp)
    std::unique_ptr<Impl> impl_;
};

}  // namespace license_server::seat::session
