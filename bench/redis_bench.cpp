// The cost of shared seat accounting: a checkout (and the check-in that
// returns it) on the Redis session backend against the memory store, and
// with one replica against three on the same Redis.
//
//   seat-redis-bench [--clients N] [--seconds S] [--exchanges 0|1]
//
// Starts its own redis-server (on PATH) on a free loopback port, without
// persistence. Two tables in Markdown on standard output:
//   backend    checkout_best + checkin pairs straight on the session backend,
//              N caller threads (default 8) for S seconds (default 3); with
//              three replicas the callers are spread over three backends,
//              each with its own connection, as three servers would be;
//   exchanges  (unless --exchanges 0) checkout + check-in exchanges through
//              in-process seat servers and the project's client code, each
//              exchange a full TLS connection, callers spread over 1 or 3
//              servers.
//   confirmed  checkout_best + checkin pairs on a primary with one Redis
//              replica, with sessions_min_replicas 0 and 1 (each write
//              waits for the replica's WAIT), through 1 and 3 backends.
// Load generator and servers share the machine, so the figures compare the
// rows with each other; they are no absolute capacity.
#include "bench_support.hpp"
#include "license_core/log.hpp"
#include "redis_server.hpp"
#include "seat/redis_backend.hpp"
#include "seat/session.hpp"
#include "seat_harness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

