// Soak run of the seat server: an in-process server (tests' seat harness)
// under bounded mixed load for a set time, then checks of what must hold
// however long it runs.
//
//   seat-soak [--seconds S] [--warmup W] [--clients N] [--documents D] [--seats K]
//             [--hostile H] [--rss-margin-kib M]
//
// Load: N clients run normal cycles (checkout, two heartbeats, check-in) on D
// documents of K seats each, more clients than seats, so that checkouts also
// meet full pools. H misbehaving clients, each from a loopback address of its
// own, take turns at: dropping the connection in the middle of the TLS
// handshake, in the middle of a request frame, or right after a complete
// checkout request (for a product of its own, whose seats those orphaned
// sessions fill); sending a garbage payload, a frame header far above the
// size limit, or bytes that are not TLS at all.
//
// Checks, each printed with its figures; the exit status is 1 when any fails:
//   seats     no reply and no sample of the session store ever shows more
//             sessions of a document than its seats, nor do the clients ever
//             hold more at once;
//   release   after the server stops, the session store is empty;
//   memory    resident memory at the end is within M KiB of that after the
//             warm-up W seconds;
//   errors    no ERROR event was logged;
//   cycles    normal cycles did not fail (transport errors, unexpected replies).
#include "bench_support.hpp"
#include "client.hpp"
#include "license_core/log.hpp"
#include "license_core/wire.hpp"
#include "seat_harness.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace protocol = license_core::protocol;
using Clock = std::chrono::steady_clock;
using license_core::tls::ClientTlsConfig;

constexpr std::string_view PRODUCT = "soak";
constexpr std::string_view ORPHAN_PRODUCT = "orphan";
constexpr std::string_view ORPHAN_LICENSE = "SOAK-ORPHAN";
constexpr std::uint32_t ORPHAN_SEATS = 8;

struct Options {
    double seconds = 60;
    double warmup = 10;
    int clients = 6;
    int documents = 2;
    std::uint32_t seats = 2;
    int hostile = 6;
    long rss_margin_kib = 4096;
};

Options parse(int argc, char** argv) {
    Options o;
    for (const auto& [flag, value] : bench::numeric_flags(argc, argv)) {
        if (flag == "--seconds") o.seconds = value;
        else if (flag == "--warmup") o.warmup = value;
        else if (flag == "--clients") o.clients = static_cast<int>(value);
        else if (flag == "--documents") o.documents = static_cast<int>(value);
        else if (flag == "--seats") o.seats = static_cast<std::uint32_t>(value);
        else if (flag == "--hostile") o.hostile = static_cast<int>(value);
        else if (flag == "--rss-margin-kib") o.rss_margin_kib = static_cast<long>(value);
    }
    if (o.warmup >= o.seconds) o.warmup = o.seconds / 2;
    return o;
}

std::string license_id(int i) { return fmt::format("SOAK-{:02d}", i); }

// What the clients saw, shared by every coroutine and the sampler.
struct Tally {
    std::uint32_t seats = 0;
    std::atomic<long> cycles{0}, no_seats{0}, failures{0}, overgrants{0};
    std::atomic<long> dropped[6] = {};
    std::mutex mu;
    std::map<std::string, std::uint32_t> held;      // seats the normal clients hold now, per document
    std::map<std::string, std::uint32_t> max_held;  // the most they ever held at once
    std::uint32_t max_reported = 0;                 // the highest seats_in_use of any reply

