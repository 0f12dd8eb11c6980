/*
 * Counts answered seat requests in shared atomics and prints them, together with gauges passed in
 * by the caller, as Prometheus text. A request enters through record(), which picks the counters
 * by request type and then adds the duration to that type's histogram. Checkouts go through a
 * sharded map to a block of counters per product; the shard's mutex is released before the counter
 * is raised. render() changes no counter: it copies the checkout counts into a sorted map, so
 * products keep a stable order between scrapes, and prints one family after another. seat_gauges()
 * merges stored documents with live sessions into the gauges render() takes, and uses no Metrics
 * state.
 */
#include "seat/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

namespace license_server::seat {

namespace {

namespace protocol = license_core::protocol;
namespace error_code = license_core::protocol::error_code;

// Indexed by the value of RequestType, so the order must follow the enum: record() files a
// check-in under slot 2, and render() labels slot 2 with the third name here.
constexpr std::array<std::string_view, REQUEST_TYPES> REQUEST_TYPE_NAMES = {"checkout", "heartbeat", "checkin", "status",
                                                                            "release"};

// Heartbeat results after "ok": every code the server replies with, then
// "other" for a code this list misses.
constexpr std::array<std::string_view, 7> HEARTBEAT_CODES = {
    error_code::UNKNOWN_SESSION,  error_code::INVALID_LICENSE,  error_code::SERVER_ERROR, error_code::NO_SEATS,
    error_code::FORBIDDEN,        error_code::PREFIX_TOO_SHORT, error_code::AMBIGUOUS_PREFIX,
};
// Slot 0 is "ok" and the seven codes take slots 1 to 7, which leaves slot 8 for "other".
constexpr std::size_t HEARTBEAT_OTHER = 1 + HEARTBEAT_CODES.size();
// An eighth code would move "other" to slot 9, past the end of a nine-element array; this stops
// the build until heartbeats_ grows with the list.
static_assert(HEARTBEAT_OTHER + 1 == 9, "Metrics::heartbeats_ holds one counter per heartbeat result");

// Maps the variant's alternative to its enum value at compile time. An alternative that matches
// none of the tests would make the lambda return void, and std::visit needs one return type for
// all of them, so a new message type does not compile until it is mapped here.
RequestType request_type(const protocol::ClientMessage& request) {
    return std::visit(
        [](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, protocol::CheckoutRequest>) return RequestType::Checkout;
            if constexpr (std::is_same_v<T, protocol::HeartbeatRequest>) return RequestType::Heartbeat;
            if constexpr (std::is_same_v<T, protocol::CheckinRequest>) return RequestType::Checkin;
            if constexpr (std::is_same_v<T, protocol::StatusRequest>) return RequestType::Status;
            if constexpr (std::is_same_v<T, protocol::ReleaseRequest>) return RequestType::Release;
        },
        request);
}

// Relaxed order makes each value whole but says nothing about how it relates to another counter
// read beside it.
std::uint64_t load(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); }

// Writes the exposition, one metric family at a time.
class Writer {
public:
    // Goes before the samples of its family. The name is given without the prefix, and the help
    // text is written unescaped, so it must hold no line feed or backslash.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        fmt::format_to(std::back_inserter(out_), "# HELP license_server_{} {}\n# TYPE license_server_{} {}\n", name, help,
                       name, type);
    }
    // `labels`: name and raw value pairs.
    template <typename V>
    void sample(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                V value) {
        // Metric and label names are written as given, and only label values are escaped, so names
        // have to be valid ones from the code itself.
        fmt::format_to(std::back_inserter(out_), "license_server_{}", name);
        // Without labels the braces are left out too, as in "license_server_checkins_total 12".
        if (labels.size() != 0) {
            out_ += '{';
            bool first = true;
            for (const auto& [label, raw] : labels) {
                if (!first) out_ += ',';
                first = false;
                fmt::format_to(std::back_inserter(out_), "{}=\"{}\"", label, escape_label_value(raw));
            }
            out_ += '}';
        }
        fmt::format_to(std::back_inserter(out_), " {}\n", value);
    }
    // Empties the writer by moving its buffer out, so it is the last call on it.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

