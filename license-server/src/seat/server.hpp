// The seat server's lifecycle: the start-up summary, the seat and metrics
// listeners with the connection cap, and the ordered shutdown. One connection
// is handled by seat/connection.hpp with the context of seat/context.hpp.
//
// Every connection runs as its own coroutine on its own strand, so a slow or
// silent client never holds up another one. The I/O threads only do I/O:
// decoding a request, its handler and encoding the reply run on the context's
// work pools (seat/work_pool.hpp).
#pragma once

#include "license_core/error.hpp"
#include "license_core/oauth_config.hpp"
#include "license_core/store.hpp"
#include "license_core/tls.hpp"
#include "seat/context.hpp"
#include "seat/metrics_http.hpp"
#include "seat/session_backend.hpp"
#include "seat/settings.hpp"
#include "seat/stop_signal.hpp"
#include "seat/usage_journal.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace license_server::seat {

using license_core::ErrorChain;

// Evicts stale sessions and logs the start-up summary: "seat server starting",
// one "imported license" per document, the empty-store warning, and one
// "product seat pool" per product in product-id order.
std::expected<void, ErrorChain> log_startup(std::string_view bind_addr, const license_core::store::LicenseStore& store,
                                            session::SessionBackend& sessions);

// The metrics port (seat/metrics_http.hpp).
struct MetricsOptions {
    // Where to listen, as for the seat port.
    std::string bind;
    // The counters to fill and serve; null: a fresh set.
    std::shared_ptr<Metrics> metrics;
    MetricsLimits limits;
    // Called once the metrics listener is open, with its actual address.
    std::function<void(const tcp::endpoint&)> on_listening;
};

struct RunOptions {
    Limits limits;
    // Empty: store_handler with the run's stores.
    RequestHandler handler;
    // The OAuth settings replies carry (the data directory's "oauth.json").
    // Required: run fails without one.
    std::shared_ptr<const license_core::oauth_config::OAuthConfigSource> oauth;
    // Called once the listener is open, with its actual address (useful when
    // binding port 0).
    std::function<void(const tcp::endpoint&)> on_listening;
    // Where the run keeps its context for reloads. Empty: a place of its own.
    std::shared_ptr<LiveContext> live;
    // The metrics port; none when empty. Requests are counted only then.
    std::optional<MetricsOptions> metrics;
    // Where seat events are recorded (grants, check-ins, denials, admin
    // releases by the run's own handler; reclaims, through the session store's
    // eviction observer, which run sets; the release at shutdown). None: not
    // recorded.
    std::shared_ptr<usage_journal::Journal> journal;
    // The checkout wait line of the run's own handler, whose lengths the
    // metrics show. Empty: a line of its own (QUEUE_RETRY_AFTER).
    std::shared_ptr<WaitQueue> queue;
    // The seat policy the run's own handler enforces and its status reply
    // shows; none when empty.
    std::shared_ptr<policy::PolicySource> policy;
};

// Listens on `bind_addr` and serves until `stop` is requested, then releases
// every session (unless the backend is shared with other replicas, who serve
// those clients on) and returns. Must run on `stop.strand()`. Fails when no
// address can be bound or the sessions cannot be released. A metrics port
// opens after the seat port and closes last: its /healthz answers 503 from
// the stop request on.
asio::awaitable<std::expected<void, ErrorChain>> run(std::string bind_addr, license_core::tls::ServerTlsConfig tls,
                                                     std::shared_ptr<session::SessionBackend> sessions,
                                                     std::shared_ptr<const license_core::store::LicenseStore> store,
                                                     StopSignal& stop, RunOptions options = {});

}  // namespace license_server::seat
