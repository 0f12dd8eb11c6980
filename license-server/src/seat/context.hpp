// What every connection of the seat server works with: its time and memory
// limits, the request handler, the stores, the TLS identity and the work
// pools (ServerContext), and the place a reload swaps a new one in
// (LiveContext). Also the handler the server answers with (store_handler),
// its measured form, and the peer text every log event carries.
//
// A ServerContext is immutable once made, except for the contents of the two
// stores; connection tasks hold it by shared pointer. A reload puts a new one
// in place for the connections accepted after it; those already accepted keep
// the one they started with.
#pragma once

#include "license_core/oauth_config.hpp"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "license_core/tls.hpp"
#include "seat/policy_source.hpp"
#include "seat/session_backend.hpp"
#include "seat/usage_journal.hpp"
#include "seat/wait_queue.hpp"
#include "seat/work_pool.hpp"

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace license_server::seat {

using tcp = asio::ip::tcp;

// At most this many connections are handled at once.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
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
// Writing the reply and the close notification after it, together: a client
// that does not read its reply gives its permit back after this long.
inline constexpr std::chrono::milliseconds REPLY_TIMEOUT{std::chrono::seconds(10)};

struct Limits {
    std::chrono::milliseconds first_data = FIRST_DATA_TIMEOUT;
    std::chrono::milliseconds handshake = HANDSHAKE_TIMEOUT;
    std::chrono::milliseconds request_frame = REQUEST_FRAME_TIMEOUT;
    std::chrono::milliseconds reply = REPLY_TIMEOUT;
    std::size_t max_connections = MAX_CONNECTIONS;
    std::size_t per_peer_connections = MAX_CONNECTIONS_PER_PEER;  // 0: no share
    std::size_t request_memory = REQUEST_MEMORY;                  // bytes; 0: no budget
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
// `journal`, seat events are recorded in it. With a `queue`, checkouts go
// through the wait line (checkout_in_line). With a `policy`, checkouts are
// decided by the policy it holds at the time, and the status reply shows it
// with its use.
RequestHandler store_handler(std::shared_ptr<session::SessionBackend> sessions,
                             std::shared_ptr<const license_core::store::LicenseStore> store,
                             std::shared_ptr<const license_core::oauth_config::OAuthConfigSource> oauth,
                             std::shared_ptr<usage_journal::Journal> journal = nullptr,
                             std::shared_ptr<WaitQueue> queue = nullptr,
                             std::shared_ptr<policy::PolicySource> policy = nullptr);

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
    // Requests read and not yet answered (or given up on), over every
    // context of one run: an ordered stop waits for them. Null: not counted.
    std::shared_ptr<std::atomic<std::size_t>> requests_in_flight;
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

}  // namespace license_server::seat