std::vector<SeatGauge> seat_gauges(std::span<const license_core::license::LicenseDocument> documents,
                                   std::span<const session::PoolCount> pools) {
    using Key = std::pair<std::string_view, std::string_view>;
    // The keys are views into the caller's documents and pools, not into the gauges, which saves
    // copies and lets the gauges be moved out later. The map's order gives the result its order.
    std::map<Key, SeatGauge> gauges;
    for (const auto& doc : documents) {
        const auto& p = doc.payload;
        const auto ends = license_core::license::expires_at(p);
        auto [it, fresh] = gauges.try_emplace(Key{p.license_id, p.product_id},
                                              SeatGauge{p.license_id, p.product_id, 0, p.max_seats, ends});
        // A further document of a pair already seen: 5 and 8 seats give 8, and ends of 100 and 200
        // give 200. An empty end means no end date, so it beats a date, and once the entry's end
        // is empty it stays empty whatever documents follow.
        if (!fresh) {
            // max_seats has a value here because entries made so far all came from documents.
            // Running the pools loop first would break that, as it creates entries without one.
            it->second.max_seats = std::max(*it->second.max_seats, p.max_seats);
            // The pair's seats last as long as its longest-lived document.
            it->second.expires_at = ends && it->second.expires_at ? std::max(*ends, *it->second.expires_at)
                                                                  : std::optional<std::int64_t>();
        }
    }
    for (const auto& pool : pools) {
        auto [it, fresh] = gauges.try_emplace(Key{pool.license_id, pool.product_id},
                                              SeatGauge{pool.license_id, pool.product_id, 0, std::nullopt, std::nullopt});
        // Assigned, not added: this relies on one count per pair, since a second entry for the
        // same pair would replace the first.
        it->second.seats_in_use = pool.seats_in_use;
    }
    std::vector<SeatGauge> out;
    out.reserve(gauges.size());
    for (auto& [key, gauge] : gauges) out.push_back(std::move(gauge));
    return out;
}

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Metrics::Metrics() = default;
Metrics::~Metrics() = default;

// A reason other than Capacity falls to the per-peer counter, so a new RefusalReason needs its own
// branch here.
void Metrics::connection_refused(RefusalReason reason) {
    (reason == RefusalReason::Capacity ? refused_capacity_ : refused_per_peer_).fetch_add(1, std::memory_order_relaxed);
}

void Metrics::record(const protocol::ClientMessage& request, const protocol::ServerMessage& reply,
                     std::chrono::nanoseconds duration, const std::function<bool(std::string_view)>& product_known) {
    const auto type = request_type(request);
    // Status and release requests have no counter of their own; they show up only in the duration
    // histogram below.
    if (type == RequestType::Checkout) {
        count_checkout(std::get<protocol::CheckoutRequest>(request), reply, product_known);
    } else if (type == RequestType::Heartbeat) {
        count_heartbeat(reply);
    } else if (type == RequestType::Checkin) {
        checkins_.fetch_add(1, std::memory_order_relaxed);
    }

    auto& h = durations_[static_cast<std::size_t>(type)];
    const double seconds = std::chrono::duration<double>(duration).count();
    // Finds the first bound not below the duration, which makes bounds inclusive as "le" demands:
    // exactly 0.001 s goes to the 0.001 bucket, 0.003 s to the 0.005 one. The bounds must stay in
    // ascending order for this search.
    const auto bucket = std::lower_bound(DURATION_BUCKETS.begin(), DURATION_BUCKETS.end(), seconds);
    // A request slower than the last bound, 2.5 s, enters no bucket and appears only in the count,
    // which render() prints as +Inf.
    if (bucket != DURATION_BUCKETS.end()) {
        h.buckets[static_cast<std::size_t>(bucket - DURATION_BUCKETS.begin())].fetch_add(1, std::memory_order_relaxed);
    }
    // A negative duration counts as 0; cast to unsigned, it would add a number close to 2^64 to
    // the sum.
    h.sum_ns.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration.count())),
                       std::memory_order_relaxed);
    h.count.fetch_add(1, std::memory_order_relaxed);
}

