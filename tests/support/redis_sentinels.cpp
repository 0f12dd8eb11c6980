/*
 * Runs a Redis primary, a replica and three sentinels on loopback, and lets a test find the
 * current primary and wait for a failover. start comes first: it launches the servers, then the
 * sentinels, and returns only when the replica has synced and the sentinels know it and each
 * other. Later questions go through redis_command on a fresh connection each time, so they work
 * across restarts and role changes. The options and password stored by start are used again when a
 * server is restarted.
 */
#include "redis_sentinels.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <thread>

namespace test_support {

// The result is null when the connection fails or times out. An error sent by Redis is a non-null
// reply of type REDIS_REPLY_ERROR, so callers must check the type too.
RedisReplyPtr redis_command(std::uint16_t port, const std::vector<std::string>& args, const std::string& password) {
    RedisReplyPtr none(nullptr, &freeReplyObject);
    timeval limit{2, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, limit);
    // hiredis reports most connection failures in a context with err set, which still has to be
    // freed.
    if (!c || c->err) {
        if (c) redisFree(c);
        return none;
    }
    // The limit given at connect does not cover commands; this one does.
    redisSetTimeout(c, limit);
    if (!password.empty()) {
        // The reply is dropped: if the login fails, a server that needs a password answers the
        // command below with an error.
        auto* auth = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password.c_str()));
        if (auth) freeReplyObject(auth);
    }
    // Passing lengths lets arguments hold spaces or zero bytes. The pointers refer to args, which
    // outlives the call.
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    redisFree(c);
    return RedisReplyPtr(reply, &freeReplyObject);
}

namespace {

// The condition is tested before the clock, so it runs at least once even with a zero timeout. A
// slow condition is not cut short and can carry the wait past the limit.
bool wait_until(std::chrono::milliseconds timeout, auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Zero also stands for a null or error reply, so callers need only compare a number.
std::size_t array_size(const RedisReplyPtr& r) { return r && r->type == REDIS_REPLY_ARRAY ? r->elements : 0; }

}  // namespace

void RedisSentinels::start(const std::string& pw) {
    password = pw;
    // A replica syncs at once, not after the default five seconds' wait for others.
    server_options = {"--repl-diskless-sync-delay", "0"};
    // Both servers get both options, because a failover swaps roles: a former primary needs
    // masterauth to follow the new one.
    if (!password.empty()) {
        server_options.insert(server_options.end(), {"--requirepass", password, "--masterauth", password});
    }
    servers[0].start(server_options);
    auto replica_options = server_options;
    replica_options.insert(replica_options.end(), {"--replicaof", "127.0.0.1", std::to_string(servers[0].port())});
    servers[1].start(replica_options);
    // The final 2 is the quorum: two of the three sentinels must agree that the primary is down,
    // after 1000 ms without a valid answer.
    std::string config = fmt::format(
        "sentinel monitor {0} 127.0.0.1 {1} 2\n"
        "sentinel down-after-milliseconds {0} 1000\n"
        "sentinel failover-timeout {0} 4000\n"
        "sentinel parallel-syncs {0} 1\n",
        MASTER, servers[0].port());
    // auth-pass is what the sentinels use towards the servers; requirepass guards the sentinels
    // themselves.
    if (!password.empty()) config += fmt::format("sentinel auth-pass {} {}\nrequirepass {}\n", MASTER, password, password);
    for (auto& s : sentinels) s.start_sentinel(config);
    if (!wait_synced_replica(servers[1].port(), std::chrono::seconds(30))) {
        throw std::runtime_error("the Redis replica did not sync");
    }
    const bool known = wait_until(std::chrono::seconds(30), [&] {
        for (auto& s : sentinels) {
            // A sentinel does not list itself, so with three running each must report two others,
            // besides the one replica.
            if (array_size(redis_command(s.port(), {"SENTINEL", "replicas", MASTER}, password)) != 1) return false;
            if (array_size(redis_command(s.port(), {"SENTINEL", "sentinels", MASTER}, password)) != 2) return false;
        }
        return true;
    });
    if (!known) throw std::runtime_error("the sentinels did not find the replica and each other");
}

// Lists all three sentinels so that a client can start while one is down. The password is not part
// of the URL.
std::string RedisSentinels::url() const {
    return fmt::format("redis-sentinel://127.0.0.1:{},127.0.0.1:{},127.0.0.1:{}/{}/0", sentinels[0].port(),
                       sentinels[1].port(), sentinels[2].port(), MASTER);
}

std::uint16_t RedisSentinels::primary_port() const {
    for (const auto& s : sentinels) {
        if (!s.running()) continue;
        auto r = redis_command(s.port(), {"SENTINEL", "get-master-addr-by-name", MASTER}, password);
        if (array_size(r) == 2) return static_cast<std::uint16_t>(std::stoi(r->element[1]->str));
    }
    return 0;
}

// Without --replicaof the server comes up as a primary of its own until it is told otherwise.
void RedisSentinels::restart_empty(std::uint16_t port) { server(port).start(server_options); }

void RedisSentinels::restart_as_replica(std::uint16_t port, std::uint16_t primary) {
    // Works on a copy, so that server_options stays free of --replicaof for later restarts.
    auto options = server_options;
    options.insert(options.end(), {"--replicaof", "127.0.0.1", std::to_string(primary)});
    server(port).start(options);
}

// A port that is not the first server's selects the second, even the 0 that primary_port returns
// on failure, so pass only ports of these two servers.
RedisServer& RedisSentinels::server(std::uint16_t port) { return servers[0].port() == port ? servers[0] : servers[1]; }

RedisServer& RedisSentinels::other(std::uint16_t port) { return servers[0].port() == port ? servers[1] : servers[0]; }

// Needs two witnesses: a sentinel must name a port other than old_port, and the server there must
// itself report the role "master". Returns 0 on timeout.
std::uint16_t RedisSentinels::wait_for_new_primary(std::uint16_t old_port, std::chrono::milliseconds timeout) const {
    std::uint16_t found = 0;
    wait_until(timeout, [&] {
        const auto port = primary_port();
        if (port == 0 || port == old_port) return false;
        auto role = redis_command(port, {"ROLE"}, password);
        if (array_size(role) == 0 || std::string(role->element[0]->str) != "master") return false;
        found = port;
        return true;
    });
    return found;
}

// The role check rules out a primary, and the other two ask for a live link with no initial sync
// running. A server that does not answer counts as not synced yet.
bool RedisSentinels::wait_synced_replica(std::uint16_t port, std::chrono::milliseconds timeout) const {
    return wait_until(timeout, [&] {
        auto info = redis_command(port, {"INFO", "replication"}, password);
        if (!info || info->type != REDIS_REPLY_STRING) return false;
        const std::string text(info->str, info->len);
        return text.find("role:slave") != std::string::npos &&
               text.find("master_link_status:up") != std::string::npos &&
               text.find("master_sync_in_progress:0") != std::string::npos;
    });
}

}  // namespace test_support
