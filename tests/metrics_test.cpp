// The metrics port: scraped by a real HTTP client and read by the Prometheus
// text parser (tests/support/scrape_metrics.py), raw HTTP requests that break
// the rules or the limits, health, and the pure parts (seat gauges, escaping).
#include "license_core/log.hpp"
#include "license_core/protocol.hpp"
#include "seat/metrics.hpp"
#include "seat/metrics_http.hpp"
#include "seat_harness.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

namespace seat = license_server::seat;
namespace protocol = license_core::protocol;
using test_support::SeatServer;
using test_support::SeatServerOptions;
using Labels = std::map<std::string, std::string>;

// What the Prometheus parser read from one scrape.
struct Scrape {
    // The script's JSON: "samples" holds triples of name, labels and value, "families" the type
    // and help by family name, and "status" and "content_type" describe the response.
    nlohmann::json raw;

    // The sample's value; nothing when the scrape has no such series.
    std::optional<double> value(const std::string& name, const Labels& labels = {}) const {
        // The whole label set must match, not just some of it, so a histogram bucket is found only
        // with its le label. As Labels is a map, the order of labels in the text does not matter.
        for (const auto& s : raw["samples"]) {
            if (s[0] == name && s[1].get<Labels>() == labels) return s[2].get<double>();
        }
        return std::nullopt;
    }
    // Every series of the sample name that has `label`, by its value.
    std::vector<std::string> label_values(const std::string& name, const std::string& label) const {
        std::vector<std::string> out;
        // A value comes once for each series that bears it, so a product with several results is
        // repeated; the caller gathers them in a set.
        for (const auto& s : raw["samples"]) {
            if (s[0] == name && s[1].contains(label)) out.push_back(s[1][label].get<std::string>());
        }
        return out;
    }
};

// Failures are thrown, since gtest's fatal assertions cannot be used in a function that returns a
// value; the exception then fails the test.
Scrape scrape(std::uint16_t port) {
    // Debian's interpreter, which has the parser (python3-prometheus-client).
    const auto command = fmt::format("/usr/bin/python3 {}/tests/support/scrape_metrics.py http://127.0.0.1:{}/metrics",
                                      LICENSE_SERVER_SOURCE_DIR, port);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string out;
    char buf[4096];
    while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // pclose waits for the script and gives its exit status. It is checked before parsing, so that
    // the output of a failed script is not taken for a scrape.
    const int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("scrape failed (see stderr)");
    return Scrape{nlohmann::json::parse(out)};
}

// A blocking connection to a local port whose reads give up after 5 s.
asio::ip::tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
}

// Everything the peer sends until it closes.
std::string read_all(asio::ip::tcp::socket& socket) {
    std::string out;
    // The error code is not looked at, as end of file is the normal end of this read. A reset ends
    // it too, so an empty result can mean either kind of close without a reply.
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
}

// Uses a new connection for each request and needs the server to close it after the reply, or the
// read would go on waiting. The sending side is not shut down, so an unfinished request looks to
// the server like a slow client.
std::string http_exchange(std::uint16_t port, std::string_view request) {
    asio::io_context io;
    auto socket = connect_to(io, port);
    asio::write(socket, asio::buffer(request));
    return read_all(socket);
}

