// A Redis set-up that fails over by itself, for tests: a primary, one
// replica and three sentinels on free loopback ports, without persistence,
// each in its own temporary directory, all watching the primary "main".
// Sentinels notice a dead primary within a second and promote the replica
// within a few more. Tests skip when the machine has no redis-server.
#pragma once

#include "redis_server.hpp"

#include <hiredis/hiredis.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A reply from a direct connection; empty when the server did not answer.
using RedisReplyPtr = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;
RedisReplyPtr redis_command(std::uint16_t port, const std::vector<std::string>& args, const std::string& password = {});

class RedisSentinels {
public:
    static constexpr const char* MASTER = "main";

    RedisSentinels() = default;
    RedisSentinels(const RedisSentinels&) = delete;
    RedisSentinels& operator=(const RedisSentinels&) = delete;

    // Starts the servers and the sentinels and waits until the replica has
    // synced and every sentinel knows the replica and the other sentinels;
    // throws std::runtime_error when that takes more than 30 s. With a
    // password, the servers and the sentinels all require it.
    void start(const std::string& password = {});

    // "redis-sentinel://127.0.0.1:A,127.0.0.1:B,127.0.0.1:C/main/0".
    std::string url() const;
    // The port the sentinels name as the primary's; 0 when none answers.
    std::uint16_t primary_port() const;
    // The server on `port` (one of the two).
    RedisServer& server(std::uint16_t port);
    // Starts the server on `port` again, empty, as it was first started but
    // as a primary: the sentinels turn it into a replica once they see it.
    void restart_empty(std::uint16_t port);
    // Starts the server on `port` again, empty, as a replica of `primary`.
    void restart_as_replica(std::uint16_t port, std::uint16_t primary);
    // The server that is not on `port`.
    RedisServer& other(std::uint16_t port);
    // Waits until the sentinels name a primary other than `old_port` and it
    // says it is one; its port, or 0 after `timeout`.
    std::uint16_t wait_for_new_primary(std::uint16_t old_port, std::chrono::milliseconds timeout) const;
    // Waits until the server on `port` is a replica in sync with the primary.
    bool wait_synced_replica(std::uint16_t port, std::chrono::milliseconds timeout) const;

    std::array<RedisServer, 2> servers;
    std::array<RedisServer, 3> sentinels;
    std::string password;
    std::vector<std::string> server_options;  // what both servers were started with
};

}  // namespace test_support
