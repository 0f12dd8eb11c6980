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
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <deque>
#include <mutex>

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

// A connection still waiting for its request head. Its deadline timer is
// used on the connection's strand only; a connection pushed out to make room
// is told so there.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : deadline(executor) {}
    asio::steady_timer deadline;
    bool pushed_out = false;
};

// The port's connections: how many are open and which of them still wait
// for their request, oldest first. Shared by the accept loop and every
// connection, on their own strands.
class Slots {
public:
    explicit Slots(std::size_t max) : max_(max) {}

    // Takes a slot for a new connection. When all are taken, the connection
    // that has waited longest for its request is pushed out, and its slot
    // goes to the new one once it has closed (the count may run over by the
    // connections being pushed out). False: no slot and nobody to push out.
    bool take() {
        std::shared_ptr<Waiter> out;
        {
            std::lock_guard lock(mu_);
            if (open_ < max_) {
                ++open_;
                return true;
            }
            while (!out && !waiting_.empty()) {
                out = waiting_.front().lock();
                waiting_.pop_front();
            }
            if (!out) return false;
            ++open_;
        }
        asio::post(out->deadline.get_executor(), [out] {
            out->pushed_out = true;
            out->deadline.cancel();
        });
        return true;
    }
    void give_back() {
        std::lock_guard lock(mu_);
        --open_;
    }
    void wait_for_request(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(mu_);
        waiting_.push_back(waiter);
    }
    void request_read(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(mu_);
        std::erase_if(waiting_, [&](const std::weak_ptr<Waiter>& w) {
            const auto held = w.lock();
            return !held || held == waiter;
        });
    }

private:
    const std::size_t max_;
    std::mutex mu_;
    std::size_t open_ = 0;                      // guarded by mu_
    std::deque<std::weak_ptr<Waiter>> waiting_;  // guarded by mu_
};

// Gives the connection's slot back when the connection ends.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
    ConnectionSlot(ConnectionSlot&&) noexcept = default;
    ~ConnectionSlot() {
        if (slots_) slots_->give_back();
    }
    Slots& slots() const { return *slots_; }

private:
    std::shared_ptr<Slots> slots_;
};

// The thread the endpoints run on, and what a connection needs to reach it.
struct Answering {
    asio::thread_pool thread{1};
    MetricsEndpoints endpoints;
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

asio::awaitable<HttpResponse> answer_on(const Answering* on, std::string head) {
    co_return answer_http(head, on->endpoints);
}

// Answers on the port's own thread: the endpoints may block on the session
// store for as long as its time-out. `answering` outlives the answer.
asio::awaitable<HttpResponse> answer_elsewhere(std::shared_ptr<Answering> answering, std::string head) {
    const Answering* on = answering.get();
    co_return co_await asio::co_spawn(answering->thread.get_executor(), answer_on(on, std::move(head)), use_awaitable);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::string peer, std::shared_ptr<Answering> answering,
                                       MetricsLimits limits, ConnectionSlot slot) {
    auto held = std::move(slot);
    std::string head;
    auto waiter = std::make_shared<Waiter>(socket.get_executor());
    held.slots().wait_for_request(waiter);
    waiter->deadline.expires_after(limits.request_time);
    auto read = co_await (asio::async_read_until(socket, asio::dynamic_buffer(head, limits.max_request), "\r\n\r\n",
                                                 as_tuple(use_awaitable)) ||
                          waiter->deadline.async_wait(as_tuple(use_awaitable)));
    held.slots().request_read(waiter);
    if (read.index() == 1 && waiter->pushed_out) {
        log::debug(TARGET, "closed an idle metrics connection to make room", {field("peer", peer)});
        co_return;
    }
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

    head.resize(n);
    const auto response = co_await answer_elsewhere(std::move(answering), std::move(head));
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
    auto answering = std::make_shared<Answering>();
    answering->endpoints = std::move(endpoints);
    auto slots = std::make_shared<Slots>(limits.max_connections);
    // Out of descriptors and the like: the seat port's accept loop reports
    // those; here they are a WARN, and a peer gone before it was served is
    // not worth a line.
    const AcceptErrors errors{
        .target = TARGET, .peer_gone = {}, .failed_level = log::Level::Warn, .failed = "metrics accept failed"};
    co_await accept_loop(acceptor, *stop, errors, [&](tcp::socket socket, const tcp::endpoint& peer) {
        if (!slots->take()) {
            log::warn(TARGET, "too many metrics connections; closing", {field("peer", format_peer(peer))});
            std::error_code ignored;
            socket.close(ignored);
            return;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       serve_connection(std::move(socket), format_peer(peer), answering, limits, ConnectionSlot(slots)),
                       log_escaped_exception(TARGET, "metrics connection failed", {field("peer", format_peer(peer))}));
    });
}

}  // namespace license_server::seat
