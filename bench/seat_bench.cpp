// Load benchmark for the seat server: an in-process server on 127.0.0.1 with
// a fresh identity and a temporary data directory, driven through the
// project's own client code.
//
//   seat-bench [--clients N] [--seconds S] [--documents D] [--idle I] [--rsa 1]
//              [--hostile H] [--hostile-mib M]
//
// Reports checkout + check-in exchanges per second and their latency
// percentiles with N concurrent clients (each exchange is one full TCP + TLS
// connection, as the protocol has it), and the server's resident memory with
// I idle connections held open. With --rsa 1 the identity has RSA-2048 keys,
// as scripts/make-tls-identity.sh makes them; otherwise ECDSA P-256.
//
// The hostile scenario runs the same load again while H other connections
// (clients with a valid certificate) send M MiB payloads of the costliest
// shape, a request object with as many distinct members as fit, each on a new
// connection once the server has dealt with the one before; H 0 skips it.
#include "bench_support.hpp"
#include "client.hpp"
#include "license_core/wire.hpp"
#include "seat_harness.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int clients = 8;
    double seconds = 5;
    int documents = 20;
    int idle = 256;
    bool rsa = false;
    int hostile = 2;
    double hostile_mib = 16;
};

Options parse(int argc, char** argv) {
    Options o;
    for (const auto& [flag, value] : bench::numeric_flags(argc, argv)) {
        if (flag == "--clients") o.clients = static_cast<int>(value);
        else if (flag == "--seconds") o.seconds = value;
        else if (flag == "--documents") o.documents = static_cast<int>(value);
        else if (flag == "--idle") o.idle = static_cast<int>(value);
        else if (flag == "--rsa") o.rsa = value != 0;
        else if (flag == "--hostile") o.hostile = static_cast<int>(value);
        else if (flag == "--hostile-mib") o.hostile_mib = value;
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

// A frame whose payload is a checkout for a product without licences, widened
// with distinct members to `length` bytes.
license_core::wire::Bytes wide_frame(std::size_t length) {
    std::string json = R"({"type":"checkout","product_id":"hostile")";
    for (std::size_t i = 0; json.size() + 16 < length; ++i) json += fmt::format(R"(,"m{:09}":0)", i);
    json.append(length - 1 - json.size(), ' ');
    json += '}';
    license_core::wire::Bytes frame;
    frame.reserve(4 + json.size());
    for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(json.size() >> shift));
    frame.insert(frame.end(), json.begin(), json.end());
    return frame;
}

// One hostile client: sends the frame on a fresh connection, waits until the
// server ends that connection, and again. Stopped from outside.
asio::awaitable<void> hostile_loop(std::uint16_t port, license_core::tls::ClientTlsConfig tls,
                                   const license_core::wire::Bytes& frame, std::atomic<long>& sent) {
    using asio::experimental::as_tuple;
    for (;;) {
        auto stream = co_await bench::connect_tls(port, tls);
        if (!stream) continue;
        auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(frame), as_tuple(asio::use_awaitable));
        if (ec) continue;
        sent++;
        co_await bench::read_until_closed(*stream);
    }
}

struct Run {
    std::size_t pairs = 0;
    double seconds = 0;
    long failures = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// N clients exchanging checkout + check-in pairs for the given time.
Run measure(const test_support::SeatServer& server, const license_core::tls::ClientTlsConfig& tls,
            const Options& options) {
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
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    run.pairs = all.size();
    run.failures = failures.load();
    run.p50 = percentile(all, 0.5);
    run.p99 = percentile(all, 0.99);
    run.max = percentile(all, 1.0);
    return run;
}

void report(std::string_view scenario, const Run& r) {
    const double rate = static_cast<double>(r.pairs) / r.seconds;
    std::cout << fmt::format("{:<8} pairs {:>6} ({:>5.0f}/s, {:>5.0f} requests/s)  latency ms p50 {:>7.2f}  p99 {:>7.2f}"
                             "  max {:>8.2f}  failures {}\n",
                             scenario, r.pairs, rate, 2 * rate, r.p50, r.p99, r.max, r.failures);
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
    const auto rss_before = bench::resident_kib();
    std::cout << fmt::format("clients={} documents={} keys={} seconds={:.1f}\n", options.clients, options.documents,
                             options.rsa ? "RSA-2048" : "ECDSA P-256", options.seconds);
    const auto normal = measure(server, tls, options);
    report("normal", normal);
    long failures = normal.failures;
    std::cout << fmt::format("sessions left: {}\n", server.sessions().release_all().value_or(0));

    // ---- the same load beside hostile payloads -----------------------------
    if (options.hostile > 0) {
        const auto frame = wide_frame(static_cast<std::size_t>(options.hostile_mib * 1024 * 1024));
        std::atomic<long> sent{0};
        asio::io_context hostile_io;
        for (int h = 0; h < options.hostile; ++h) {
            asio::co_spawn(hostile_io, hostile_loop(server.port(), tls, frame, sent), asio::detached);
        }
        std::thread hostile_thread([&hostile_io] { hostile_io.run(); });
        // Let the first payloads arrive before measuring.
        while (sent.load() < options.hostile) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto beside = measure(server, tls, options);
        const long hostile_sent = sent.load();
        hostile_io.stop();
        hostile_thread.join();
        report("hostile", beside);
        std::cout << fmt::format("hostile: {} connections, payloads of {} bytes, {} sent\n", options.hostile,
                                 frame.size() - 4, hostile_sent);
        failures += beside.failures;
        std::cout << fmt::format("sessions left: {}\n", server.sessions().release_all().value_or(0));
    }

    // ---- memory of idle connections ----------------------------------------
    const auto rss_loaded = bench::resident_kib();
    std::vector<asio::ip::tcp::socket> idle;
    asio::io_context idle_io;
    for (int i = 0; i < options.idle; ++i) {
        asio::ip::tcp::socket s(idle_io);
        // Several source addresses, so that the per-peer share admits them all.
        s.open(asio::ip::tcp::v4());
        s.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(0x7f000001u + static_cast<unsigned>(i / 64)), 0));
        s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        idle.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto rss_idle = bench::resident_kib();
    std::cout << fmt::format("process RSS KiB: start {}  after load {}  with {} idle connections {} ({:+.1f} KiB each)\n",
                             rss_before, rss_loaded, options.idle, rss_idle,
                             options.idle ? static_cast<double>(rss_idle - rss_loaded) / options.idle : 0.0);
    idle.clear();
    return failures == 0 ? 0 : 1;
}
