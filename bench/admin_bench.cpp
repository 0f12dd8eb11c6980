// The admin and health paths with many live sessions: a /metrics scrape, a
// /healthz probe, `status --limit 1000` and a release by token prefix, at
// 1,000, 10,000 and 100,000 sessions, on the memory store and on Redis; then
// checkouts with and without 8 scrape loops at the largest size.
//
//   seat-admin-bench [--max-sessions N] [--seconds S] [--redis 0|1] [--memory 0|1]
//
// Each backend gets one in-process seat server with a metrics port. Sessions
// are opened straight on its backend (10 documents of one product), so the
// fill costs no TLS exchanges; every measured request goes through the
// server's ports as a client's would: the scrape and probe over plain HTTP,
// the status through the project's client code with the administrator's
// certificate (a full TLS exchange each). The release by prefix is timed on
// the backend itself, where its cost lies, and so is a whole snapshot: what
// every status cost before limits, and on Redis every scrape and probe
// before the counters (the memory store counted its pairs already). The checkout windows run S
// seconds (default 3) of checkout + check-in exchanges on 4 client threads,
// first alone, then with 8 threads each scraping /metrics and /healthz in a
// loop. Starts its own redis-server (on PATH) unless --redis 0.
//
// Output: two Markdown tables on standard output. Load generator and servers
// share the machine: the figures compare rows and runs, they are no capacity.
#include "bench_support.hpp"
#include "license_core/log.hpp"
#include "redis_server.hpp"
#include "seat/redis_backend.hpp"
#include "seat/session.hpp"
#include "seat_harness.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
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

constexpr int DOCUMENTS = 10;
constexpr std::uint32_t SEATS_PER_DOCUMENT = 1'000'000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Timing {
    double p50 = 0;
    double max = 0;
};

Timing timing(std::vector<double> ms) {
    std::ranges::sort(ms);
    if (ms.empty()) return {};
    return {ms[ms.size() / 2], ms.back()};
}

// One GET on the metrics port; its status code (0 when the exchange failed).
int http_get(std::uint16_t port, std::string_view path) {
    try {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        asio::write(socket, asio::buffer(fmt::format("GET {} HTTP/1.1\r\nHost: bench\r\n\r\n", path)));
        std::string response;
        std::error_code ec;
        asio::read(socket, asio::dynamic_buffer(response), ec);
        if (!response.starts_with("HTTP/1.1 ")) return 0;
        return std::stoi(response.substr(9, 3));
    } catch (const std::exception&) {
        return 0;
    }
}

protocol::ClientMessage status_request(std::uint32_t limit) {
    protocol::StatusRequest request;
    request.limit = limit;
    return request;
}

// Opens sessions straight on the backend until it holds `total`; their tokens.
std::vector<std::string> fill(session::SessionBackend& backend, std::size_t from, std::size_t total) {
    std::vector<std::string> docs;
    for (int d = 0; d < DOCUMENTS; ++d) docs.push_back(fmt::format("L-{}", d));
    std::vector<std::vector<std::string>> made(2);
    std::atomic<std::size_t> next = from;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < made.size(); ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i; (i = next.fetch_add(1)) < total;) {
                const session::Candidate one[] = {{docs[i % docs.size()], SEATS_PER_DOCUMENT}};
                auto g = backend.checkout_best("cad", one, "127.0.0.1:1", "bench");
                if (g && *g) made[t].push_back((*g)->result.session_token);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> out = std::move(made[0]);
    out.insert(out.end(), made[1].begin(), made[1].end());
    return out;
}

struct Window {
    double pairs_per_s = 0;
    std::uint64_t failures = 0;
    std::uint64_t scrapes = 0;
};

// Checkout + check-in exchanges on 4 threads for `seconds`, with `scrapers`
// threads scraping the metrics port meanwhile.
Window checkouts(const test_support::SeatServer& server, double seconds, int scrapers) {
    std::atomic<bool> stop = false;
    std::atomic<std::uint64_t> pairs = 0, failures = 0, scrapes = 0;
    std::vector<std::thread> threads;
    for (int s = 0; s < scrapers; ++s) {
        threads.emplace_back([&, s] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (http_get(server.metrics_port(), s % 2 == 0 ? "/metrics" : "/healthz") != 0) ++scrapes;
            }
        });
    }
    const auto t0 = Clock::now();
    for (int c = 0; c < 4; ++c) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                auto r = server.send(protocol::CheckoutRequest{"cad", {}, {}});
                const auto* ok = r ? std::get_if<protocol::CheckoutResponse>(&*r) : nullptr;
                if (!ok) {
                    ++failures;
                    continue;
                }
                auto back = server.send(protocol::CheckinRequest{ok->session_token});
                if (back && std::holds_alternative<protocol::CheckinResponse>(*back)) {
                    ++pairs;
                } else {
                    ++failures;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    return {static_cast<double>(pairs) / (ms_since(t0) / 1000), failures, scrapes};
}

std::shared_ptr<session::RedisBackend> redis_backend(const test_support::RedisServer& redis) {
    session::RedisOptions options;
    options.address = *session::parse_redis_url(redis.url());
    options.prefix = "bench";
    auto b = std::make_shared<session::RedisBackend>(std::move(options));
    if (!b->wait_connected(std::chrono::seconds(5))) throw std::runtime_error("redis: no connection");
    return b;
}

