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
    // The OAuth settings replies carry. Empty: the data directory's
    // "oauth.json", its place taken from the environment once, at start.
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

// Opens the data directory's usage journal for a server, with rows older than
// `retention_days` (0: none) removed. A journal that cannot be used is logged
// at ERROR with the reason and none is returned: seats are served without it.
std::shared_ptr<usage_journal::Journal> open_usage_journal(const std::filesystem::path& data_dir,
                                                           std::uint32_t retention_days);

// Where the server command keeps its seat sessions (the settings' sessions,
// sessions_prefix, sessions_password_file and sessions_ca).
struct SessionsOptions {
    // "memory" (this process only), or "redis://HOST[:PORT][/DB]" /
    // "rediss://..." for a store shared with other replicas.
    std::string url = "memory";
    std::string prefix = "license-server";  // Redis key prefix of this installation
    std::filesystem::path password_file;    // Redis password, first line; empty: none
    std::filesystem::path ca_file;          // rediss: CA certificates; empty: the system's
};

// The backend `options` name. A Redis backend is connected in the background;
// this waits up to its request timeout for the first attempt, so that the
// start-up summary can read the shared sessions. Fails on a malformed URL or
// an unreadable password file.
std::expected<std::shared_ptr<session::SessionBackend>, ErrorChain> open_session_backend(
    const SessionsOptions& options);

// The server command: the settings the command line gives over those of
// "server.toml" in the data directory (seat/settings.hpp), installation
// identity, default store; SIGINT and SIGTERM stop it in order, SIGHUP reloads
// the settings file and the identity (seat/reload.hpp). One I/O thread per
// processor.
std::expected<void, ErrorChain> run_server_command(const settings::ServerSettings& flags = {});

}  // namespace license_server::seat
