// The connection to the Redis server behind a shared session store: one
// dedicated thread owns it (plain TCP or TLS), writes requests as they come,
// pipelined, and hands each reply to the caller that waits for it. A caller
// waits at most the request timeout; when Redis cannot be reached (or answers
// too late) the call fails with UNAVAILABLE_ERROR, at once while the link is
// known to be down. The thread reconnects with backoff and logs once when the
// store goes down and once when it is back. Safe to call from any number of
// threads.
#pragma once

#include "seat/redis/redis_url.hpp"
#include "seat/session_backend.hpp"
#include "seat/redis/scripts.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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
    // and waits for its reply, at most the request timeout. An error reply
    // is an error "redis: <text>".
    std::expected<Reply, StoreError> call(Script script, std::vector<std::string> args);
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