// After a request that held the store past the time-out of those behind it.
void wait_until_answering(session::SessionBackend& backend) {
    for (int i = 0; i < 600 && !backend.active_count("L-0", "cad"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

struct Run {
    std::string name;
    std::shared_ptr<session::SessionBackend> backend;
};

}  // namespace

int main(int argc, char** argv) {
    auto flags = bench::numeric_flags(argc, argv);
    const auto max_sessions = static_cast<std::size_t>(flags.contains("--max-sessions") ? flags["--max-sessions"] : 100'000);
    const double seconds = flags.contains("--seconds") ? flags["--seconds"] : 3;
    const bool with_redis = !flags.contains("--redis") || flags["--redis"] != 0;
    const bool with_memory = !flags.contains("--memory") || flags["--memory"] != 0;
    license_core::log::install_subscriber(*license_core::log::Filter::parse("error"), false,
                                          license_core::log::Output::Stderr);

    test_support::RedisServer redis;
    std::vector<Run> runs;
    if (with_memory) runs.push_back({"memory", std::make_shared<session::SessionStore>()});
    if (with_redis) {
        if (test_support::RedisServer::executable().empty()) {
            std::cerr << "seat-admin-bench: no redis-server on PATH\n";
            return 1;
        }
        redis.start();
        runs.push_back({"redis", redis_backend(redis)});
    }

    std::uint64_t failed = 0;
    std::cout << "| backend | sessions | /metrics p50 / max ms | /healthz p50 / max ms | status --limit 1000 p50 / max ms"
                 " | release by prefix p50 / max ms | whole snapshot p50 ms |\n|---|---|---|---|---|---|---|\n";
    std::vector<std::string> windows;
    for (auto& run : runs) {
        test_support::SeatServerOptions options;
        options.backend = run.backend;
        options.metrics = license_server::seat::MetricsLimits{};
        test_support::SeatServer server(options);
        for (int d = 0; d < DOCUMENTS; ++d) server.add_license(fmt::format("L-{}", d), "cad", SEATS_PER_DOCUMENT);

        std::vector<std::string> tokens;
        for (std::size_t size : {std::size_t{1'000}, std::size_t{10'000}, std::size_t{100'000}}) {
            if (size > max_sessions) break;
            auto more = fill(*run.backend, tokens.size(), size);
            tokens.insert(tokens.end(), more.begin(), more.end());

            std::vector<double> metrics_ms, health_ms, status_ms, release_ms, snapshot_ms;
            for (int i = 0; i < 10; ++i) {
                auto t0 = Clock::now();
                if (http_get(server.metrics_port(), "/metrics") != 200) ++failed;
                metrics_ms.push_back(ms_since(t0));
                t0 = Clock::now();
                if (http_get(server.metrics_port(), "/healthz") != 200) ++failed;
                health_ms.push_back(ms_since(t0));
            }
            for (int i = 0; i < 5; ++i) {
                const auto t0 = Clock::now();
                auto r = server.send(status_request(1000), /*as_admin=*/true);
                status_ms.push_back(ms_since(t0));
                if (!r || !std::holds_alternative<protocol::StatusResponse>(*r)) ++failed;
            }
            // Release a few by prefix and open as many again, so the size holds.
            for (int i = 0; i < 10 && !tokens.empty(); ++i) {
                const auto token = tokens.back();
                tokens.pop_back();
                const auto t0 = Clock::now();
                auto r = run.backend->release_prefix(token.substr(0, session::TOKEN_PREFIX_LEN));
                release_ms.push_back(ms_since(t0));
                if (!r || !*r) ++failed;
            }
            auto refill = fill(*run.backend, tokens.size(), size);
            tokens.insert(tokens.end(), refill.begin(), refill.end());

            // Last, once: on Redis a whole snapshot holds the store for its
            // whole run, and whatever waits behind it may time out.
            const auto t0 = Clock::now();
            const bool whole = run.backend->snapshot().has_value();
            snapshot_ms.push_back(ms_since(t0));
            wait_until_answering(*run.backend);

            const auto m = timing(metrics_ms), h = timing(health_ms), s = timing(status_ms), r = timing(release_ms),
                       w = timing(snapshot_ms);
            std::cout << fmt::format(
                             "| {} | {} | {:.2f} / {:.2f} | {:.2f} / {:.2f} | {:.1f} / {:.1f} | {:.3f} / {:.3f} | {:.1f}{} |\n",
                             run.name, size, m.p50, m.max, h.p50, h.max, s.p50, s.max, r.p50, r.max, w.p50,
                             whole ? "" : " (timed out)")
                      << std::flush;
        }

        // Alternated, so that a change in the machine's load falls on both.
        Window alone, scraped;
        for (int round = 0; round < 2; ++round) {
            const auto a = checkouts(server, seconds, 0);
            const auto b = checkouts(server, seconds, 8);
            alone.pairs_per_s += a.pairs_per_s / 2;
            scraped.pairs_per_s += b.pairs_per_s / 2;
            alone.failures += a.failures;
            scraped.failures += b.failures;
            scraped.scrapes += b.scrapes;
        }
        failed += alone.failures + scraped.failures;
        windows.push_back(fmt::format("| {} | {} | {:.0f} | {:.0f} ({} scrapes) | {:.2f} |", run.name, tokens.size(),
                                      alone.pairs_per_s, scraped.pairs_per_s, scraped.scrapes,
                                      alone.pairs_per_s > 0 ? scraped.pairs_per_s / alone.pairs_per_s : 0.0));
    }
    std::cout << "\n| backend | sessions held | checkout + check-in pairs/s alone | with 8 scrape loops | ratio |\n"
                 "|---|---|---|---|---|\n";
    for (const auto& w : windows) std::cout << w << '\n';
    if (failed != 0) std::cerr << "seat-admin-bench: " << failed << " requests failed\n";
    return failed == 0 ? 0 : 1;
}
