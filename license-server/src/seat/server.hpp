// The seat server: the start-up summary, the accept loop with its connection
// cap, the handling of one connection (sniffing, TLS handshake, one framed
// request, one framed reply, close) and the ordered shutdown.
//
// Shared state: one ServerContext per run, immutable after start-up except for
// the contents of the two stores; connection tasks hold it by shared pointer.
// A reload puts a new context in place for the connections accepted after it
// (LiveContext); those already accepted keep the one they started with.
// Every connection runs as its own coroutine on its own strand, so a slow or
// silent client never holds up another one. The I/O threads only do I/O:
// decoding a request, its handler and encoding the reply run on the context's
// work pools (seat/work_pool.hpp).
#pragma once

#include "license_core/error.hpp"
#include "license_core/oauth_config.hpp"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "license_core/tls.hpp"
#include "license_core/wire.hpp"
#include "seat/admission.hpp"
#include "seat/session.hpp"
#include "seat/session_backend.hpp"
#include "seat/settings.hpp"
#include "seat/usage_journal.hpp"
#include "seat/work_pool.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace license_server::seat {

using license_core::ErrorChain;
using tcp = asio::ip::tcp;

// At most this many connections are handled at once.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// Of those, at most max_connections / PRE_HANDSHAKE_SHARE may be before the
// end of their TLS handshake (seat/admission.hpp): a newcomer beyond that, or
// beyond the cap, closes the oldest of them.
inline constexpr std::size_t PRE_HANDSHAKE_SHARE = 2;
// Of those, at most this many from one peer (counting connections in every
// phase, the first-byte wait and the handshake included; IPv6 peers by /64),
// so that one peer cannot take every permit. 0 turns the share off.
inline constexpr std::size_t MAX_CONNECTIONS_PER_PEER = 64;
// Request payloads held in memory (being received, queued for a work pool or
// being answered) take at most this many bytes; a large payload beyond it
// waits unread (seat/work_pool.hpp, RequestMemory). 0: no budget.
inline constexpr std::size_t REQUEST_MEMORY = std::size_t{256} << 20;
// From the start of the peek until the first byte arrives.
inline constexpr std::chrono::milliseconds FIRST_DATA_TIMEOUT{std::chrono::seconds(5)};
// The whole server-side TLS handshake.
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{std::chrono::seconds(10)};
// The whole request frame, header and payload together.
inline constexpr std::chrono::milliseconds REQUEST_FRAME_TIMEOUT{std::chrono::seconds(15)};
// A rejected connection's waiting bytes are read and dropped up to this many.
inline constexpr std::size_t DRAIN_LIMIT = 8192;
// Requests are decoded and answered on one thread per processor, at least
// REQUEST_THREADS; payloads longer than LARGE_PAYLOAD_LEN (far more than any
// real request) on LARGE_REQUEST_THREADS threads of their own, so that large
// payloads only ever wait for each other and take at most that many processors.
inline constexpr std::size_t REQUEST_THREADS = 2;
inline constexpr std::size_t LARGE_REQUEST_THREADS = 1;
inline constexpr std::size_t LARGE_PAYLOAD_LEN = 64 * 1024;
// While connections arrive, memory freed by them is returned to the system
// this often (and once more when they stop), so a burst does not leave the
// server's resident size at its peak.
inline constexpr std::chrono::milliseconds TRIM_INTERVAL{std::chrono::seconds(5)};

// The metrics port serves this many connections at once and closes any more.
inline constexpr std::size_t METRICS_MAX_CONNECTIONS = 8;
// A metrics request head (request line and headers) may be this long.
inline constexpr std::size_t METRICS_MAX_REQUEST = 8192;
// From accept until the whole request head has arrived.
inline constexpr std::chrono::milliseconds METRICS_REQUEST_TIMEOUT{std::chrono::seconds(5)};
// Writing the response.
inline constexpr std::chrono::milliseconds METRICS_RESPONSE_TIMEOUT{std::chrono::seconds(10)};

struct Limits {
    std::chrono::milliseconds first_data = FIRST_DATA_TIMEOUT;
    std::chrono::milliseconds handshake = HANDSHAKE_TIMEOUT;
    std::chrono::milliseconds request_frame = REQUEST_FRAME_TIMEOUT;
    std::size_t max_connections = MAX_CONNECTIONS;
    std::size_t per_peer_connections = MAX_CONNECTIONS_PER_PEER;  // 0: no share
    std::size_t request_memory = REQUEST_MEMORY;                  // bytes; 0: no budget
};

struct MetricsLimits {
    std::size_t max_connections = METRICS_MAX_CONNECTIONS;
    std::size_t max_request = METRICS_MAX_REQUEST;
    std::chrono::milliseconds request_time = METRICS_REQUEST_TIMEOUT;
    std::chrono::milliseconds response_time = METRICS_RESPONSE_TIMEOUT;
};

class Metrics;  // seat/metrics.hpp

// Where a request came from: the peer's address and who its verified client
// certificate names.
struct RequestOrigin {
    tcp::endpoint peer;
    license_core::tls::PeerIdentity identity;
};

// Answers one decoded request; called on a work pool thread, possibly for
// several connections at once.
using RequestHandler = std::function<license_core::protocol::ServerMessage(
    const license_core::protocol::ClientMessage& request, const RequestOrigin& origin)>;