namespace {

namespace session = license_server::seat::session;
namespace protocol = license_core::protocol;
using Clock = std::chrono::steady_clock;

struct Row {
    std::uint64_t pairs = 0;
    std::uint64_t failures = 0;
    double seconds = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// Runs `op` (one pair; false on failure) on `clients` threads for `seconds`.
template <typename Op>
Row measure(int clients, double seconds, Op op) {
    std::atomic<bool> stop = false;
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<std::uint64_t> failures = 0;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto& mine = latencies[static_cast<std::size_t>(c)];
            while (!stop.load(std::memory_order_relaxed)) {
                const auto t0 = Clock::now();
                if (!op(c)) ++failures;
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    Row row;
    row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::ranges::sort(all);
    row.pairs = all.size();
    row.failures = failures;
    if (!all.empty()) {
        row.p50_us = all[all.size() / 2];
        row.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return row;
}

void print_row(std::string_view backend, int replicas, int clients, const Row& r) {
    std::cout << fmt::format("| {} | {} | {} | {:.0f} | {:.0f} | {:.0f} | {} |\n", backend, replicas, clients,
                             static_cast<double>(r.pairs) / r.seconds, r.p50_us, r.p99_us, r.failures);
}

std::shared_ptr<session::RedisBackend> redis_backend(const test_support::RedisServer& redis,
                                                     unsigned min_replicas = 0) {
    session::RedisOptions options;
    options.address = *session::parse_redis_url(redis.url());
    options.prefix = "bench";
    options.min_replicas = min_replicas;
    auto b = std::make_shared<session::RedisBackend>(std::move(options));
    if (!b->wait_connected(std::chrono::seconds(5))) throw std::runtime_error("redis: no connection");
    return b;
}

// A checkout on one of `backends` (by caller) and the check-in that returns it.
bool backend_pair(const std::vector<std::shared_ptr<session::SessionBackend>>& backends, int caller) {
    static const session::Candidate candidates[] = {{"L-1", 1'000'000}};
    auto& b = *backends[static_cast<std::size_t>(caller) % backends.size()];
    auto g = b.checkout_best("cad", candidates, "127.0.0.1:1", "bench");
    if (!g || !*g) return false;
    auto r = b.checkin((*g)->result.session_token);
    return r && *r;
}

bool exchange_pair(const std::vector<std::unique_ptr<test_support::SeatServer>>& servers, int caller) {
    auto& server = *servers[static_cast<std::size_t>(caller) % servers.size()];
    auto r = server.send(protocol::CheckoutRequest{"cad", {}, {}});
    if (!r) return false;
    const auto* ok = std::get_if<protocol::CheckoutResponse>(&*r);
    if (!ok) return false;
    auto back = server.send(protocol::CheckinRequest{ok->session_token});
    return back && std::holds_alternative<protocol::CheckinResponse>(*back);
}

}  // namespace

int main(int argc, char** argv) {
    auto flags = bench::numeric_flags(argc, argv);
    const int clients = flags.contains("--clients") ? std::max(1, static_cast<int>(flags["--clients"])) : 8;
    const double seconds = flags.contains("--seconds") ? flags["--seconds"] : 3;
    const bool exchanges = !flags.contains("--exchanges") || flags["--exchanges"] != 0;
    if (test_support::RedisServer::executable().empty()) {
        std::cerr << "seat-redis-bench: no redis-server on PATH\n";
        return 1;
    }
    license_core::log::install_subscriber(*license_core::log::Filter::parse("warn"), false,
                                          license_core::log::Output::Stderr);
    test_support::RedisServer redis;
    redis.start();
    std::uint64_t failed = 0;

    std::cout << "| backend | replicas | callers | checkout + check-in pairs/s | p50 µs | p99 µs | failures |\n"
                 "|---|---|---|---|---|---|---|\n";
    {
        std::vector<std::shared_ptr<session::SessionBackend>> memory{std::make_shared<session::SessionStore>()};
        const auto row = measure(clients, seconds, [&](int c) { return backend_pair(memory, c); });
        print_row("memory", 1, clients, row);
        failed += row.failures;
    }
    for (int replicas : {1, 3}) {
        for (int callers : {1, clients}) {
            std::vector<std::shared_ptr<session::SessionBackend>> backends;
            for (int i = 0; i < replicas; ++i) backends.push_back(redis_backend(redis));
            const auto row = measure(callers, seconds, [&](int c) { return backend_pair(backends, c); });
            print_row("redis", replicas, callers, row);
            failed += row.failures;
        }
    }

    {
        // A primary with one replica, as sessions_min_replicas needs.
        test_support::RedisServer primary;
        test_support::RedisServer replica;
        primary.start({"--repl-diskless-sync-delay", "0"});
        replica.start({"--replicaof", "127.0.0.1", std::to_string(primary.port())});
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the first sync
        std::cout << "\n| min_replicas | replicas | callers | checkout + check-in pairs/s | p50 µs | p99 µs | failures |\n"
                     "|---|---|---|---|---|---|---|\n";
        for (unsigned min_replicas : {0u, 1u}) {
            for (int replicas : {1, 3}) {
                for (int callers : {1, clients}) {
                    std::vector<std::shared_ptr<session::SessionBackend>> backends;
                    for (int i = 0; i < replicas; ++i) backends.push_back(redis_backend(primary, min_replicas));
                    const auto row = measure(callers, seconds, [&](int c) { return backend_pair(backends, c); });
                    print_row(std::to_string(min_replicas), replicas, callers, row);
                    failed += row.failures;
                }
            }
        }
    }

    if (exchanges) {
        std::cout << "\n| sessions | servers | clients | checkout + check-in exchange pairs/s | p50 µs | p99 µs | failures |\n"
                     "|---|---|---|---|---|---|---|\n";
        auto identity = test_support::make_tls_identity();
        for (const auto& [backend, replicas] : {std::pair{"memory", 1}, std::pair{"redis", 1}, std::pair{"redis", 3}}) {
            std::vector<std::unique_ptr<test_support::SeatServer>> servers;
            for (int i = 0; i < replicas; ++i) {
                test_support::SeatServerOptions options;
                if (std::string_view(backend) == "redis") options.backend = redis_backend(redis);
                servers.push_back(std::make_unique<test_support::SeatServer>(options, identity));
                servers.back()->add_license("L-1", "cad", 1'000'000);
            }
            const auto row = measure(clients, seconds, [&](int c) { return exchange_pair(servers, c); });
            print_row(backend, replicas, clients, row);
            failed += row.failures;
        }
    }
    return failed == 0 ? 0 : 1;
}
