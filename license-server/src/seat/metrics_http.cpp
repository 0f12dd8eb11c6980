#include "seat/metrics_http.hpp"

#include "license_core/fsutil.hpp"
#include "license_core/log.hpp"
#include "seat/accept_loop.hpp"
#include "seat/sniff.hpp"
#include "seat/task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <atomic>

namespace license_server::seat {

namespace {

namespace log = license_core::log;
namespace fsutil = license_core::fsutil;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using log::field;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view TARGET = "license_server::seat::metrics";
constexpr std::string_view CRLF = "\r\n";

HttpResponse plain(int status, std::string_view reason, std::string body) {
    return {.status = status, .reason = reason, .content_type = "text/plain; charset=utf-8", .body = std::move(body),
            .allow = {}};
}

HttpResponse bad_request() { return plain(400, "Bad Request", "bad request\n"); }

// RFC 9110 token characters (methods and header names).
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (const unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Visible ASCII only: no blanks or control characters in a request target.
bool is_target(std::string_view s) {
    if (s.empty() || s.front() != '/') return false;
    for (const unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

bool is_header_line(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
    for (const unsigned char c : line.substr(colon + 1)) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// Decrements the count of open metrics connections when the connection ends.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
    ConnectionSlot(ConnectionSlot&&) noexcept = default;
    ~ConnectionSlot() {
        if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> open_;
};

asio::awaitable<void> write_response(tcp::socket& socket, const HttpResponse& response, std::chrono::milliseconds limit,
                                     const std::string& peer) {
    const auto bytes = serialize(response);
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(limit);
    auto written = co_await (asio::async_write(socket, asio::buffer(bytes), as_tuple(use_awaitable)) ||
                             timer.async_wait(as_tuple(use_awaitable)));
    if (written.index() == 1) {
        log::warn(TARGET, "timed out writing metrics response", {field("peer", peer)});
    } else if (const auto [ec, n] = std::get<0>(written); ec) {
        log::debug(TARGET, "failed to write metrics response", {field("peer", peer), field("error", fsutil::os_error_text(ec))});
    }
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::string peer, std::shared_ptr<const MetricsEndpoints> endpoints,
                                       MetricsLimits limits, ConnectionSlot slot) {
    auto held = std::move(slot);
    std::string head;
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(limits.request_time);
    auto read = co_await (asio::async_read_until(socket, asio::dynamic_buffer(head, limits.max_request), "\r\n\r\n",
                                                 as_tuple(use_awaitable)) ||
                          timer.async_wait(as_tuple(use_awaitable)));
    if (read.index() == 1) {
        log::warn(TARGET, "timed out reading metrics request", {field("peer", peer)});
        const auto response = request_timeout();
        co_await write_response(socket, response, limits.response_time, peer);
        co_return;
    }
    const auto [ec, n] = std::get<0>(read);
    if (ec == asio::error::not_found) {
        log::warn(TARGET, "rejected oversized metrics request", {field("peer", peer), field("limit", limits.max_request)});
        const auto response = request_too_large();
        co_await write_response(socket, response, limits.response_time, peer);
        co_return;
    }
    if (ec) co_return;  // closed or reset before a whole request: nobody to answer

    const auto response = answer_http(std::string_view(head).substr(0, n), *endpoints);
    if (response.status == 400) {
        log::warn(TARGET, "rejected malformed metrics request", {field("peer", peer)});
    } else {
        log::debug(TARGET, "metrics request", {field("peer", peer), field("status", response.status)});
    }
    co_await write_response(socket, response, limits.response_time, peer);
}

}  // namespace

HttpResponse answer_http(std::string_view head, const MetricsEndpoints& endpoints) {
    const auto line_end = head.find(CRLF);
    if (line_end == std::string_view::npos) return bad_request();
    const auto request_line = head.substr(0, line_end);

    // METHOD SP TARGET SP HTTP/1.x, single spaces.
    const auto sp1 = request_line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return bad_request();
    const auto method = request_line.substr(0, sp1);
    const auto target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto version = request_line.substr(sp2 + 1);
    if (!is_token(method) || !is_target(target) || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return bad_request();
    }

    auto rest = head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find(CRLF);
        if (end == std::string_view::npos) return bad_request();
        const auto line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        if (line.empty()) {
            if (!rest.empty()) return bad_request();  // bytes after the head's end
            break;
        }
        if (!is_header_line(line)) return bad_request();
    }

    if (method != "GET") {
        auto r = plain(405, "Method Not Allowed", "method not allowed\n");
        r.allow = "GET";
        return r;
    }
    const auto path = target.substr(0, target.find('?'));
    if (path == "/metrics") {
        return {.status = 200, .reason = "OK", .content_type = EXPOSITION_CONTENT_TYPE, .body = endpoints.metrics(),
                .allow = {}};
    }
    if (path == "/healthz") {
        if (endpoints.healthy()) return plain(200, "OK", "ok\n");
        return plain(503, "Service Unavailable", "unavailable\n");
    }
    return plain(404, "Not Found", "not found\n");
}

std::string serialize(const HttpResponse& response) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                  response.status, response.reason, response.content_type, response.body.size());
    if (!response.allow.empty()) fmt::format_to(std::back_inserter(out), "Allow: {}\r\n", response.allow);
    out += CRLF;
    out += response.body;
    return out;
}

HttpResponse request_too_large() { return plain(431, "Request Header Fields Too Large", "request too large\n"); }
HttpResponse request_timeout() { return plain(408, "Request Timeout", "request timeout\n"); }

asio::awaitable<void> serve_metrics(tcp::acceptor acceptor, MetricsEndpoints endpoints, MetricsLimits limits,
                                    std::shared_ptr<StopSignal> stop) {
    const auto shared = std::make_shared<const MetricsEndpoints>(std::move(endpoints));
    auto open = std::make_shared<std::atomic<std::size_t>>(0);
    // Out of descriptors and the like: the seat port's accept loop reports
    // those; here they are a WARN, and a peer gone before it was served is
    // not worth a line.
    const AcceptErrors errors{
        .target = TARGET, .peer_gone = {}, .failed_level = log::Level::Warn, .failed = "metrics accept failed"};
    co_await accept_loop(acceptor, *stop, errors, [&](tcp::socket socket, const tcp::endpoint& peer) {
        if (open->fetch_add(1, std::memory_order_relaxed) >= limits.max_connections) {
            open->fetch_sub(1, std::memory_order_relaxed);
            log::warn(TARGET, "too many metrics connections; closing", {field("peer", format_peer(peer))});
            std::error_code ignored;
            socket.close(ignored);
            return;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       serve_connection(std::move(socket), format_peer(peer), shared, limits, ConnectionSlot(open)),
                       log_escaped_exception(TARGET, "metrics connection failed", {field("peer", format_peer(peer))}));
    });
}

}  // namespace license_server::seat
