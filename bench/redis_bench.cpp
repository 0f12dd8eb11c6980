// The cost of shared seat accounting: a checkout (and the check-in that
// returns it) on the Redis session backend against the memory store, and
// with one replica against three on the same Redis.
//
//   seat-redis-bench [--clients N] [--seconds S] [--exchanges 0|1] [--policy 0|1]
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
//   policy     (with --policy 1) checkout_best + checkin pairs on each
//              backend, and exchanges through one in-process server, without
//              a seat policy and with one of 100 rules on the product and
//              1,000 group entries, 100 live sessions of group members held
//              throughout; the ratio is the policy's cost.
// Load generator and servers share the machine, so the figures compare the
// rows with each other; they are no absolute capacity.
#include "bench_support.hpp"
#include "license_core/log.hpp"
#include "redis_server.hpp"
#include "seat/policy_source.hpp"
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

// One checkout + check-in exchange with `server`.
bool exchange_with(test_support::SeatServer& server) {
    auto r = server.send(protocol::CheckoutRequest{"cad", {}, {}});
    if (!r) return false;
    const auto* ok = std::get_if<protocol::CheckoutResponse>(&*r);
    if (!ok) return false;
    auto back = server.send(protocol::CheckinRequest{ok->session_token});
    return back && std::holds_alternative<protocol::CheckinResponse>(*back);
}

bool exchange_pair(const std::vector<std::unique_ptr<test_support::SeatServer>>& servers, int caller) {
    return exchange_with(*servers[static_cast<std::size_t>(caller) % servers.size()]);
}

namespace policy = license_server::seat::policy;

// 100 rules on "cad" (30 reservations, 30 maxima, 30 per-client limits, 5
// allow and 5 deny lists) over 10 groups of 100 entries: 97 names, two globs
// and a network each. The callers "bench" and "license-client" (the seat
// servers' client certificate) are in group g0.
std::string large_policy() {
    std::string text = "[groups]\n";
    for (int g = 0; g < 10; ++g) {
        text += fmt::format("g{} = [", g);
        for (int m = 0; m < 97; ++m) text += fmt::format("\"user-{}-{}\", ", g, m);
        text += fmt::format("\"cad-{}-*\", \"ws-?{}\", \"net:10.{}.0.0/16\"]\n", g, g, g);
    }
    text.replace(text.find("\"user-0-0\""), 10, "\"bench\"");
    text.replace(text.find("\"user-0-1\""), 10, "\"license-client\"");
    for (int r = 0; r < 100; ++r) {
        const int g = r % 10;
        text += "\n[[rule]]\nproduct = \"cad\"\n";
        if (r < 30) text += fmt::format("reserve = 1\nfor = \"group:g{}\"\n", g);
        else if (r < 60) text += fmt::format("max = 1000000\nfor = \"group:g{}\"\n", g);
        else if (r < 90) text += fmt::format("per_client = 1000000\nfor = \"group:g{}\"\n", g);
        else if (r < 95) text += fmt::format("allow = [\"group:g{}\", \"group:g0\"]\n", g);
        else text += fmt::format("deny = [\"user:nobody-{}\"]\n", r);
    }
    return text;
}

// The policy table: each row without and with the policy, and their ratio.
std::uint64_t policy_table(const test_support::RedisServer& redis, int clients, double seconds) {
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "policy.toml", large_policy());
    auto source = policy::PolicySource::open(dir.path() / "policy.toml");
    if (!source || !(*source)->loaded()) throw std::runtime_error("policy: " + (source ? "none" : source.error()));
    const auto rules = (*source)->loaded();
    static const session::Candidate candidates[] = {{"L-1", 1'000'000}};
    // 100 live sessions of members of every group, counted by each checkout.
    const auto preload = [](session::SessionBackend& b, const policy::Policy* p) {
        for (int i = 0; i < 100; ++i) {
            auto g = b.checkout_best("cad", candidates, "10.1.0.1:1", fmt::format("user-{}-{}", i % 10, i), p);
            if (!g || !g->grant) throw std::runtime_error("policy: preload refused");
        }
    };
    const auto pair = [&](session::SessionBackend& b, const policy::Policy* p) {
        auto g = b.checkout_best("cad", candidates, "127.0.0.1:1", "bench", p);
        if (!g || !g->grant) return false;
        auto r = b.checkin(g->grant->result.session_token);
        return r && *r;
    };
    std::uint64_t failed = 0;
    std::cout << "\n| measured | callers | pairs/s without policy | with policy | p50 µs without | with | ratio (time per pair) |\n"
                 "|---|---|---|---|---|---|---|\n";
    const auto print = [&](std::string_view what, int callers, const Row& plain, const Row& with) {
        const double a = static_cast<double>(plain.pairs) / plain.seconds;
        const double b = static_cast<double>(with.pairs) / with.seconds;
        std::cout << fmt::format("| {} | {} | {:.0f} | {:.0f} | {:.0f} | {:.0f} | {:.2f} |\n", what, callers, a, b,
                                 plain.p50_us, with.p50_us, b > 0 ? a / b : 0.0);
        failed += plain.failures + with.failures;
    };
    for (const bool on_redis : {false, true}) {
        std::shared_ptr<session::SessionBackend> b;
        if (on_redis) {
            b = redis_backend(redis);
            (void)b->release_all();
        } else {
            b = std::make_shared<session::SessionStore>();
        }
        preload(*b, rules.get());
        for (int callers : {1, clients}) {
            const auto plain = measure(callers, seconds, [&](int) { return pair(*b, nullptr); });
            const auto with = measure(callers, seconds, [&](int) { return pair(*b, rules.get()); });
            print(on_redis ? "redis backend" : "memory backend", callers, plain, with);
        }
    }
    // Through a seat server: TLS, the handler and the policy's file watch.
    std::unique_ptr<test_support::SeatServer> servers[2];
    auto identity = test_support::make_tls_identity();
    for (int i = 0; i < 2; ++i) {
        test_support::SeatServerOptions options;
        if (i == 1) options.policy = *source;
        servers[i] = std::make_unique<test_support::SeatServer>(options, identity);
        servers[i]->add_license("L-1", "cad", 1'000'000);
        preload(servers[i]->backend(), i == 1 ? rules.get() : nullptr);
    }
    const auto exchange = [&](int i) {
        return [&, i](int) { return exchange_with(*servers[i]); };
    };
    const auto plain = measure(clients, seconds, exchange(0));
    const auto with = measure(clients, seconds, exchange(1));
    print("exchanges, memory", clients, plain, with);
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    auto flags = bench::numeric_flags(argc, argv);
    const int clients = flags.contains("--clients") ? std::max(1, static_cast<int>(flags["--clients"])) : 8;
    const double seconds = flags.contains("--seconds") ? flags["--seconds"] : 3;
    const bool exchanges = !flags.contains("--exchanges") || flags["--exchanges"] != 0;
    const bool with_policy = flags.contains("--policy") && flags["--policy"] != 0;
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
    if (with_policy) failed += policy_table(redis, clients, seconds);
    return failed == 0 ? 0 : 1;
}
