// The seat server's lifecycle: start-up summary, accept loop, shutdown.
#include "seat/server.hpp"

#include "license_core/config.hpp"
#include "license_core/fsutil.hpp"
#include "license_core/log.hpp"
#include "seat/accept_loop.hpp"
#include "seat/address.hpp"
#include "seat/connection.hpp"
#include "seat/handlers.hpp"
#include "seat/licence_expiry.hpp"
#include "seat/metrics.hpp"
#include "seat/metrics_http.hpp"
#include "seat/redis_backend.hpp"
#include "seat/reload.hpp"
#include "seat/session.hpp"
#include "seat/sniff.hpp"
#include "seat/task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <systemd/sd-daemon.h>
#include <map>
#include <mutex>
#include <unordered_map>
#include <thread>

namespace license_server::seat {

namespace {

namespace log = license_core::log;
namespace fsutil = license_core::fsutil;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using log::field;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view TARGET = "license_server::seat";

// Of the connections, at most max_connections / PRE_HANDSHAKE_SHARE may be
// before the end of their TLS handshake (seat/admission.hpp): a newcomer
// beyond that, or beyond the cap, closes the oldest of them.
constexpr std::size_t PRE_HANDSHAKE_SHARE = 2;
// Requests are decoded and answered on one thread per processor, at least
// REQUEST_THREADS; payloads longer than LARGE_PAYLOAD_LEN
// (seat/connection.hpp) on LARGE_REQUEST_THREADS threads of their own, so
// that they take at most that many processors.
constexpr std::size_t REQUEST_THREADS = 2;
constexpr std::size_t LARGE_REQUEST_THREADS = 1;
// While connections arrive, memory freed by them is returned to the system
// this often (and once more when they stop), so a burst does not leave the
// server's resident size at its peak.
constexpr std::chrono::milliseconds TRIM_INTERVAL{std::chrono::seconds(5)};
// An ordered stop waits this long at most for the requests in flight.
constexpr std::chrono::milliseconds STOP_DRAIN{std::chrono::seconds(5)};

// "licence signatures: enforced", "... keys from", "... not checked", with
// the number of keys or their directory.
void log_signature_mode(const license_core::vendor_sig::Trust& trust) {
    using Mode = license_core::vendor_sig::Trust::Mode;
    switch (trust.mode()) {
        case Mode::Compiled:
            log::info(TARGET, "licence signatures: enforced", {field("vendor_keys", trust.keys().size())});
            return;
        case Mode::Directory:
            log::info(TARGET, "licence signatures: keys from directory",
                      {field("dir", trust.dir().string()), field("vendor_keys", trust.keys().size())});
            return;
        case Mode::None: break;
    }
    // Debug only: a server without keys starts as it always did.
    log::debug(TARGET, "licence signatures: not checked");
}

struct ProductSeatSummary {
    std::uint32_t licenses = 0;
    std::uint32_t max_seats = 0;
    std::uint32_t seats_in_use = 0;
};

// Counts a connection in connections_open while it is handled.
class OpenConnection {
public:
    explicit OpenConnection(std::shared_ptr<Metrics> metrics) : metrics_(std::move(metrics)) {
        if (metrics_) metrics_->connection_opened();
    }
    OpenConnection(OpenConnection&&) = delete;
    ~OpenConnection() {
        if (metrics_) metrics_->connection_closed();
    }

private:
    std::shared_ptr<Metrics> metrics_;
};

asio::awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const ServerContext> ctx,
                                      std::shared_ptr<Admission::Ticket> ticket) {
    const OpenConnection counted(ctx->metrics);
    // The permit is returned when this task ends, however it ends.
    auto result = co_await handle_client(std::move(socket), peer, std::move(ctx), std::move(ticket));
    if (!result) log::error(TARGET, result.error().render(), {field("peer", format_peer(peer))});
}

// Hands the memory freed after a burst of connections (handshakes above all)
// back to the system: every TRIM_INTERVAL in which connections came or went,
// and once more after that. A quiet server does nothing.
asio::awaitable<void> trim_memory(std::shared_ptr<const Admission> limiter, StopSignal& stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::uint64_t seen = limiter->activity();
    bool dirty = false;
    for (;;) {
        timer.expires_after(TRIM_INTERVAL);
        auto event = co_await (timer.async_wait(as_tuple(use_awaitable)) || stop.wait());
        if (event.index() == 1) co_return;
        const auto now = limiter->activity();
        if (now != seen) {
            seen = now;
            dirty = true;  // trimmed now and again after the connections are gone
            malloc_trim(0);
        } else if (dirty) {
            dirty = false;
            malloc_trim(0);
        }
    }
}

// What the metrics port serves: the counters with the seat gauges of the
// moment, and health.
MetricsEndpoints metrics_endpoints(std::shared_ptr<Metrics> metrics, std::shared_ptr<session::SessionBackend> sessions,
                                   std::shared_ptr<const license_core::store::LicenseStore> store,
                                   std::shared_ptr<const usage_journal::Journal> journal,
                                   std::shared_ptr<WaitQueue> queue, std::shared_ptr<const std::atomic<bool>> stopping) {
    auto exposition = [metrics, sessions, store, journal, queue] {
        if (journal) metrics->set_usage_journal_dropped(journal->dropped());
        const auto snapshot = store->snapshot();
        const auto pools = sessions->pool_counts();
        std::vector<std::string> products;
        std::span<const license_core::license::LicenseDocument> documents;
        if (snapshot) {
            documents = (*snapshot)->documents();
            for (const auto& doc : documents) products.push_back(doc.payload.product_id);
            std::sort(products.begin(), products.end());
            products.erase(std::unique(products.begin(), products.end()), products.end());
        }
        const auto gauges = seat_gauges(documents, pools ? std::span<const session::PoolCount>(*pools)
                                                         : std::span<const session::PoolCount>());
        return metrics->render(gauges, products, queue->lengths());
    };
    auto healthy = [sessions, stopping] {
        // Every operation of a broken store fails; these change nothing a
        // client sees. A store that refuses writes is no healthy store.
        return !stopping->load(std::memory_order_relaxed) && sessions->pool_counts().has_value() &&
               sessions->probe_writes().has_value();
    };
    return {.metrics = std::move(exposition), .healthy = std::move(healthy)};
}

// Waits until no request is in flight, at most STOP_DRAIN.
asio::awaitable<void> drain(const std::atomic<std::size_t>& in_flight) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + STOP_DRAIN;
    while (in_flight.load() > 0 && std::chrono::steady_clock::now() < until) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(as_tuple(use_awaitable));
    }
    if (const auto left = in_flight.load(); left > 0) {
        log::warn(TARGET, "stopped with requests unanswered", {field("requests", left)});
    }
}