    void reply_in_use(std::uint32_t in_use) {
        std::lock_guard lock(mu);
        max_reported = std::max(max_reported, in_use);
        if (in_use > seats) overgrants++;
    }
    void hold(const std::string& id, int delta) {
        std::lock_guard lock(mu);
        auto& n = held[id];
        n = static_cast<std::uint32_t>(static_cast<int>(n) + delta);
        max_held[id] = std::max(max_held[id], n);
        if (n > seats) overgrants++;
    }
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// One exchange. The request is a named value: g++ 12 destroys a temporary
// aggregate argument of a coroutine call inside co_await twice.
asio::awaitable<std::expected<protocol::ServerMessage, license_core::ErrorChain>> exchange(
    const std::string& addr, protocol::ClientMessage request, const ClientTlsConfig& tls) {
    co_return co_await license_server::client::send_message(addr, std::move(request), tls);
}

// One normal client: checkout, two heartbeats, check-in, until the deadline.
// A seat counts as held from its checkout reply until its check-in is sent.
asio::awaitable<void> normal_loop(std::string addr, ClientTlsConfig tls, Clock::time_point deadline, Tally& tally) {
    while (Clock::now() < deadline) {
        protocol::ClientMessage checkout = protocol::CheckoutRequest{std::string(PRODUCT), {}, {}};
        auto reply = co_await exchange(addr, std::move(checkout), tls);
        if (!reply) {
            tally.failures++;
            co_await pause(std::chrono::milliseconds(5));
            continue;
        }
        if (auto* error = std::get_if<protocol::ErrorResponse>(&*reply)) {
            if (error->code == protocol::error_code::NO_SEATS) {
                tally.no_seats++;
            } else {
                tally.failures++;
            }
            co_await pause(std::chrono::milliseconds(5));
            continue;
        }
        const auto* granted = std::get_if<protocol::CheckoutResponse>(&*reply);
        if (granted == nullptr || granted->max_seats != tally.seats) {
            tally.failures++;
            continue;
        }
        tally.reply_in_use(granted->seats_in_use);
        tally.hold(granted->license_id, +1);
        bool ok = true;
        for (int beat = 0; beat < 2 && ok; ++beat) {
            protocol::ClientMessage heartbeat = protocol::HeartbeatRequest{granted->session_token, std::string(PRODUCT)};
            auto hb = co_await exchange(addr, std::move(heartbeat), tls);
            const auto* kept = hb ? std::get_if<protocol::HeartbeatResponse>(&*hb) : nullptr;
            ok = kept != nullptr;
            if (ok) tally.reply_in_use(kept->seats_in_use);
        }
        tally.hold(granted->license_id, -1);
        protocol::ClientMessage checkin = protocol::CheckinRequest{granted->session_token};
        auto in = co_await exchange(addr, std::move(checkin), tls);
        ok = ok && in && std::holds_alternative<protocol::CheckinResponse>(*in);
        if (ok) {
            tally.cycles++;
        } else {
            tally.failures++;
        }
    }
}

enum Drop { MidHandshake, MidFrame, AfterRequest, GarbagePayload, OversizedFrame, NotTls, DROP_KINDS };
constexpr std::array<std::string_view, DROP_KINDS> DROP_NAMES{"mid-handshake", "mid-frame",         "after-request",
                                                              "garbage",       "oversized frame", "not TLS"};

license_core::wire::Bytes frame_of(std::string_view payload, std::uint32_t announced) {
    license_core::wire::Bytes frame;
    for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(announced >> shift));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// One misbehaving connection of the given kind, from `source`.
asio::awaitable<void> misbehave(Drop kind, std::uint16_t port, const ClientTlsConfig& tls, std::uint32_t source,
                                std::mt19937& rng) {
    using namespace asio::experimental::awaitable_operators;
    using asio::experimental::as_tuple;
    const std::string checkout = fmt::format(R"({{"type":"checkout","product_id":"{}"}})", ORPHAN_PRODUCT);
    if (kind == MidHandshake) {
        auto stream = co_await bench::connect_tcp(port, tls, source);
        if (!stream) co_return;
        // Whichever ends first; the other is cancelled and the socket dropped.
        asio::steady_timer cut(co_await asio::this_coro::executor,
                               std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
        co_await (stream->async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable)) ||
                  cut.async_wait(as_tuple(asio::use_awaitable)));
        co_return;
    }
    if (kind == NotTls) {
        auto stream = co_await bench::connect_tcp(port, tls, source);
        if (!stream) co_return;
        std::string junk(64, '\0');
        for (auto& c : junk) c = static_cast<char>(rng());
        junk[0] = 'G';  // never a TLS record
        co_await asio::async_write(stream->next_layer(), asio::buffer(junk), as_tuple(asio::use_awaitable));
        co_return;
    }
    auto stream = co_await bench::connect_tls(port, tls, source);
    if (!stream) co_return;
    license_core::wire::Bytes frame;
    switch (kind) {
        case MidFrame:
            frame = frame_of(std::string_view(checkout).substr(0, checkout.size() / 2),
                             static_cast<std::uint32_t>(checkout.size()));
            break;
        case AfterRequest: frame = frame_of(checkout, static_cast<std::uint32_t>(checkout.size())); break;
        case GarbagePayload: {
            const std::string_view garbage = "{\"type\":\"checkout\",\xff\x01";
            frame = frame_of(garbage, static_cast<std::uint32_t>(garbage.size()));
            break;
        }
        default: frame = frame_of("", 0xFFFFFFFFu); break;  // OversizedFrame
    }
    auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(frame), as_tuple(asio::use_awaitable));
    // The first two drop the connection now; the others wait for the server to end it.
    if (!ec && (kind == GarbagePayload || kind == OversizedFrame)) co_await bench::read_until_closed(*stream);
}

asio::awaitable<void> hostile_loop(int index, std::uint16_t port, ClientTlsConfig tls, Clock::time_point deadline,
                                   Tally& tally) {
    std::mt19937 rng(static_cast<unsigned>(index) + 1);
    const std::uint32_t source = 0x7f000002u + static_cast<std::uint32_t>(index);
    for (int turn = index; Clock::now() < deadline; ++turn) {
        const auto kind = static_cast<Drop>(turn % DROP_KINDS);
        co_await misbehave(kind, port, tls, source, rng);
        tally.dropped[kind]++;
        co_await pause(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 25)(rng)));
    }
}