// Polls the scrape until `ok` holds for it (the server counts a connection's
// end after the client has seen it).
template <typename Pred>
Scrape scrape_until(std::uint16_t port, Pred ok) {
    // Gives up after 51 scrapes with 50 pauses of 100 ms and then returns the last scrape even
    // though ok does not hold for it. Callers therefore check the value again afterwards.
    for (int i = 0;; ++i) {
        auto s = scrape(port);
        if (ok(s) || i == 50) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

protocol::CheckoutRequest checkout(std::string product) {
    return {.product_id = std::move(product), .license_json = {}, .license_jsons = {}};
}

SeatServerOptions with_metrics(seat::MetricsLimits limits = {}) {
    SeatServerOptions options;
    options.metrics = limits;
    return options;
}

// Compares two scrapes around a fixed series of requests. Of three checkouts for zantu two are
// granted and one finds no seat; two more name unknown products, which makes the five that the
// duration histogram must show.
TEST(MetricsScrape, CountsCheckoutsDenialsAndSeatsAsTheParserReadsThem) {
    SeatServer server(with_metrics());
    server.add_license("DOC-A", "zantu", 2);
    // Quote, backslash and line feed must reach the parser as they are.
    const std::string odd = "ACME \"7\" \\ x\nline2";
    server.add_license(odd, "odd product", 1);
    const auto port = server.metrics_port();

    const auto before = scrape(port);
    EXPECT_EQ(before.raw["status"], 200);
    EXPECT_EQ(before.raw["content_type"], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(before.value("license_server_build_info", {{"version", LICENSE_SERVER_VERSION}}), 1.0);
    EXPECT_EQ(before.value("license_server_seats_in_use", {{"license_id", "DOC-A"}, {"product_id", "zantu"}}), 0.0);
    EXPECT_EQ(before.value("license_server_seats_max", {{"license_id", "DOC-A"}, {"product_id", "zantu"}}), 2.0);
    EXPECT_EQ(before.value("license_server_seats_max", {{"license_id", odd}, {"product_id", "odd product"}}), 1.0);
    // Zero rather than nothing: the series of a licensed product exist before its first checkout.
    EXPECT_EQ(before.value("license_server_checkouts_total", {{"product_id", "zantu"}, {"result", "granted"}}), 0.0);
    // The parser names a counter's family without the _total ending that its samples carry.
    EXPECT_EQ(before.raw["families"]["license_server_checkouts"]["type"], "counter");
    EXPECT_EQ(before.raw["families"]["license_server_request_duration_seconds"]["type"], "histogram");
    EXPECT_NE(before.raw["families"]["license_server_seats_in_use"]["help"], "");

    auto first = server.send(checkout("zantu"));
    auto second = server.send(checkout("zantu"));
    ASSERT_TRUE(first && std::holds_alternative<protocol::CheckoutResponse>(*first));
    ASSERT_TRUE(second && std::holds_alternative<protocol::CheckoutResponse>(*second));
    // An error reply is still a reply, so these lines only check that one came; which refusal it
    // was shows in the counters below.
    ASSERT_TRUE(server.send(checkout("zantu")));           // no seat left
    ASSERT_TRUE(server.send(checkout("made-up-product")));  // no such product
    ASSERT_TRUE(server.send(checkout(odd + "-too")));       // nor this one
    const auto& token = std::get<protocol::CheckoutResponse>(*first).session_token;
    ASSERT_TRUE(server.send(protocol::HeartbeatRequest{.session_token = token, .product_id = "zantu"}));
    ASSERT_TRUE(server.send(protocol::HeartbeatRequest{.session_token = std::string(36, 'x'), .product_id = "zantu"}));
    ASSERT_TRUE(server.send(protocol::CheckinRequest{
        .session_token = std::get<protocol::CheckoutResponse>(*second).session_token}));
    // The held seat's document goes: its seat still counts, with no maximum.
    ASSERT_TRUE(server.store().remove("DOC-A"));

    const auto after = scrape(port);
    EXPECT_EQ(after.value("license_server_seats_in_use", {{"license_id", "DOC-A"}, {"product_id", "zantu"}}), 1.0);
    EXPECT_EQ(after.value("license_server_seats_max", {{"license_id", "DOC-A"}, {"product_id", "zantu"}}), std::nullopt);
    EXPECT_EQ(after.value("license_server_seats_in_use", {{"license_id", odd}, {"product_id", "odd product"}}), 0.0);
    EXPECT_EQ(after.value("license_server_checkouts_total", {{"product_id", "zantu"}, {"result", "granted"}}), 2.0);
    EXPECT_EQ(after.value("license_server_checkouts_total", {{"product_id", "zantu"}, {"result", "no_seats"}}), 1.0);
    EXPECT_EQ(after.value("license_server_checkouts_total", {{"product_id", "other"}, {"result", "invalid_license"}}),
              2.0);
    // Requested names that are not products never become labels.
    const auto products = after.label_values("license_server_checkouts_total", "product_id");
    EXPECT_EQ(std::set<std::string>(products.begin(), products.end()),
              (std::set<std::string>{"zantu", "odd product", "other"}));
    EXPECT_EQ(after.value("license_server_heartbeats_total", {{"result", "ok"}}), 1.0);
    EXPECT_EQ(after.value("license_server_heartbeats_total", {{"result", "unknown_session"}}), 1.0);
    EXPECT_EQ(after.value("license_server_checkins_total"), 1.0);
    EXPECT_EQ(after.value("license_server_request_duration_seconds_count", {{"type", "checkout"}}), 5.0);
    // The +Inf bucket takes in every observation, so it must equal the count.
    EXPECT_EQ(after.value("license_server_request_duration_seconds_bucket", {{"type", "checkout"}, {"le", "+Inf"}}), 5.0);
    EXPECT_EQ(after.value("license_server_request_duration_seconds_count", {{"type", "heartbeat"}}), 2.0);
    EXPECT_EQ(after.value("license_server_request_duration_seconds_count", {{"type", "status"}}), 0.0);
    EXPECT_GT(*after.value("license_server_request_duration_seconds_sum", {{"type", "checkout"}}), 0.0);
    EXPECT_EQ(after.value("license_server_usage_journal_dropped_total"), 0.0);
}

TEST(MetricsScrape, CountsQueuedAndRefusedByPolicyCheckoutsAndEachProductsLine) {
    SeatServer server(with_metrics());
    server.add_license("DOC-A", "zantu", 1);
    server.add_license("DOC-B", "orbit", 1);
    ASSERT_TRUE(server.send(checkout("zantu")));  // the one seat
    // The only seat is taken and its session is not checked in, so this request has to wait.
    auto waiting = checkout("zantu");
    waiting.queue = true;
    const auto queued = server.send(waiting);
    ASSERT_TRUE(queued);
    ASSERT_EQ(std::get<protocol::ErrorResponse>(*queued).code, "queued");
    // Repeating the request counts as a second queued result but does not take a second place: the
    // queue length below stays at 1.
    ASSERT_TRUE(server.send(waiting));

    const auto s = scrape(server.metrics_port());
    EXPECT_EQ(s.value("license_server_checkouts_total", {{"product_id", "zantu"}, {"result", "queued"}}), 2.0);
    EXPECT_EQ(s.value("license_server_checkouts_total", {{"product_id", "zantu"}, {"result", "not_permitted"}}), 0.0);
    EXPECT_EQ(s.value("license_server_checkouts_total", {{"product_id", "zantu"}, {"result", "no_seats"}}), 0.0);
    EXPECT_EQ(s.value("license_server_checkout_queue_length", {{"product_id", "zantu"}}), 1.0);
    EXPECT_EQ(s.value("license_server_checkout_queue_length", {{"product_id", "orbit"}}), 0.0);
    EXPECT_EQ(s.raw["families"]["license_server_checkout_queue_length"]["type"], "gauge");

    // A policy's refusal proves the product as well.
    seat::Metrics metrics;
    // From here on a Metrics object is used without a server. The refusal is recorded against the
    // product that the request names, which so gets its own label instead of "other".
    const protocol::ServerMessage refused = protocol::ErrorResponse{"not_permitted", "client x is denied product orbit"};
    metrics.record(checkout("orbit"), refused, std::chrono::microseconds(5), {});
    // Queue lengths are handed to render(), so this one appears although no queued checkout was
    // recorded in the object.
    const std::vector<std::pair<std::string, std::uint32_t>> lines = {{"orbit", 4}};
    const auto text = metrics.render({}, {}, lines);
    // The line feed belongs to the search, so that a count of 1 is not found in 10 or 12.
    EXPECT_NE(text.find("license_server_checkouts_total{product_id=\"orbit\",result=\"not_permitted\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("license_server_checkout_queue_length{product_id=\"orbit\"} 4\n"), std::string::npos) << text;
}

TEST(MetricsScrape, CountsOpenRefusedAndFailedConnections) {
    auto options = with_metrics();
    options.limits.per_peer_connections = 1;
    SeatServer server(options);
    const auto port = server.metrics_port();

    asio::io_context io;
    auto idle = connect_to(io, server.port());  // waits for its first byte, holding the peer's share
    // Waiting for the count makes sure the server has taken the idle connection before the next
    // one arrives; otherwise it would be uncertain which of the two is refused.
    auto s = scrape_until(port, [](const Scrape& s) { return s.value("license_server_connections_open") == 1.0; });
    EXPECT_EQ(s.value("license_server_connections_open"), 1.0);

    auto refused = connect_to(io, server.port());
    EXPECT_EQ(read_all(refused), "");  // closed at once
    s = scrape_until(port, [](const Scrape& s) {
        return s.value("license_server_connections_refused_total", {{"reason", "per_peer"}}) == 1.0;
    });
    EXPECT_EQ(s.value("license_server_connections_refused_total", {{"reason", "per_peer"}}), 1.0);
    EXPECT_EQ(s.value("license_server_connections_refused_total", {{"reason", "capacity"}}), 0.0);

    // A TLS record header, then bytes no handshake accepts.
    asio::write(idle, asio::buffer(std::string_view("\x16\x03\x01\x00\x05hello", 10)));
    // Waits until the server has ended the connection; what it may have sent before that is not
    // checked. The bytes above need their length of 10 spelled out, because they contain a zero
    // byte that would end a plain C string.
    read_all(idle);
    s = scrape_until(port, [](const Scrape& s) { return s.value("license_server_connections_open") == 0.0; });
    // Comes from the same scrape that showed no open connection, so a failure has to be counted no
    // later than the end of its connection.
    EXPECT_EQ(s.value("license_server_tls_handshake_failures_total"), 1.0);
    EXPECT_EQ(s.value("license_server_connections_open"), 0.0);
}

TEST(MetricsScrape, CountsConnectionsBeforeTheirHandshakeAndTheirEvictions) {
    auto options = with_metrics();
    options.limits.max_connections = 4;  // at most two before their handshake
    SeatServer server(options);
    const auto port = server.metrics_port();

    asio::io_context io;
    auto first = connect_to(io, server.port());
    auto second = connect_to(io, server.port());
    // Both must be counted before the third connects, or it might still find room and push nobody
    // out.
    auto s = scrape_until(port, [](const Scrape& s) { return s.value("license_server_connections_pre_handshake") == 2.0; });
    EXPECT_EQ(s.value("license_server_connections_pre_handshake"), 2.0);
    EXPECT_EQ(s.value("license_server_connections_evicted_total"), 0.0);

    // A third one closes the first to make room.
    auto third = connect_to(io, server.port());
    EXPECT_EQ(read_all(first), "");
    s = scrape_until(port, [](const Scrape& s) { return s.value("license_server_connections_evicted_total") == 1.0; });
    EXPECT_EQ(s.value("license_server_connections_evicted_total"), 1.0);
    EXPECT_EQ(s.value("license_server_connections_pre_handshake"), 2.0);

    // A client with a certificate does the same to the second, and once
    // through its handshake no longer counts.
    const auto reply = server.send(protocol::CheckinRequest{"no-such-session"});
    ASSERT_TRUE(reply) << reply.error().render();
    EXPECT_EQ(read_all(second), "");
    // Only the third connection is left: the second was pushed out and the client's own has ended.
    // Both gauges are awaited together, because the server may note the client's departure a
    // little later.
    s = scrape_until(port, [](const Scrape& s) {
        return s.value("license_server_connections_pre_handshake") == 1.0 &&
               s.value("license_server_connections_open") == 1.0;
    });
    EXPECT_EQ(s.value("license_server_connections_pre_handshake"), 1.0);
    EXPECT_EQ(s.value("license_server_connections_evicted_total"), 2.0);
    EXPECT_EQ(s.value("license_server_connections_refused_total", {{"reason", "capacity"}}), 0.0);
    EXPECT_EQ(s.value("license_server_request_memory_bytes"), 0.0);
}

TEST(MetricsHttp, AnswersOnlyWellFormedGetsAndKeepsTheSeatPortServing) {
    seat::MetricsLimits limits;
    limits.request_time = std::chrono::milliseconds(1000);
    limits.max_connections = 2;
    SeatServer server(with_metrics(limits));
    server.add_license("DOC-A", "zantu", 1);
    const auto port = server.metrics_port();

    struct Case {
        std::string request;
        std::string status_line;
        std::string header;  // one more header line the response must hold
    };
    // The last request lacks the blank line that ends a head, so its answer comes only when
    // request_time is over. The request with the 9000-byte header is well formed and just too
    // large, hence 431 rather than 400.
    const std::vector<Case> cases = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
         "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
        {"GET /healthz?probe=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "Connection: close"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
        {"HEAD /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
        {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"GET metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"GET /metrics HTTP/1.1\r\nX: a\x01z\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", ""},
        {"GET /metrics HTTP/1.1\r\n", "HTTP/1.1 408 Request Timeout", ""},  // never finished
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        const auto response = http_exchange(port, c.request);
        EXPECT_TRUE(response.starts_with(c.status_line + "\r\n")) << response.substr(0, 200);
        // For a case without a header this looks for two line ends in a row, which the end of the
        // head provides.
        EXPECT_NE(response.find("\r\n" + c.header + "\r\n"), std::string::npos) << response.substr(0, 200);
        // The body is exactly as long as announced.
        const auto head_end = response.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        const auto length_at = response.find("Content-Length: ");
        ASSERT_NE(length_at, std::string::npos);
        // 16 is the length of "Content-Length: " and 4 that of the line ends that close the head.
        // For the body "ok\n" both sides give 3; stoul stops at the carriage return.
        EXPECT_EQ(std::stoul(response.substr(length_at + 16)), response.size() - head_end - 4);
    }

    // Beyond the cap a new connection pushes out the one that has waited
    // longest for its request; the others still get their answer.
    asio::io_context io;
    // The pauses let the server accept a before b and b before c; with a cap of two, c then pushes
    // out a. None of them sends anything, so b and c get 408 when request_time ends, while a is
    // closed without a reply.
    auto a = connect_to(io, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto b = connect_to(io, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto c = connect_to(io, port);
    EXPECT_EQ(read_all(a), "");
    EXPECT_TRUE(read_all(b).starts_with("HTTP/1.1 408 "));
    EXPECT_TRUE(read_all(c).starts_with("HTTP/1.1 408 "));

    const auto granted = server.send(checkout("zantu"));
    ASSERT_TRUE(granted) << granted.error().render();
    EXPECT_TRUE(std::holds_alternative<protocol::CheckoutResponse>(*granted));
}

// Idle sockets that never send a request hold every connection slot; a
// health check and a scrape are still answered at once, the oldest idle
// one pushed out rather than the new ones refused.
TEST(MetricsHttp, IdleSocketsDoNotKeepOtherClientsWaiting) {
    SeatServer server(with_metrics());
    const auto port = server.metrics_port();
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    // The vector keeps the sockets open until the test ends. For the client a connection is made
    // as soon as the system has queued it, so the pause after the loop gives the server time to
    // accept them.
    for (std::size_t i = 0; i < seat::METRICS_MAX_CONNECTIONS; ++i) idle.push_back(connect_to(io, port));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(http_exchange(port, "GET /healthz HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 "));
    EXPECT_EQ(scrape(port).raw["status"], 200);
    // Well inside the 5 s a request head may take to arrive.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The first made room for the probe; the room it left took the scrape.
    EXPECT_EQ(read_all(idle[0]), "");
}

TEST(MetricsHttp, HealthIsUnavailableOnceTheSessionStoreIsBroken) {
    // The test and the copies of the clock held by the store share this flag, and the server may
    // read it on another thread; hence shared_ptr and atomic.
    auto fail = std::make_shared<std::atomic<bool>>(false);
    auto clock = [fail]() -> std::int64_t {
        if (fail->load()) throw std::runtime_error("clock failed");
        return 1'000'000;
    };
    auto options = with_metrics();
    options.sessions = std::make_shared<seat::session::SessionStore>(clock, clock);
    SeatServer server(options);

    EXPECT_EQ(http_exchange(server.metrics_port(), "GET /healthz HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nConnection: "
              "close\r\n\r\nok\n");
    fail->store(true);
    ASSERT_FALSE(server.sessions().evict_stale());  // the failure inside breaks the store for good
    // The clock works again, so the 503 that follows comes from the store's lasting state and not
    // from another failing call.
    fail->store(false);
    EXPECT_TRUE(http_exchange(server.metrics_port(), "GET /healthz HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 503 "));
    // The counters are still served.
    EXPECT_EQ(scrape(server.metrics_port()).value("license_server_checkins_total"), 0.0);
}

TEST(MetricsHttp, ThePortClosesAfterTheServerStops) {
    SeatServer server(with_metrics());
    const auto port = server.metrics_port();
    ASSERT_TRUE(server.stop());
    // The port's task ends on its own strand, just after run returns.
    std::error_code ec;
    // Pauses for about a second at most, 50 times 20 ms. Each try uses a fresh socket; a connect
    // that succeeds clears ec, and the loop goes on.
    for (int i = 0; i < 50 && ec != asio::error::connection_refused; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    }
    EXPECT_EQ(ec, asio::error::connection_refused);
}

// An exception that escapes a metrics connection (here from the exposition)
// is logged with the peer, and the port serves on.
TEST(MetricsHttp, AnEscapedExceptionIsLoggedWithThePeerAndThePortServesOn) {
    license_core::log::Capture capture;
    asio::io_context io;
    // serve_metrics runs here without a seat server, on the strand that the stop signal, the
    // acceptor and the coroutine share.
    auto stop = std::make_shared<seat::StopSignal>(asio::make_strand(io));
    asio::ip::tcp::acceptor acceptor(stop->strand(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    // Port 0 lets the system choose, so the number has to be read before the acceptor is moved
    // away.
    const auto port = acceptor.local_endpoint().port();
    seat::MetricsEndpoints endpoints{.metrics = []() -> std::string { throw std::runtime_error("exposition broke"); },
                                     .healthy = [] { return true; }};
    asio::co_spawn(stop->strand(), seat::serve_metrics(std::move(acceptor), std::move(endpoints), {}, stop),
                   [](std::exception_ptr e) {
                       // An exception that left serve_metrics itself would be thrown out of
                       // io.run() on the runner's thread and end the whole process, so it cannot
                       // pass unnoticed.
                       if (e) std::rethrow_exception(e);
                   });
    // Stops the server on each way out, also when an ASSERT returns early; destroying a thread
    // that is not joined would end the process. Declared last, it is destroyed first, while io,
    // which the thread uses, still exists. The request must precede the join, as run() does not
    // return while the server waits for connections.
    struct Runner {
        std::shared_ptr<seat::StopSignal> stop;
        std::thread thread;
        ~Runner() {
            stop->request();
            thread.join();
        }
    } const runner{stop, std::thread([&io] { io.run(); })};

    EXPECT_EQ(http_exchange(port, "GET /metrics HTTP/1.1\r\n\r\n"), "");
    // The log entry may come after the client has seen the close, so it is waited for.
    const auto event = capture.wait_for("metrics connection failed: exposition broke");
    ASSERT_TRUE(event) << "the exception was not logged";
    EXPECT_EQ(event->level, license_core::log::Level::Error);
    EXPECT_EQ(event->target, "license_server::seat::metrics");
    EXPECT_TRUE(event->get("peer").has_value());
    EXPECT_TRUE(http_exchange(port, "GET /healthz HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 "));
}

TEST(SeatGauges, DocumentsAndOrphanedSessions) {
    auto doc = [](std::string id, std::string product, std::uint32_t max) {
        license_core::license::LicenseDocument d;
        d.payload = {1, std::move(id), std::move(product), "customer", max, {}, "issuer"};
        return d;
    };
    // Listing order is by license_id; two files may hold the same pair.
    const std::vector<license_core::license::LicenseDocument> documents = {doc("A", "p", 3), doc("B", "p", 2),
                                                                           doc("B", "p", 5), doc("C", "q", 1)};
    const std::vector<seat::session::PoolCount> pools = {{"A", "p", 2}, {"B", "other", 1}, {"Z", "p", 4}};
    const auto gauges = seat::seat_gauges(documents, pools);

    struct Expected {
        std::string license_id, product_id;
        std::uint32_t in_use;
        std::optional<std::uint32_t> max;
    };
    // Ordered by license_id, then product_id, whether an entry comes from a document or a session.
    // The two B/p documents give one entry with 5, not the sum 7; sessions without a document have
    // no maximum, and documents without sessions show 0 in use.
    const std::vector<Expected> expected = {
        {"A", "p", 2, 3}, {"B", "other", 1, std::nullopt}, {"B", "p", 0, 5}, {"C", "q", 0, 1}, {"Z", "p", 4, std::nullopt},
    };
    // Fatal, because the loop below indexes gauges by the expected positions.
    ASSERT_EQ(gauges.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gauges[i].license_id, expected[i].license_id);
        EXPECT_EQ(gauges[i].product_id, expected[i].product_id);
        EXPECT_EQ(gauges[i].seats_in_use, expected[i].in_use);
        EXPECT_EQ(gauges[i].max_seats, expected[i].max);
    }
}

}  // namespace