// The server's own handler: logs the request and calls the handler of its
// kind (seat/handlers.hpp) with the two stores and the OAuth settings. Status
// and release requests are answered only for an administrator's certificate;
// any other gets the "forbidden" error reply, logged at WARN. With a
// `journal`, seat events are recorded in it.
RequestHandler store_handler(std::shared_ptr<session::SessionBackend> sessions,
                             std::shared_ptr<const license_core::store::LicenseStore> store,
                             std::shared_ptr<const license_core::oauth_config::OAuthConfigSource> oauth,
                             std::shared_ptr<usage_journal::Journal> journal = nullptr);

// `inner` timed and its replies counted in `metrics` (seat/metrics.hpp);
// `store` tells whether a refused checkout's product is one it holds.
RequestHandler measured_handler(RequestHandler inner, std::shared_ptr<Metrics> metrics,
                                std::shared_ptr<const license_core::store::LicenseStore> store);

struct ServerContext {
    license_core::tls::ServerTlsConfig tls;
    std::shared_ptr<session::SessionBackend> sessions;
    std::shared_ptr<const license_core::store::LicenseStore> store;
    // The "oauth.json" whose settings checkout and heartbeat replies carry.
    std::shared_ptr<const license_core::oauth_config::OAuthConfigSource> oauth;
    Limits limits;
    RequestHandler handler;
    // A connection has at most one job queued or running, so the permits bound
    // the queues (MAX_CONNECTIONS jobs, a peer's share of them per peer). Jobs
    // hold neither the context nor the pools, so a stopped server's pools go
    // with its last connection task: queued jobs are dropped and the running
    // ones finished before their threads are joined.
    std::shared_ptr<WorkPool> requests;
    std::shared_ptr<WorkPool> large_requests;
    // The payloads' memory budget, from their frame header until their job
    // ends. Made at start, kept by reloads.
    std::shared_ptr<RequestMemory> request_memory;
    // Connection counters; null when metrics are off.
    std::shared_ptr<Metrics> metrics;
};

// The context new connections get, replaced as a whole by a reload. The
// accept loop reads it once per connection, and the connection keeps that one
// to its end, so a handshake under way finishes with the identity it began
// with. Thread-safe.
class LiveContext {
public:
    // Empty until run() has started listening, and after it has returned.
    [[nodiscard]] std::shared_ptr<const ServerContext> current() const;
    void set(std::shared_ptr<const ServerContext> ctx);
    // The current context with new TLS settings and per-peer share; the
    // stores, handler and work pools stay. False when no server runs.
    bool replace(license_core::tls::ServerTlsConfig tls, std::size_t per_peer_connections);

private:
    // Held only to copy or swap the pointer: once per accepted connection,
    // once per reload.
    mutable std::mutex mu_;
    std::shared_ptr<const ServerContext> ctx_;  // guarded by mu_
};

// "address:port", IPv6 addresses in brackets.
std::string format_peer(const tcp::endpoint& peer);

// ---- one connection ------------------------------------------------------

// Sniffs, handshakes, reads one request, answers it and closes, each step
// under its time limit on the ticket's deadline; an eviction ends the steps
// before the end of the handshake. Success covers every connection dealt with
// and logged here, rejected, evicted and timed-out ones included; an error
// (unexpected peek failure, unencodable reply) is for the caller to log.
asio::awaitable<std::expected<void, ErrorChain>> handle_client(tcp::socket socket, tcp::endpoint peer,
                                                               std::shared_ptr<const ServerContext> ctx,
                                                               std::shared_ptr<Admission::Ticket> ticket);

// Peeks at the first bytes (waiting at most `first_data` on the ticket's
// deadline). True: go on with the TLS handshake; false: the connection was
// dealt with and must be closed.
asio::awaitable<std::expected<bool, ErrorChain>> prepare_tls_stream(tcp::socket& socket, const tcp::endpoint& peer,
                                                                    std::chrono::milliseconds first_data,
                                                                    Admission::Ticket& ticket);

// Reads and drops what is already waiting on the socket, up to `limit` bytes,
// without waiting for more.
void discard_buffered(tcp::socket& socket, std::size_t limit);

// The WARN event for a framing error (none for a peer that closed cleanly).
void log_frame_error(const tcp::endpoint& peer, const license_core::wire::WireError& error);

// ---- lifecycle -----------------------------------------------------------

// A listening address: "IPV4:PORT" or "[IPV6]:PORT", the address numeric (no
// host names: a server binds interfaces, not names) and the port decimal, 0
// meaning any free port. The error says what is wrong with the text.
std::expected<tcp::endpoint, std::string> parse_bind_address(std::string_view text);

// Evicts stale sessions and logs the start-up summary: "seat server starting",
// one "imported license" per document, the empty-store warning, and one
// "product seat pool" per product in product-id order.
std::expected<void, ErrorChain> log_startup(std::string_view bind_addr, const license_core::store::LicenseStore& store,
                                            session::SessionBackend& sessions);

// A one-shot stop request for the accept loop, safe to trigger from any thread
// (a signal handler's completion, a test). Waiting after the request completes
// at once.
class StopSignal {
public:
    explicit StopSignal(asio::strand<asio::io_context::executor_type> strand);
    void request();
    asio::awaitable<void> wait();
    asio::strand<asio::io_context::executor_type> strand() const { return strand_; }

private:
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;  // used on strand_ only
};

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

}  // namespace license_server::seat