struct Check {
    std::string name;
    bool ok;
    std::string figures;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    license_core::log::Capture capture;  // every event; taken now and then so that it stays small
    test_support::SeatServer server;
    for (int i = 0; i < options.documents; ++i) server.add_license(license_id(i), std::string(PRODUCT), options.seats);
    server.add_license(std::string(ORPHAN_LICENSE), std::string(ORPHAN_PRODUCT), ORPHAN_SEATS);
    const auto tls = server.client_tls();
    std::cout << fmt::format("seconds={} warmup={} clients={} documents={} seats={} hostile={}\n", options.seconds,
                             options.warmup, options.clients, options.documents, options.seats, options.hostile);

    Tally tally;
    tally.seats = options.seats;
    const auto start = Clock::now();
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const auto deadline = start + seconds(options.seconds);

    asio::io_context io;
    for (int c = 0; c < options.clients; ++c) asio::co_spawn(io, normal_loop(server.addr(), tls, deadline, tally), asio::detached);
    for (int h = 0; h < options.hostile; ++h) {
        asio::co_spawn(io, hostile_loop(h, server.port(), tls, deadline, tally), asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&io] { io.run(); });

    // The sampler: the store's own count of every document, the log, memory.
    std::uint32_t max_active = 0, max_orphans = 0;
    long store_overgrants = 0, errors = 0, warnings = 0;
    std::map<std::string, long> error_texts;
    long rss_warm = -1, rss_peak = 0;
    const auto drain_log = [&] {
        for (const auto& event : capture.take()) {
            if (event.level == license_core::log::Level::Error) {
                errors++;
                error_texts[event.message]++;
            }
            if (event.level == license_core::log::Level::Warn) warnings++;
        }
    };
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < options.documents; ++i) {
            const auto active = server.sessions().active_count(license_id(i), PRODUCT).value_or(0);
            max_active = std::max(max_active, active);
            if (active > options.seats) store_overgrants++;
        }
        const auto orphans = server.sessions().active_count(ORPHAN_LICENSE, ORPHAN_PRODUCT).value_or(0);
        max_orphans = std::max(max_orphans, orphans);
        if (orphans > ORPHAN_SEATS) store_overgrants++;
        drain_log();
        const long rss = bench::resident_kib();
        rss_peak = std::max(rss_peak, rss);
        if (rss_warm < 0 && Clock::now() >= start + seconds(options.warmup)) rss_warm = rss;
    }
    for (auto& t : threads) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the server finish the last connections
    const long rss_end = bench::resident_kib();

    std::uint32_t before_stop = server.sessions().active_count(ORPHAN_LICENSE, ORPHAN_PRODUCT).value_or(0);
    for (int i = 0; i < options.documents; ++i) {
        before_stop += server.sessions().active_count(license_id(i), PRODUCT).value_or(0);
    }
    const auto stopped = server.stop();
    const auto left = server.sessions().release_all();
    drain_log();

    long dropped_total = 0;
    std::string dropped_text;
    for (int k = 0; k < DROP_KINDS; ++k) {
        dropped_total += tally.dropped[k];
        dropped_text += fmt::format("{}{} {}", k ? ", " : "", DROP_NAMES[static_cast<std::size_t>(k)], tally.dropped[k].load());
    }
    std::cout << fmt::format("normal cycles {} ({:.0f}/s), no_seats replies {}, failures {}\n", tally.cycles.load(),
                             static_cast<double>(tally.cycles.load()) / options.seconds, tally.no_seats.load(),
                             tally.failures.load());
    std::cout << fmt::format("misbehaving connections {} ({}), WARN events {}\n", dropped_total, dropped_text, warnings);

    std::string held_text;
    for (const auto& [id, n] : tally.max_held) held_text += fmt::format(" {}={}", id, n);
    const std::vector<Check> checks{
        {"seats", tally.overgrants == 0 && store_overgrants == 0,
         fmt::format("max seats_in_use in replies {}, max held by clients{}, max active in store {} (of {}); "
                     "orphaned checkouts held {} (of {})",
                     tally.max_reported, held_text, max_active, options.seats, max_orphans, ORPHAN_SEATS)},
        {"release", stopped.has_value() && left.has_value() && *left == 0,
         stopped ? fmt::format("sessions before stop {}, after {}", before_stop, left.value_or(~0u))
                 : "stop failed: " + stopped.error().render()},
        {"memory", rss_warm > 0 && rss_end - rss_warm <= options.rss_margin_kib,
         fmt::format("RSS KiB after warm-up {}, at end {} ({:+}), peak {}, margin {}", rss_warm, rss_end,
                     rss_end - rss_warm, rss_peak, options.rss_margin_kib)},
        {"errors", errors == 0, fmt::format("ERROR events {}", errors)},
        {"cycles", tally.failures == 0 && tally.cycles > 0,
         fmt::format("{} cycles, {} failures", tally.cycles.load(), tally.failures.load())},
    };
    bool all_ok = true;
    for (const auto& check : checks) {
        std::cout << fmt::format("{:<8} {:<4}  {}\n", check.name, check.ok ? "ok" : "FAIL", check.figures);
        all_ok = all_ok && check.ok;
    }
    for (const auto& [text, n] : error_texts) std::cout << fmt::format("  ERROR x{}: {}\n", n, text);
    return all_ok ? 0 : 1;
}
