// liblicense-client holding many seats: one client in this process checks out
// --seats seats (default 1,000) of the built server executable, lets the
// library heartbeat them for --rounds periods of --period seconds, and
// reports the CPU time of the library's thread per heartbeat round and the
// growth of this process's resident memory while it holds them. The server
// runs in its own process, so its work is not counted.
//   build/.../client-bench [--seats N] [--period S] [--rounds R]
#include "internal.hpp"
#include "license_client.h"
#include "license_core/store.hpp"
#include "process.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Resident set of this process, KiB.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// CPU time a thread of this process has run, nanoseconds (schedstat's first field).
long long thread_cpu_ns(long tid) {
    std::ifstream stat(fmt::format("/proc/self/task/{}/schedstat", tid));
    long long ns = -1;
    stat >> ns;
    return ns;
}

}  // namespace

int main(int argc, char** argv) {
    int seats = 1000;
    int period_s = 5;
    int rounds = 6;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seats") seats = std::stoi(argv[i + 1]);
        if (a == "--period") period_s = std::stoi(argv[i + 1]);
        if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    }

    test_support::TempDir data;
    const auto identity = test_support::make_tls_identity();
    test_support::write_tls_identity(data.path() / "tls", identity);
    auto store = license_core::store::LicenseStore::open(data.path() / "licenses", data.path() / "license.lic");
    license_core::license::LicenseDocument doc;
    doc.payload = {1, "BENCH", "cad", "customer", static_cast<std::uint32_t>(seats), {}, "issuer"};
    doc.signature = "sig";
    if (!store || !store->add_document(doc)) return 1;
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto addr = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    probe.close();
    test_support::ChildProcess server({"server", "--bind", addr},
                                      {{"LICENSE_SERVER_DATA_DIR", data.path().string()},
                                       {"LICENSE_SERVER_TLS_DIR", std::nullopt},
                                       {"SPDLOG_LEVEL", "warn"}});
    std::this_thread::sleep_for(1s);

    const long rss_before = rss_kib();
    lc_options* o = lc_options_new();
    const auto tls = data.path() / "tls";
    lc_options_set_tls_files(o, (tls / "ca.pem").c_str(), (tls / "client.pem").c_str(), (tls / "client.key").c_str(),
                             nullptr);
    lc_options_add_server(o, addr.c_str(), nullptr);
    license_client::internal::set_timing(o, std::chrono::seconds(period_s), std::chrono::seconds(91));
    lc_error err{};
    lc_client* client = lc_client_new(o, &err);
    lc_options_free(o);
    if (client == nullptr) {
        std::cerr << err.message << '\n';
        return 1;
    }
    std::vector<lc_seat*> held;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < seats; ++i) {
        lc_seat* s = nullptr;
        if (lc_checkout(client, "cad", &s, &err) != LC_OK) {
            std::cerr << "checkout " << i << ": " << err.message << '\n';
            return 1;
        }
        held.push_back(s);
    }
    const double checkout_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long tid = license_client::internal::thread_tid(client);

    // One round to settle, then the measured rounds.
    std::this_thread::sleep_for(std::chrono::seconds(period_s));
    const long long cpu0 = thread_cpu_ns(tid);
    std::this_thread::sleep_for(std::chrono::seconds(period_s * rounds));
    const long long cpu1 = thread_cpu_ns(tid);
    const long rss_held = rss_kib();
    int still_held = 0;
    for (auto* s : held) still_held += lc_seat_state(s) == LC_HELD ? 1 : 0;

    const auto t1 = std::chrono::steady_clock::now();
    lc_client_free(client);
    const double checkin_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    for (auto* s : held) lc_seat_release(s, nullptr);

    std::cout << fmt::format("seats {} (held at the end: {}), heartbeat period {} s, {} rounds measured\n", seats,
                             still_held, period_s, rounds);
    std::cout << fmt::format("checkout of all seats: {:.2f} s; check-in of all by lc_client_free: {:.2f} s\n",
                             checkout_s, checkin_s);
    std::cout << fmt::format("library thread CPU per heartbeat round: {:.1f} ms ({:.1f} us per heartbeat)\n",
                             (cpu1 - cpu0) / 1e6 / rounds, (cpu1 - cpu0) / 1e3 / rounds / seats);
    std::cout << fmt::format("resident memory: {} KiB before the client, {} KiB holding the seats (+{} KiB)\n",
                             rss_before, rss_held, rss_held - rss_before);
    server.send_signal(SIGTERM);
    server.wait();
    return still_held == seats ? 0 : 1;
}
