// Load benchmark for the seat server: an in-process server on 127.0.0.1 with
// a fresh identity and a temporary data directory, driven through the
// project's own client code.
//
//   seat-bench [--clients N] [--seconds S] [--documents D] [--idle I] [--rsa 1]
//
// Reports checkout + check-in exchanges per second and their latency
// percentiles with N concurrent clients (each exchange is one full TCP + TLS
// connection, as the protocol has it), and the server's resident memory with
// I idle connections held open. With --rsa 1 the identity has RSA-2048 keys,
// as scripts/make-tls-identity.sh makes them; otherwise ECDSA P-256.
#include "client.hpp"
#include "seat_harness.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

struct Options {
    int clients = 8;
    double seconds = 5;
    int documents = 20;
    int idle = 256;
    bool rsa = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const double value = std::strtod(argv[i + 1], nullptr);
        if (flag == "--clients") o.clients = static_cast<int>(value);
        else if (flag == "--seconds") o.seconds = value;
        else if (flag == "--documents") o.documents = static_cast<int>(value);
        else if (flag == "--idle") o.idle = static_cast<int>(value);
        else if (flag == "--rsa") o.rsa = value != 0;
    }
    return o;
}

// One client: checkout then check-in, again and again, until the deadline.
asio::awaitable<void> client_loop(std::string addr, license_core::tls::ClientTlsConfig tls, Clock::time_point deadline,
                                  std::vector<double>& latencies_ms, std::atomic<long>& failures) {
    while (Clock::now() < deadline) {
        const auto start = Clock::now();
        auto session = co_await license_server::client::checkout(addr, "bench", tls);
        if (!session) {
            failures++;
            continue;
        }
        license_server::client::CheckoutSession held = *session;
        auto released = co_await license_server::client::release_session(addr, std::move(held), tls);
        if (!released) failures++;
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    test_support::SeatServerOptions server_options;
    if (options.rsa) server_options.identity.key_type = test_support::KeyType::Rsa2048;
    test_support::SeatServer server(server_options);
    // Several documents of the benchmarked product, plenty of seats: every
    // checkout lists the store and reads oauth.json, as in production.
    for (int i = 0; i < options.documents; ++i) {
        server.add_license(fmt::format("BENCH-{:04d}", i), "bench", 1000);
    }
    const auto tls = server.client_tls();

    // ---- throughput and latency ------------------------------------------
    const auto rss_before = resident_kib();
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(options.clients));
    std::atomic<long> failures{0};
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    {
        asio::io_context io;
        for (int c = 0; c < options.clients; ++c) {
            asio::co_spawn(io, client_loop(server.addr(), tls, deadline, latencies[static_cast<std::size_t>(c)], failures),
                           asio::detached);
        }
        std::thread helper([&io] { io.run(); });
        io.run();
        helper.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    const double pairs_per_sec = static_cast<double>(all.size()) / elapsed;

    std::cout << fmt::format("clients={} documents={} keys={} seconds={:.1f}\n", options.clients, options.documents,
                             options.rsa ? "RSA-2048" : "ECDSA P-256", elapsed);
    std::cout << fmt::format("checkout+checkin pairs: {} ({:.0f}/s, {:.0f} requests/s), failures: {}\n", all.size(),
                             pairs_per_sec, 2 * pairs_per_sec, failures.load());
    std::cout << fmt::format("pair latency ms: p50 {:.2f}  p90 {:.2f}  p99 {:.2f}  max {:.2f}\n", percentile(all, 0.5),
                             percentile(all, 0.9), percentile(all, 0.99), percentile(all, 1.0));
    std::cout << fmt::format("sessions left: {}\n", server.sessions().release_all().value_or(0));

    // ---- memory of idle connections ----------------------------------------
    const auto rss_loaded = resident_kib();
    std::vector<asio::ip::tcp::socket> idle;
    asio::io_context idle_io;
    for (int i = 0; i < options.idle; ++i) {
        asio::ip::tcp::socket s(idle_io);
        s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        idle.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto rss_idle = resident_kib();
    std::cout << fmt::format("process RSS KiB: start {}  after load {}  with {} idle connections {} ({:+.1f} KiB each)\n",
                             rss_before, rss_loaded, options.idle, rss_idle,
                             options.idle ? static_cast<double>(rss_idle - rss_loaded) / options.idle : 0.0);
    idle.clear();
    return failures.load() == 0 ? 0 : 1;
}