// The returned reference is used after the lock is gone. That works because entries are not erased
// and the counters sit behind a unique_ptr, so their address survives a rehash caused by another
// product.
Metrics::CheckoutCounts& Metrics::checkout_counts(std::string_view product) {
    // The same name gives the same shard for the life of the process, so a product's counters
    // exist in one shard only.
    auto& shard = shards_[std::hash<std::string_view>{}(product) % SHARDS];
    std::lock_guard lock(shard.mu);
    auto it = shard.products.find(std::string(product));
    if (it == shard.products.end()) {
        // Find and insert happen under one lock, so two first checkouts of a product share one
        // block of counters.
        it = shard.products.emplace(std::string(product), std::make_unique<CheckoutCounts>()).first;
    }
    return *it->second;
}

void Metrics::count_checkout(const protocol::CheckoutRequest& request, const protocol::ServerMessage& reply,
                             const std::function<bool(std::string_view)>& product_known) {
    // A granted seat proves that the product has a document, so its name becomes a label without
    // asking product_known.
    if (std::holds_alternative<protocol::CheckoutResponse>(reply)) {
        checkout_counts(request.product_id).granted.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Null when the reply is not an error; such a reply, if not a grant either, falls through to
    // the invalid_license count at the end.
    const auto* error = std::get_if<protocol::ErrorResponse>(&reply);
    if (error && error->code == error_code::NO_SEATS) {
        // Refused for want of a seat: the product has documents.
        checkout_counts(request.product_id).no_seats.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Both come after the product's documents were found (a line forms only
    // behind a refusal for want of a seat).
    if (error && error->code == error_code::QUEUED) {
        checkout_counts(request.product_id).queued.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (error && error->code == error_code::NOT_PERMITTED) {
        checkout_counts(request.product_id).not_permitted.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // "invalid_license" (and anything unforeseen): the product may be one the
    // store has never held.
    const bool known = product_known && product_known(request.product_id);
    // An empty product_known counts as "not known". Names the store does not hold share the single
    // "other" entry, because entries stay in the map and each made-up name would otherwise add a
    // lasting series.
    checkout_counts(known ? std::string_view(request.product_id) : OTHER_PRODUCT)
        .invalid_license.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::count_heartbeat(const protocol::ServerMessage& reply) {
    std::size_t slot = 0;  // "ok"
    // Only an error reply changes the slot; a reply of another type counts as "ok" without a check
    // of what it is.
    if (const auto* error = std::get_if<protocol::ErrorResponse>(&reply)) {
        const auto it = std::find(HEARTBEAT_CODES.begin(), HEARTBEAT_CODES.end(), error->code);
        // Shifted by one because "ok" holds slot 0: NO_SEATS, at index 3 of the list, lands in
        // slot 4, and an unlisted code in slot 8.
        slot = it == HEARTBEAT_CODES.end() ? HEARTBEAT_OTHER : 1 + static_cast<std::size_t>(it - HEARTBEAT_CODES.begin());
    }
    heartbeats_[slot].fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::render(std::span<const SeatGauge> seats, std::span<const std::string> products,
                            std::span<const std::pair<std::string, std::uint32_t>> waiting) const {
    Writer w;

    w.family("build_info", "gauge", "Version of the running server; always 1.");
    w.sample("build_info", {{"version", LICENSE_SERVER_VERSION}}, 1);

    w.family("seats_in_use", "gauge",
             "Live seat sessions per licence document; sessions whose document is gone have no seats_max.");
    for (const auto& g : seats) {
        w.sample("seats_in_use", {{"license_id", g.license_id}, {"product_id", g.product_id}}, g.seats_in_use);
    }
    w.family("seats_max", "gauge", "Seats of each stored licence document (max_seats).");
    // A second walk over the same gauges, since the samples of one family must stand together
    // under its header.
    for (const auto& g : seats) {
        if (g.max_seats) w.sample("seats_max", {{"license_id", g.license_id}, {"product_id", g.product_id}}, *g.max_seats);
    }

    // Only documents with an end date have a series; a store without any
    // shows no such family.
    if (std::any_of(seats.begin(), seats.end(), [](const SeatGauge& g) { return g.expires_at.has_value(); })) {
        w.family("license_expiry_timestamp_seconds", "gauge",
                 "End of each stored licence document's validity (not_after), in Unix seconds.");
        for (const auto& g : seats) {
            if (g.expires_at) {
                w.sample("license_expiry_timestamp_seconds", {{"license_id", g.license_id}, {"product_id", g.product_id}},
                         *g.expires_at);
            }
        }
    }

    // Checkouts: the store's products at 0 until counted, then every product
    // ever counted, in product order.
    using Counts = std::array<std::uint64_t, 5>;  // granted, no_seats, invalid_license, not_permitted, queued
    // A plain copy of the counters, so that formatting happens with no shard locked.
    std::map<std::string, Counts, std::less<>> checkouts;
    // A new entry's five counts start at zero, which gives a stored product its series before its
    // first checkout.
    for (const auto& p : products) checkouts.try_emplace(p);
    for (const auto& shard : shards_) {
        // Needed even for reading, as a first checkout of a product may insert into this map
        // meanwhile. Shards are locked one at a time, so checkouts in the others go on and the
        // copy is not a snapshot of one moment.
        std::lock_guard lock(shard.mu);
        for (const auto& [product, c] : shard.products) {
            // Overwriting loses nothing, since a product is found in one shard and the entry held
            // only zeros. The order of the five values must match the names they are unpacked into
            // below.
            checkouts[product] = {load(c->granted), load(c->no_seats), load(c->invalid_license), load(c->not_permitted),
                                  load(c->queued)};
        }
    }
    w.family("checkouts_total", "counter",
             "Checkout requests by product and result; products without a stored document count as \"other\".");
    for (const auto& [product, c] : checkouts) {
        const auto& [granted, no_seats, invalid, not_permitted, queued] = c;
        w.sample("checkouts_total", {{"product_id", product}, {"result", "granted"}}, granted);
        w.sample("checkouts_total", {{"product_id", product}, {"result", "no_seats"}}, no_seats);
        w.sample("checkouts_total", {{"product_id", product}, {"result", "invalid_license"}}, invalid);
        w.sample("checkouts_total", {{"product_id", product}, {"result", error_code::NOT_PERMITTED}}, not_permitted);
        w.sample("checkouts_total", {{"product_id", product}, {"result", "queued"}}, queued);
    }

    // The keys view strings in products and waiting, both of which outlive this map.
    std::map<std::string_view, std::uint32_t> lines;
    for (const auto& p : products) lines.try_emplace(p, 0);
    // A product with a line but no place in products still gets its own series.
    for (const auto& [product, n] : waiting) lines[product] = n;
    w.family("checkout_queue_length", "gauge",
             "Clients waiting in line for a seat, by product (of this server process).");
    for (const auto& [product, n] : lines) w.sample("checkout_queue_length", {{"product_id", product}}, n);

    w.family("heartbeats_total", "counter", "Heartbeat requests by result: \"ok\" or the error code replied.");
    for (std::size_t i = 0; i < heartbeats_.size(); ++i) {
        const auto n = load(heartbeats_[i]);
        // "ok" and the usual refusal are always there; other codes once seen.
        if (n == 0 && i > 1) continue;
        // The reverse of the slot choice in count_heartbeat(): slot 4 names code 3. "other" is
        // tested first because slot 8 would index past the seven codes.
        const std::string_view result = i == 0 ? "ok" : i == HEARTBEAT_OTHER ? "other" : HEARTBEAT_CODES[i - 1];
        w.sample("heartbeats_total", {{"result", result}}, n);
    }

    w.family("checkins_total", "counter", "Check-in requests.");
    w.sample("checkins_total", {}, load(checkins_));
    w.family("sessions_reclaimed_total", "counter", "Seat sessions removed because their heartbeats stopped.");
    w.sample("sessions_reclaimed_total", {}, load(reclaimed_));
    w.family("connections_open", "gauge", "Seat port connections being handled.");
    // Read directly because this counter is signed, while load() takes unsigned ones.
    w.sample("connections_open", {}, connections_open_.load(std::memory_order_relaxed));
    w.family("connections_refused_total", "counter", "Seat port connections closed at once by the connection limits.");
    w.sample("connections_refused_total", {{"reason", "capacity"}}, load(refused_capacity_));
    w.sample("connections_refused_total", {{"reason", "per_peer"}}, load(refused_per_peer_));
    w.family("connections_pre_handshake", "gauge",
             "Seat port connections that have not finished their TLS handshake (part of connections_open).");
    // Stored separately from connections_open, so the two values in one scrape may come from
    // slightly different moments.
    w.sample("connections_pre_handshake", {}, load(pre_handshake_));
    w.family("connections_evicted_total", "counter",
             "Seat port connections closed before the end of their TLS handshake to make room for a newer one.");
    w.sample("connections_evicted_total", {}, load(evicted_));
    w.family("request_memory_bytes", "gauge",
             "Bytes of request payloads held by the seat port: being received, queued or being answered.");
    w.sample("request_memory_bytes", {}, load(request_memory_));
    w.family("tls_handshake_failures_total", "counter", "TLS handshakes on the seat port that failed or timed out.");
    w.sample("tls_handshake_failures_total", {}, load(tls_handshake_failures_));

    w.family("request_duration_seconds", "histogram", "Time to answer a decoded request, by request type.");
    // Walks all request types, so one that has not been seen yet still shows a full histogram of
    // zeros.
    for (std::size_t t = 0; t < REQUEST_TYPES; ++t) {
        const auto& h = durations_[t];
        const auto type = REQUEST_TYPE_NAMES[t];
        // Read the count first: the buckets then hold at least as many, and
        // +Inf is made to equal the count.
        const auto count = load(h.count);
        // Stored buckets count separate ranges, while the format wants running totals: 3 requests
        // in the first bucket and 2 in the second print as 3, then 5, and 5 for each later bound.
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < DURATION_BUCKETS.size(); ++b) {
            cumulative += load(h.buckets[b]);
            // Kept in a named string because the label list holds only views of it.
            const auto le = fmt::format("{}", DURATION_BUCKETS[b]);
            // Requests finishing after the count was read may already be in the buckets. With a
            // count of 10 and a running total of 11 this prints 10, so no bucket exceeds +Inf.
            w.sample("request_duration_seconds_bucket", {{"type", type}, {"le", le}}, std::min(cumulative, count));
        }
        w.sample("request_duration_seconds_bucket", {{"type", type}, {"le", "+Inf"}}, count);
        // Summed as whole nanoseconds and turned into seconds only here, so 1500000000 prints as
        // 1.5 and no rounding builds up from request to request.
        w.sample("request_duration_seconds_sum", {{"type", type}}, static_cast<double>(load(h.sum_ns)) / 1e9);
        w.sample("request_duration_seconds_count", {{"type", type}}, count);
    }

    w.family("usage_journal_dropped_total", "counter", "Usage journal rows dropped because its queue was full.");
    // Fed either by adding rows or by storing a running total; storing replaces what was added
    // before, so the two ways do not mix.
    w.sample("usage_journal_dropped_total", {}, load(journal_dropped_));
    return w.take();
}

}  // namespace license_server::seat
