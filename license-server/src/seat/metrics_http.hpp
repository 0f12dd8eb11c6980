// The metrics port: a small plain-HTTP/1.1 server answering GET /metrics (the
// Prometheus text exposition) and GET /healthz ("ok" or 503), one request per
// connection (Connection: close). Requests are read up to a size and a time
// limit; at most a few connections are served at once. When all are taken, a
// new connection pushes out the one that has waited longest for its request
// head, so idle sockets cannot keep scrapes out; only when every connection
// is past its request is the new one closed on accept.
//
// answer_http is a plain function of the request head, so the HTTP rules are
// tested without a socket; serve_metrics only reads, calls it and writes.
// Each connection runs as its own coroutine on its own strand; answer_http,
// and so the endpoint functions, run on the port's own thread, never on the
// I/O threads the connection coroutines share with the seat port.
#pragma once

#include "seat/context.hpp"
#include "seat/stop_signal.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace license_server::seat {

// The port serves this many connections at once and closes any more.
inline constexpr std::size_t METRICS_MAX_CONNECTIONS = 8;
// A request head (request line and headers) may be this long.
inline constexpr std::size_t METRICS_MAX_REQUEST = 8192;
// From accept until the whole request head has arrived.
inline constexpr std::chrono::milliseconds METRICS_REQUEST_TIMEOUT{std::chrono::seconds(5)};
// Writing the response.
inline constexpr std::chrono::milliseconds METRICS_RESPONSE_TIMEOUT{std::chrono::seconds(10)};

struct MetricsLimits {
    std::size_t max_connections = METRICS_MAX_CONNECTIONS;
    std::size_t max_request = METRICS_MAX_REQUEST;
    std::chrono::milliseconds request_time = METRICS_REQUEST_TIMEOUT;
    std::chrono::milliseconds response_time = METRICS_RESPONSE_TIMEOUT;
};

// What the port serves.
struct MetricsEndpoints {
    // The exposition at this moment.
    std::function<std::string()> metrics;
    // False while the server is shutting down or its session store is broken.
    std::function<bool()> healthy;
};

struct HttpResponse {
    int status = 200;
    std::string_view reason;
    std::string_view content_type;
    std::string body;
    std::string_view allow;  // the Allow header of a 405; empty: none
};

// The Content-Type of the exposition.
inline constexpr std::string_view EXPOSITION_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// The answer to one request head (request line and header lines, each ended
// by CRLF, the blank line included or not): 400 for a malformed head, 405
// for any method but GET, 404 for any path but /metrics and /healthz (a query
// string is ignored).
HttpResponse answer_http(std::string_view head, const MetricsEndpoints& endpoints);

// The response as written: status line, Content-Type, Content-Length,
// Connection: close, the Allow header when set, a blank line and the body.
std::string serialize(const HttpResponse& response);

// The answers to requests that break the limits.
HttpResponse request_too_large();
HttpResponse request_timeout();

// Accepts on `acceptor` until `stop` is requested, serving each connection as
// above. Must run on `stop.strand()`.
asio::awaitable<void> serve_metrics(tcp::acceptor acceptor, MetricsEndpoints endpoints, MetricsLimits limits,
                                    std::shared_ptr<StopSignal> stop);

}  // namespace license_server::seat