std::expected<tcp::acceptor, ErrorChain> open_listener(const asio::any_io_executor& ex, const std::string& bind_addr) {
    const auto endpoint = parse_bind_address(bind_addr);
    if (!endpoint) return std::unexpected(ErrorChain(endpoint.error()));
    tcp::acceptor acceptor(ex);
    std::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ErrorChain(fsutil::os_error_text(ec)));
    return acceptor;
}

}  // namespace

std::expected<void, ErrorChain> log_startup(std::string_view bind_addr, const license_core::store::LicenseStore& store,
                                            session::SessionBackend& sessions) {
    // A shared store that cannot be reached yet is no reason not to start:
    // the server answers "unavailable" until it is back.
    auto evicted = sessions.evict_stale();
    if (!evicted && evicted.error().kind != session::StoreError::Kind::Unavailable) {
        return std::unexpected(ErrorChain(evicted.error().message));
    }
    log::info(TARGET, "seat server starting",
              {field("addr", bind_addr), field("licenses_dir", store.licenses_dir().string()),
               field("sessions", sessions.describe()), field("evicted", evicted.value_or(0))});
    log_signature_mode(store.trust());

    auto documents = store.list_documents();
    if (!documents) return std::unexpected(ErrorChain(documents.error().message));
    if (documents->empty()) {
        log::warn(TARGET, "no licenses imported \u2014 clients cannot checkout until licenses are added via gui");
        return {};
    }

    std::map<std::string, ProductSeatSummary> pools;  // ordered by product id bytes
    for (const auto& doc : *documents) {
        const auto& p = doc.payload;
        const auto in_use = sessions.active_count(p.license_id, p.product_id).value_or(0);
        auto& pool = pools[p.product_id];
        pool.licenses += 1;
        pool.max_seats += p.max_seats;
        pool.seats_in_use += in_use;
        log::info(TARGET, "imported license",
                  {field("license_id", p.license_id), field("product", p.product_id), field("customer", p.customer_id),
                   field("max_seats", p.max_seats), field("seats_in_use", in_use)});
    }
    for (const auto& [product, pool] : pools) {
        log::info(TARGET, "product seat pool",
                  {field("product", product), field("licenses", pool.licenses), field("max_seats", pool.max_seats),
                   field("seats_in_use", pool.seats_in_use),
                   field("seats_available", seats_available(pool.max_seats, pool.seats_in_use))});
    }
    return {};
}

