// The seat server's counters and their Prometheus text exposition (format
// 0.0.4), every metric named "license_server_...".
//
// Thread rules: one Metrics object is shared by the accept loop, every
// connection task and the request handlers on the work pools. Counters are
// relaxed atomics; a checkout also finds its product's counters under the
// lock of one of 16 shards of the product map, held for the lookup only.
// Rendering reads the counters as they are; a scrape may see one request
// counted in one metric and not yet in another.
//
// Cardinality: label values never come from a client unchecked. Checkouts
// are labelled with their product only when the product has a document in
// the store (a granted or refused seat proves it; an "invalid_license" reply
// is looked up); any other product is counted as OTHER_PRODUCT. Heartbeat
// results are the server's own reply codes.
#pragma once

#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "seat/session.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace license_server::seat {

// The product label of checkouts for products the store does not hold.
inline constexpr std::string_view OTHER_PRODUCT = "other";

// Upper bounds (seconds) of the request duration histogram's buckets, from a
// tenth of a millisecond (a heartbeat) to seconds (a status of a very large
// store); +Inf follows.
inline constexpr std::array<double, 14> DURATION_BUCKETS = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                            0.025,  0.05,    0.1,    0.25,  0.5,   1.0,   2.5};

enum class RequestType { Checkout, Heartbeat, Checkin, Status, Release };
inline constexpr std::size_t REQUEST_TYPES = 5;

enum class RefusalReason { Capacity, PerPeer };

// One document's seats, or the seats of sessions whose document is gone
// (max_seats empty: the seats_max series is left out for them).
struct SeatGauge {
    std::string license_id;
    std::string product_id;
    std::uint32_t seats_in_use = 0;
    std::optional<std::uint32_t> max_seats;
    // The end of the document's validity (not_after), Unix seconds; empty when
    // it has none (or a document of the pair has none).
    std::optional<std::int64_t> expires_at{};
};

// The gauges of every stored document (0 in use when it has no session) and
// of every pair with sessions but no document, by license_id then product_id.
// Documents sharing one (license_id, product_id) pair count once, with the
// largest max_seats among them: checkout places seats on the one with the
// most free seats, and the pair's sessions count against each.
std::vector<SeatGauge> seat_gauges(std::span<const license_core::license::LicenseDocument> documents,
                                   std::span<const session::PoolCount> pools);

// A label value escaped for the text format: backslash, double quote and line
// feed as \\, \" and \n.
std::string escape_label_value(std::string_view value);

class Metrics {
public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    void connection_opened() { connections_open_.fetch_add(1, std::memory_order_relaxed); }
    void connection_closed() { connections_open_.fetch_sub(1, std::memory_order_relaxed); }
    void connection_refused(RefusalReason reason);
    // Connections before the end of their TLS handshake, now.
    void set_pre_handshake(std::size_t n) { pre_handshake_.store(n, std::memory_order_relaxed); }
    // A connection closed before the end of its handshake to make room.
    void connection_evicted() { evicted_.fetch_add(1, std::memory_order_relaxed); }
    // Bytes of request payloads reserved against the request memory budget, now.
    void set_request_memory(std::size_t bytes) { request_memory_.store(bytes, std::memory_order_relaxed); }
    // A handshake that failed or timed out.
    void tls_handshake_failed() { tls_handshake_failures_.fetch_add(1, std::memory_order_relaxed); }

    // One answered request: its kind, its reply and how long the handler
    // took. `product_known` says whether a checkout's product has a document
    // (asked only for replies that do not prove it).
    void record(const license_core::protocol::ClientMessage& request, const license_core::protocol::ServerMessage& reply,
                std::chrono::nanoseconds duration, const std::function<bool(std::string_view)>& product_known);

    // Sessions removed because their heartbeats stopped.
    void add_reclaimed(std::uint64_t n) { reclaimed_.fetch_add(n, std::memory_order_relaxed); }
    // Usage journal rows dropped because its queue was full.
    void add_usage_journal_dropped(std::uint64_t n) { journal_dropped_.fetch_add(n, std::memory_order_relaxed); }
    // The journal's own running total, read at each scrape.
    void set_usage_journal_dropped(std::uint64_t total) { journal_dropped_.store(total, std::memory_order_relaxed); }

    // The whole exposition. `seats` are the gauges at this moment (empty when
    // the stores could not be read); `products` are the products the store
    // holds now, whose checkout series are shown at 0 before their first one;
    // `waiting` are the checkout wait line's lengths by product (WaitQueue::
    // lengths), shown with the store's products at 0.
    std::string render(std::span<const SeatGauge> seats, std::span<const std::string> products,
                       std::span<const std::pair<std::string, std::uint32_t>> waiting = {}) const;

private:
    struct Histogram {
        std::array<std::atomic<std::uint64_t>, DURATION_BUCKETS.size()> buckets{};  // not cumulative
        std::atomic<std::uint64_t> count{0};
        std::atomic<std::uint64_t> sum_ns{0};
    };
    struct CheckoutCounts {
        std::atomic<std::uint64_t> granted{0};
        std::atomic<std::uint64_t> no_seats{0};
        std::atomic<std::uint64_t> invalid_license{0};
        std::atomic<std::uint64_t> not_permitted{0};
        std::atomic<std::uint64_t> queued{0};
    };
    // Products by shard, so that checkouts of different products rarely
    // share a lock; an entry, once made, stays (its counters are atomics).
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<std::string, std::unique_ptr<CheckoutCounts>> products;  // guarded by mu
    };
    static constexpr std::size_t SHARDS = 16;

    CheckoutCounts& checkout_counts(std::string_view product);
    void count_checkout(const license_core::protocol::CheckoutRequest& request,
                        const license_core::protocol::ServerMessage& reply,
                        const std::function<bool(std::string_view)>& product_known);
    void count_heartbeat(const license_core::protocol::ServerMessage& reply);

    std::atomic<std::int64_t> connections_open_{0};
    std::atomic<std::uint64_t> refused_capacity_{0};
    std::atomic<std::uint64_t> refused_per_peer_{0};
    std::atomic<std::uint64_t> pre_handshake_{0};
    std::atomic<std::uint64_t> evicted_{0};
    std::atomic<std::uint64_t> request_memory_{0};
    std::atomic<std::uint64_t> tls_handshake_failures_{0};
    std::atomic<std::uint64_t> checkins_{0};
    std::atomic<std::uint64_t> reclaimed_{0};
    std::atomic<std::uint64_t> journal_dropped_{0};
    // Heartbeat results: "ok", the server's seven error codes, any other code.
    std::array<std::atomic<std::uint64_t>, 9> heartbeats_{};
    std::array<Histogram, REQUEST_TYPES> durations_;
    std::array<Shard, SHARDS> shards_;
};

}  // namespace license_server::seat