asio::awaitable<std::expected<void, ErrorChain>> run(std::string bind_addr, license_core::tls::ServerTlsConfig tls,
                                                     std::shared_ptr<session::SessionBackend> sessions,
                                                     std::shared_ptr<const license_core::store::LicenseStore> store,
                                                     StopSignal& stop, RunOptions options) {
    if (!options.oauth) co_return std::unexpected(ErrorChain("no OAuth settings for the replies"));
    auto acceptor = open_listener(stop.strand(), bind_addr);
    if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
    log::info(TARGET, "seat server listening", {field("addr", bind_addr)});
    if (options.on_listening) options.on_listening(acceptor->local_endpoint());

    // The metrics port opens after the seat port and closes after the
    // sessions are released, so that /healthz says 503 meanwhile.
    std::shared_ptr<Metrics> metrics;
    if (options.metrics) metrics = options.metrics->metrics ? options.metrics->metrics : std::make_shared<Metrics>();
    // Reclaimed sessions go to the journal and the metrics. Set before anyone
    // else can reach the session store through this run; it stays after the
    // run: the store may outlive it in connection tasks.
    auto journal = options.journal;
    if (journal || metrics) {
        sessions->set_eviction_observer([journal, metrics](std::span<const session::Released> evicted) {
            if (metrics) metrics->add_reclaimed(evicted.size());
            if (!journal) return;
            for (const auto& r : evicted) journal->record(ended_session_event(usage_journal::Kind::Reclaim, r));
        });
    }
    auto queue = options.queue ? std::move(options.queue) : std::make_shared<WaitQueue>();
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<StopSignal> metrics_stop;  // held by the metrics port's task as well
    if (options.metrics) {
        metrics_stop = std::make_shared<StopSignal>(stop.strand());
        auto metrics_acceptor = open_listener(stop.strand(), options.metrics->bind);
        if (!metrics_acceptor) co_return std::unexpected(std::move(metrics_acceptor.error()).context("metrics port"));
        const auto endpoint = metrics_acceptor->local_endpoint();
        log::info(TARGET, "metrics listening", {field("addr", format_peer(endpoint))});
        if (options.metrics->on_listening) options.metrics->on_listening(endpoint);
        auto endpoints = metrics_endpoints(metrics, sessions, store, journal, queue, stopping);
        auto serving =
            serve_metrics(std::move(*metrics_acceptor), std::move(endpoints), options.metrics->limits, metrics_stop);
        asio::co_spawn(stop.strand(), std::move(serving), log_escaped_exception(TARGET, "metrics port failed"));
    }
    // Requested on every way out of this function.
    struct StopMetrics {
        std::shared_ptr<StopSignal> signal;
        ~StopMetrics() {
            if (signal) signal->request();
        }
    } const stop_metrics{metrics_stop};

    auto oauth = std::move(options.oauth);
    auto requests_in_flight = std::make_shared<std::atomic<std::size_t>>(0);
    asio::co_spawn(stop.strand(), expiry::watch(store, sessions, stop),
                   log_escaped_exception(TARGET, "licence expiry watch failed"));
    auto handler = options.handler ? std::move(options.handler)
                                   : store_handler(sessions, store, oauth, journal, queue, options.policy);
    if (metrics) handler = measured_handler(std::move(handler), metrics, store);
    const auto request_threads = std::max<std::size_t>(REQUEST_THREADS, std::thread::hardware_concurrency());
    auto ctx = std::make_shared<const ServerContext>(ServerContext{
        .tls = std::move(tls),
        .sessions = sessions,
        .store = std::move(store),
        .oauth = std::move(oauth),
        .limits = options.limits,
        .handler = std::move(handler),
        .requests = std::make_shared<WorkPool>(request_threads),
        .large_requests = std::make_shared<WorkPool>(LARGE_REQUEST_THREADS),
        .request_memory = std::make_shared<RequestMemory>(options.limits.request_memory,
                                                          [metrics](std::size_t reserved) {
                                                              if (metrics) metrics->set_request_memory(reserved);
                                                          }),
        .metrics = metrics,
        .requests_in_flight = requests_in_flight,
    });
    auto live = options.live ? std::move(options.live) : std::make_shared<LiveContext>();
    live->set(std::move(ctx));
    auto limiter = std::make_shared<Admission>(options.limits.max_connections,
                                               options.limits.max_connections / PRE_HANDSHAKE_SHARE, metrics);
    asio::co_spawn(stop.strand(), trim_memory(limiter, stop), log_escaped_exception(TARGET, "memory trimmer failed"));

    const AcceptErrors errors{.target = TARGET,
                              .peer_gone = "ignored accept error",
                              .failed_level = log::Level::Error,
                              .failed = "accept failed; retrying"};
    co_await accept_loop(*acceptor, stop, errors, [&](tcp::socket socket, const tcp::endpoint& peer) {
        auto current = live->current();  // this connection's, to its end
        const auto per_peer = current->limits.per_peer_connections;
        auto executor = socket.get_executor();
        auto permit = limiter->try_admit(peer, per_peer, executor);
        if (!permit) {
            if (metrics) {
                metrics->connection_refused(permit.error() == Admission::Refusal::Full ? RefusalReason::Capacity
                                                                                       : RefusalReason::PerPeer);
            }
            if (permit.error() == Admission::Refusal::Full) {
                log::warn(TARGET, "too many connections; closing", {field("peer", format_peer(peer))});
            } else {
                log::warn(TARGET, "connection limit per peer reached",
                          {field("peer", format_peer(peer)), field("limit", per_peer)});
            }
            std::error_code ignored;
            socket.close(ignored);
            return;
        }
        asio::co_spawn(executor,
                       connection_task(std::move(socket), peer, std::move(current), std::move(permit->ticket)),
                       log_escaped_exception(TARGET, "connection task failed", {field("peer", format_peer(peer))}));
    });
    live->set(nullptr);

    stopping->store(true, std::memory_order_relaxed);
    if (sessions->shared()) {
        // A shared store's requests may wait on it: they are answered, or cut
        // after STOP_DRAIN, before the server goes. (In memory, none waits.)
        co_await drain(*requests_in_flight);
        // The other replicas serve these sessions' clients from now on.
        log::info(TARGET, "shutdown signal received, leaving seat sessions to the other replicas");
        log::info(TARGET, "seat server stopped");
        co_return std::expected<void, ErrorChain>{};
    }
    log::info(TARGET, "shutdown signal received, releasing active seat sessions");
    auto released = sessions->release_all_listed();
    if (!released) co_return std::unexpected(ErrorChain(released.error().message));
    if (!released->empty()) log::info(TARGET, "released seat sessions", {field("released", released->size())});
    if (journal) {
        for (const auto& r : *released) journal->record(ended_session_event(usage_journal::Kind::Shutdown, r));
    }
    log::info(TARGET, "seat server stopped");
    co_return std::expected<void, ErrorChain>{};
}

}  // namespace license_server::seat
