// Connection handling of the seat server, seen from the outside: a server on
// 127.0.0.1 with short time limits, and clients that behave or misbehave on
// purpose (plain TCP, or TLS with the server's identity). Every case checks the
// server's log event for that connection (matched by its `peer` field) and what
// the client received on the wire.
#include "license_core/log.hpp"
#include "license_core/protocol.hpp"
#include "license_core/tls.hpp"
#include "license_core/wire.hpp"
#include "seat/connection.hpp"
#include "seat/server.hpp"
#include "seat/sniff.hpp"
#include "seat/work_pool.hpp"
#include "seat_harness.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace log = license_core::log;
namespace protocol = license_core::protocol;
namespace seat = license_server::seat;
namespace wire = license_core::wire;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test_support::run_sync;
using test_support::SeatServer;
using test_support::SeatServerOptions;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view SEAT_TARGET = "license_server::seat";
constexpr std::string_view EVICTED = "closed before the end of its handshake to make room";

constexpr auto FIRST_DATA = 300ms;
constexpr auto HANDSHAKE = 500ms;
constexpr auto REQUEST_FRAME = 800ms;

SeatServerOptions short_limits(std::size_t max_connections = seat::MAX_CONNECTIONS) {
    SeatServerOptions options;
    options.limits.first_data = FIRST_DATA;
    options.limits.handshake = HANDSHAKE;
    options.limits.request_frame = REQUEST_FRAME;
    options.limits.max_connections = max_connections;
    // No session tickets after the handshake, so that a client reading raw
    // bytes sees whatever else the server sends (resumption is tested with
    // the client code).
    options.tls.resumption = false;
    return options;
}

// Limits no test waits for: connections stay wherever their client leaves them.
SeatServerOptions patient_limits() {
    SeatServerOptions options;
    options.limits.first_data = 60s;
    options.limits.handshake = 60s;
    options.limits.request_frame = 60s;
    return options;
}

// ---- bytes on the wire ----------------------------------------------------------

Bytes header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes frame(const Bytes& payload) { return header(static_cast<std::uint32_t>(payload.size())) + payload; }

Bytes request_frame(const protocol::ClientMessage& message) {
    auto payload = wire::encode_message(message);
    if (!payload) throw std::runtime_error(payload.error().display());
    return frame(*payload);
}

// The complete frames in `data`, decoded as replies. A partial or undecodable
// frame fails the test.
std::vector<protocol::ServerMessage> replies_in(const Bytes& data) {
    std::vector<protocol::ServerMessage> out;
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < wire::HEADER_LEN) {
            ADD_FAILURE() << "partial frame header at byte " << at;
            break;
        }
        const std::size_t length = (std::size_t{data[at]} << 24) | (std::size_t{data[at + 1]} << 16) |
                                   (std::size_t{data[at + 2]} << 8) | std::size_t{data[at + 3]};
        at += wire::HEADER_LEN;
        if (data.size() - at < length) {
            ADD_FAILURE() << "partial frame payload at byte " << at;
            break;
        }
        auto reply = wire::decode_server_message(std::span(data.data() + at, length));
        if (!reply) {
            ADD_FAILURE() << "undecodable reply: " << reply.error().display();
            break;
        }
        out.push_back(std::move(*reply));
        at += length;
    }
    return out;
}

// The first flight of a client handshake (the ClientHello), made with real
// client settings but never continued.
Bytes client_hello(asio::ssl::context& ctx) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.native_handle()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);  // the SSL object owns both
    SSL_set_connect_state(ssl.get());
    SSL_do_handshake(ssl.get());  // writes the hello, then wants the server's answer
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    if (n <= 0) throw std::runtime_error("no client hello");
    return Bytes(data, data + n);
}

// ---- test clients -------------------------------------------------------------

// What a client saw once it stopped reading.
struct Received {
    Bytes data;
    std::error_code end;     // why reading stopped; empty when timed_out
    bool timed_out = false;  // the server kept the connection open past the wait
    SteadyClock::duration since_connect{};

    [[nodiscard]] bool closed() const { return !timed_out; }
};

template <typename Stream>
asio::awaitable<std::error_code> read_until_error(Stream& stream, Bytes& into) {
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        into.insert(into.end(), buf.data(), buf.data() + n);
        if (ec) co_return ec;
    }
}

// Reads until the stream ends or fails, or `within` passes.
template <typename Stream>
asio::awaitable<Received> read_to_end(Stream& stream, std::chrono::milliseconds within) {
    Received out;
    asio::steady_timer timer(stream.get_executor());
    timer.expires_after(within);
    auto outcome = co_await (read_until_error(stream, out.data) || timer.async_wait(as_tuple(use_awaitable)));
    if (outcome.index() == 0) {
        out.end = std::get<0>(outcome);
    } else {
        out.timed_out = true;
    }
    co_return out;
}

std::string peer_text(const tcp::endpoint& local) {
    return local.address().to_string() + ":" + std::to_string(local.port());
}

// Connects `socket` to the server on 127.0.0.1 from the loopback address
// `source` (any of 127.0.0.0/8 reaches it), so that tests can act as several
// peers, and from `source_port` when it is not 0: a port an earlier
// connection used, as the kernel may hand out again at any time.
void connect_from(tcp::socket& socket, std::uint16_t port, std::string_view source, std::uint16_t source_port = 0) {
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::reuse_address(true));
    socket.bind(tcp::endpoint(asio::ip::make_address(source), source_port));
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

// One connection as the server's log names it ("127.0.0.1:40000"), with the
// events captured from just before it connected. A later connection may get
// the same port, so events are told apart by when they came, not by the
// address alone.
struct Peer {
    std::string address;
    std::shared_ptr<const log::Capture> log;
};

Peer start_peer() { return Peer{{}, std::make_shared<log::Capture>()}; }

// A plain TCP client, connected on construction.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, std::string_view source = "127.0.0.1") : socket_(io_) {
        connect_from(socket_, port, source);
        peer_.address = peer_text(socket_.local_endpoint());
    }

    // The connection as the server's log names it.
    [[nodiscard]] const Peer& peer() const { return peer_; }

    void write(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // As write, for a connection the server may already have closed.
    std::error_code try_write(const Bytes& bytes) {
        std::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
        return ec;
    }

    // Closes with a reset instead of an orderly end.
    void reset() {
        socket_.set_option(asio::socket_base::linger(true, 0));
        socket_.close();
    }
    void close() { socket_.close(); }

    Received read(std::chrono::milliseconds within = 10s) {
        auto out = run_sync(io_, read_to_end(socket_, within));
        out.since_connect = SteadyClock::now() - started_;
        return out;
    }

private:
    Peer peer_ = start_peer();
    SteadyClock::time_point started_ = SteadyClock::now();
    asio::io_context io_;
    tcp::socket socket_;
};

// A TLS client with the given settings, connected and through its handshake
// on construction (see handshake_error()).
class TlsClient {
public:
    TlsClient(std::uint16_t port, asio::ssl::context& ctx, std::string_view source = "127.0.0.1",
              std::uint16_t source_port = 0)
        : stream_(io_, ctx) {
        connect_from(stream_.next_layer(), port, source, source_port);
        peer_.address = peer_text(stream_.next_layer().local_endpoint());
        if (auto prepared = license_core::tls::prepare_client_stream(stream_); !prepared) {
            throw std::runtime_error(prepared.error().display());
        }
        stream_.handshake(asio::ssl::stream_base::client, handshake_error_);
    }

    [[nodiscard]] const Peer& peer() const { return peer_; }
    [[nodiscard]] std::uint16_t port() const { return stream_.next_layer().local_endpoint().port(); }
    [[nodiscard]] std::error_code handshake_error() const { return handshake_error_; }
    asio::ssl::stream<tcp::socket>& stream() { return stream_; }
    asio::io_context& io() { return io_; }

    // Sends the bytes as application data.
    void write(const Bytes& bytes) { asio::write(stream_, asio::buffer(bytes)); }
    // As write, for a connection the server may already have closed.
    std::error_code try_write(const Bytes& bytes) {
        std::error_code ec;
        asio::write(stream_, asio::buffer(bytes), ec);
        return ec;
    }
    // Sends the close notification without waiting for the server's.
    std::error_code close_notify() {
        SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
        std::error_code ec;
        stream_.shutdown(ec);
        return ec;
    }
    // Ends the TCP stream without a close notification.
    void close_write() { stream_.next_layer().shutdown(tcp::socket::shutdown_send); }
    // Waits until the server's side has acknowledged every byte sent.
    bool wait_until_sent(std::chrono::milliseconds within = 10s) {
        const auto deadline = SteadyClock::now() + within;
        for (;;) {
            int unsent = 0;
            if (::ioctl(stream_.next_layer().native_handle(), SIOCOUTQ, &unsent) != 0) return false;
            if (unsent == 0) return true;
            if (SteadyClock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    // Decrypted application data until the TLS stream ends.
    Received read_tls(std::chrono::milliseconds within = 10s) {
        return finish(run_sync(io_, read_to_end(stream_, within)));
    }
    // Every byte the server sends, records and alerts included. The test
    // servers send no session tickets (short_limits), so after the handshake
    // an empty result means the server sent nothing at all.
    Received read_raw(std::chrono::milliseconds within = 10s) {
        return finish(run_sync(io_, read_to_end(stream_.next_layer(), within)));
    }

private:
    Received finish(Received r) const {
        r.since_connect = SteadyClock::now() - started_;
        return r;
    }

    Peer peer_ = start_peer();
    SteadyClock::time_point started_ = SteadyClock::now();
    asio::io_context io_;
    asio::ssl::stream<tcp::socket> stream_;
    std::error_code handshake_error_;
};

// ---- log helpers --------------------------------------------------------------

// The seat server's events about one connection, in order.
std::vector<log::Event> events_for(const Peer& peer) {
    std::vector<log::Event> out;
    for (auto& e : peer.log->events()) {
        if (e.target == SEAT_TARGET && e.get("peer") == peer.address) out.push_back(std::move(e));
    }
    return out;
}

std::optional<log::Event> wait_for_event(std::string_view message, const Peer& peer,
                                         std::chrono::milliseconds timeout = 10s) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        for (auto& e : peer.log->find(message)) {
            if (e.target == SEAT_TARGET && e.get("peer") == peer.address) return std::move(e);
        }
        if (SteadyClock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// Waits for the connection's one event: `message` at WARN, and nothing else
// logged about that connection. Returns the event.
std::optional<log::Event> only_warning(const Peer& peer, std::string_view message,
                                       std::chrono::milliseconds timeout = 10s) {
    auto event = wait_for_event(message, peer, timeout);
    if (!event) {
        ADD_FAILURE() << "no \"" << message << "\" for " << peer.address;
        return std::nullopt;
    }
    EXPECT_EQ(event->level, log::Level::Warn);
    const auto all = events_for(peer);
    std::string messages;
    for (const auto& e : all) messages += "\n  " + e.message;
    EXPECT_EQ(all.size(), 1u) << "events for " << peer.address << ":" << messages;
    return event;
}

// With a small connection cap, a request that gets its reply proves that the
// connections before it have ended and given their permits back.
bool served_next(const SeatServer& server) {
    const auto deadline = SteadyClock::now() + 5s;
    for (;;) {
        if (server.send(protocol::CheckinRequest{"no-such-session"})) return true;
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// One request on a TLS connection of its own from `source`, and the one reply;
// nothing when the connection is refused or no reply arrives within `within`.
// A watchdog shuts the socket down at the deadline, so a server that never
// answers fails the test instead of hanging it.
std::optional<protocol::ServerMessage> exchange_from(std::uint16_t port, asio::ssl::context& ctx,
                                                     const protocol::ClientMessage& request, std::string_view source,
                                                     std::chrono::milliseconds within = 10s) {
    asio::io_context io;
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    std::error_code ec;
    try {
        connect_from(stream.next_layer(), port, source);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&, fd = stream.next_layer().native_handle()] {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, within, [&] { return done; })) ::shutdown(fd, SHUT_RDWR);
    });
    Bytes data;
    if (auto prepared = license_core::tls::prepare_client_stream(stream); !prepared) ec = asio::error::invalid_argument;
    if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
    if (!ec) asio::write(stream, asio::buffer(request_frame(request)), ec);
    std::array<std::uint8_t, 4096> buf;
    while (!ec) {
        const auto n = stream.read_some(asio::buffer(buf), ec);
        data.insert(data.end(), buf.data(), buf.data() + n);
    }
    {
        std::lock_guard lock(mu);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
    auto replies = replies_in(data);
    if (replies.size() != 1) return std::nullopt;
    return std::move(replies.front());
}

// As served_next, from `source`.
bool served_from(const SeatServer& server, asio::ssl::context& ctx, std::string_view source) {
    const auto deadline = SteadyClock::now() + 5s;
    for (;;) {
        if (exchange_from(server.port(), ctx, protocol::CheckinRequest{"no-such-session"}, source)) return true;
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// ---- fixtures -----------------------------------------------------------------

class SeatConnection : public ::testing::Test {
protected:
    explicit SeatConnection(SeatServerOptions options = short_limits()) : server(std::move(options)) {}

    log::Capture capture;
    SeatServer server;
    license_core::tls::ClientTlsConfig tls = server.client_tls();

    std::unique_ptr<TlsClient> tls_client() {
        auto client = std::make_unique<TlsClient>(server.port(), tls.context());
        EXPECT_FALSE(client->handshake_error()) << client->handshake_error().message();
        return client;
    }

    // As tls_client, from `source_port` (any when 0). The port of a
    // connection that just ended may take a moment to be free again.
    std::unique_ptr<TlsClient> reconnecting_client(std::uint16_t source_port) {
        const auto deadline = SteadyClock::now() + 10s;
        for (;;) {
            try {
                auto client = std::make_unique<TlsClient>(server.port(), tls.context(), "127.0.0.1", source_port);
                EXPECT_FALSE(client->handshake_error()) << client->handshake_error().message();
                return client;
            } catch (const std::system_error& e) {
                if (SteadyClock::now() >= deadline) {
                    ADD_FAILURE() << "cannot connect from port " << source_port << ": " << e.what();
                    return nullptr;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    }
};

// ---- the time limits -------------------------------------------------------------

TEST(SeatLimits, ServiceValues) {
    EXPECT_EQ(seat::FIRST_DATA_TIMEOUT, 5s);
    EXPECT_EQ(seat::HANDSHAKE_TIMEOUT, 10s);
    EXPECT_EQ(seat::REQUEST_FRAME_TIMEOUT, 15s);
    EXPECT_EQ(seat::MAX_CONNECTIONS, 256u);
    EXPECT_EQ(seat::MAX_CONNECTIONS_PER_PEER, 64u);
    EXPECT_EQ(seat::REPLY_TIMEOUT, 10s);
    EXPECT_EQ(seat::DRAIN_LIMIT, 8192u);
    const seat::Limits defaults;
    EXPECT_EQ(defaults.first_data, seat::FIRST_DATA_TIMEOUT);
    EXPECT_EQ(defaults.handshake, seat::HANDSHAKE_TIMEOUT);
    EXPECT_EQ(defaults.request_frame, seat::REQUEST_FRAME_TIMEOUT);
    EXPECT_EQ(defaults.reply, seat::REPLY_TIMEOUT);
    EXPECT_EQ(defaults.max_connections, seat::MAX_CONNECTIONS);
    EXPECT_EQ(defaults.per_peer_connections, seat::MAX_CONNECTIONS_PER_PEER);
}

TEST_F(SeatConnection, SilentClientIsClosedAfterTheFirstDataLimit) {
    RawClient client(server.port());
    const auto received = client.read();
    ASSERT_TRUE(received.closed());
    EXPECT_TRUE(received.data.empty());
    EXPECT_GE(received.since_connect, FIRST_DATA);
    EXPECT_TRUE(only_warning(client.peer(), "timed out waiting for client data"));
}

TEST_F(SeatConnection, StalledHandshakeIsClosedAfterTheHandshakeLimit) {
    RawClient client(server.port());
    client.write(client_hello(tls.context()));
    const auto received = client.read();
    ASSERT_TRUE(received.closed());
    // The server answered the hello, so the handshake really was under way.
    ASSERT_FALSE(received.data.empty());
    EXPECT_EQ(received.data[0], 0x16);
    EXPECT_GE(received.since_connect, HANDSHAKE);
    EXPECT_TRUE(only_warning(client.peer(), "tls handshake timed out"));
}

TEST_F(SeatConnection, StalledFrameIsClosedAfterTheRequestFrameLimit) {
    auto client = tls_client();
    client->write(header(100) + Bytes(10, 'x'));
    const auto received = client->read_raw();
    ASSERT_TRUE(received.closed());
    EXPECT_TRUE(received.data.empty()) << "the server sent " << received.data.size() << " bytes";
    EXPECT_GE(received.since_connect, REQUEST_FRAME);
    EXPECT_TRUE(only_warning(client->peer(), "timed out before the declared frame length arrived"));
}

// The frame limit covers the whole frame: bytes that keep trickling in do not
// extend it.
TEST_F(SeatConnection, TrickleDoesNotExtendTheRequestFrameLimit) {
    auto client = tls_client();
    auto& stream = client->stream();
    auto trickle = [](asio::ssl::stream<tcp::socket>& s) -> asio::awaitable<void> {
        asio::steady_timer pause(s.get_executor());
        const Bytes first = header(100);
        co_await asio::async_write(s, asio::buffer(first), as_tuple(use_awaitable));
        const std::array<std::uint8_t, 1> byte{'x'};
        for (int i = 0; i < 40; ++i) {  // 4 seconds, 40 of the 100 bytes
            pause.expires_after(100ms);
            co_await pause.async_wait(as_tuple(use_awaitable));
            co_await asio::async_write(s, asio::buffer(byte), as_tuple(use_awaitable));
        }
    };
    auto race = [&]() -> asio::awaitable<bool> {
        Bytes data;
        auto first = co_await (read_until_error(stream, data) || trickle(stream));
        co_return first.index() == 0 && data.empty();
    };
    EXPECT_TRUE(run_sync(client->io(), race())) << "the server kept reading while bytes trickled in";
    EXPECT_TRUE(only_warning(client->peer(), "timed out before the declared frame length arrived"));
}

TEST_F(SeatConnection, PlaintextHttpIsDrainedAndClosedWithoutResponse) {
    RawClient client(server.port());
    client.write(text_bytes("GET /status HTTP/1.1\r\nHost: license-server:9847\r\nAccept: */*\r\n\r\n"));
    const auto received = client.read();
    ASSERT_TRUE(received.closed());
    EXPECT_TRUE(received.data.empty());
    // Unread request bytes would turn the close into a reset.
    EXPECT_EQ(received.end, asio::error::eof) << received.end.message();
    EXPECT_TRUE(only_warning(client.peer(), "rejected plaintext HTTP connection"));
}

TEST_F(SeatConnection, FirstBytesDecideBetweenRejectionAndHandshake) {
    const struct {
        const char* name;
        Bytes bytes;
        std::string_view event;
    } cases[] = {
        {"record length 0", {0x16, 0x03, 0x01, 0x00, 0x00}, "rejected non-tls connection"},
        {"record length 16641", {0x16, 0x03, 0x01, 0x41, 0x01}, "rejected non-tls connection"},
        {"minor version 5", {0x16, 0x03, 0x05, 0x00, 0x10}, "rejected non-tls connection"},
        {"zero byte", {0x00}, "rejected non-tls connection"},
        {"frame without TLS", frame(text_bytes(R"({"type":"checkout","product_id":"cad"})")),
         "rejected non-tls connection"},
        {"lower-case letter", text_bytes("ping\n"), "rejected plaintext HTTP connection"},
        {"lone 0x16", {0x16}, "tls handshake timed out"},
        {"largest record, body missing", {0x16, 0x03, 0x03, 0x41, 0x00}, "tls handshake timed out"},
    };
    // All at once, so the handshake limits run side by side.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        clients.back()->write(c.bytes);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto received = clients[i]->read();
        ASSERT_TRUE(received.closed());
        EXPECT_TRUE(received.data.empty());
        if (cases[i].event != "tls handshake timed out") {
            EXPECT_EQ(received.end, asio::error::eof) << "not drained: " << received.end.message();
        }
        EXPECT_TRUE(only_warning(clients[i]->peer(), cases[i].event));
    }
}

TEST_F(SeatConnection, ClientsWithoutAnAcceptedCertificateFailTheHandshake) {
    asio::ssl::context no_certificate(asio::ssl::context::tls_client);
    no_certificate.add_certificate_authority(asio::buffer(server.identity().ca_pem));
    no_certificate.set_verify_mode(asio::ssl::verify_peer);
    const auto stranger = test_support::make_tls_identity();
    auto foreign = license_core::tls::ClientTlsConfig::from_pem(server.identity().ca_pem, stranger.client_pem,
                                                                stranger.client_key);
    ASSERT_TRUE(foreign) << foreign.error().display();

    const struct {
        const char* name;
        asio::ssl::context& ctx;
    } cases[] = {
        {"no certificate", no_certificate},
        {"certificate from another CA", foreign->context()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient client(server.port(), c.ctx);  // with TLS 1.3 the client's side may still succeed
        const auto received = client.read_tls();
        ASSERT_TRUE(received.closed());
        EXPECT_TRUE(received.data.empty());
        const auto event = only_warning(client.peer(), "tls handshake failed");
        ASSERT_TRUE(event);
        const auto error = event->get("error");
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("certificate"), std::string::npos) << *error;
    }
}

// How a client ends its side of the connection.
enum class End { Stay, CloseNotify, Truncate };

TEST_F(SeatConnection, FramingErrorsAreLoggedAndGetNoReply) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* name;
        Bytes bytes;
        End end;
        std::string_view event;
        Fields fields;
    } cases[] = {
        {"short frame, close notification", header(100) + Bytes(10, 'x'), End::CloseNotify,
         "frame shorter than declared length", {{"expected", "100"}, {"actual", "10"}}},
        {"short frame, bare close", header(100) + Bytes(10, 'x'), End::Truncate, "frame shorter than declared length",
         {{"expected", "100"}, {"actual", "10"}}},
        {"empty frame", header(0), End::Stay, "rejected empty frame", {}},
        {"one byte too large", header(static_cast<std::uint32_t>(wire::MAX_FRAME_LEN + 1)), End::Stay,
         "rejected oversized frame", {}},
        {"largest header", {0xff, 0xff, 0xff, 0xff}, End::Stay, "rejected oversized frame", {}},
        {"two header bytes, close notification", {0x00, 0x00}, End::CloseNotify, "frame header shorter than 4 bytes",
         {{"actual", "2"}}},
        {"two header bytes, bare close", {0x00, 0x00}, End::Truncate, "frame header shorter than 4 bytes",
         {{"actual", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = tls_client();
        client->write(c.bytes);
        if (c.end == End::CloseNotify) {
            const auto ec = client->close_notify();
            EXPECT_FALSE(ec) << ec.message();
        }
        if (c.end == End::Truncate) client->close_write();
        const auto received = client->read_raw();
        ASSERT_TRUE(received.closed());
        EXPECT_TRUE(received.data.empty()) << "the server sent " << received.data.size() << " bytes";
        const auto event = only_warning(client->peer(), c.event);
        ASSERT_TRUE(event);
        ASSERT_EQ(event->fields.size(), c.fields.size() + 1);
        for (const auto& [name, value] : c.fields) EXPECT_EQ(event->get(name), value) << name;
    }
}

TEST_F(SeatConnection, UndecodablePayloadsGetNoReply) {
    server.add_license("L-1", "cad", 5);
    const char* payloads[] = {
        R"({"type":"lease","product_id":"cad"})",            // unknown message type
        R"({"type":"checkout"})",                            // product_id missing
        R"({"type":"heartbeat","session_token":"abc"})",     // product_id missing
        R"({"product_id":"cad"})",                           // no type
        R"({"type":"checkout","product_id":"cad"} trailer)",  // not one JSON value
    };
    // Every client after the first comes from the first one's port, as the
    // kernel may choose: each must still be told by its own events only.
    std::uint16_t source_port = 0;
    for (const char* payload : payloads) {
        SCOPED_TRACE(payload);
        auto client = reconnecting_client(source_port);
        ASSERT_TRUE(client);
        source_port = client->port();
        client->write(frame(text_bytes(payload)));
        const auto received = client->read_raw();
        ASSERT_TRUE(received.closed());
        EXPECT_TRUE(received.data.empty()) << "the server sent " << received.data.size() << " bytes";
        const auto event = only_warning(client->peer(), "rejected client payload");
        ASSERT_TRUE(event);
        const auto error = event->get("error");
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->starts_with("json: ")) << *error;
    }
    EXPECT_EQ(server.sessions().active_count("L-1", "cad"), 0u);
}

// ---- requests -------------------------------------------------------------------

TEST_F(SeatConnection, EachRequestIsLoggedAnsweredOnceAndClosedWithNotification) {
    server.add_license("L-1", "cad", 2);

    // Sends the request on a connection of its own; the one reply, after which
    // the server must have sent its close notification.
    auto exchange = [&](const protocol::ClientMessage& request, Peer& peer) -> std::optional<protocol::ServerMessage> {
        auto client = tls_client();
        peer = client->peer();
        client->write(request_frame(request));
        const auto received = client->read_tls();
        EXPECT_TRUE(received.closed());
        EXPECT_EQ(received.end, asio::error::eof) << "no close notification: " << received.end.message();
        auto replies = replies_in(received.data);
        EXPECT_EQ(replies.size(), 1u);
        if (replies.empty()) return std::nullopt;
        return replies.front();
    };

    Peer peer;
    const auto checkout = exchange(protocol::CheckoutRequest{"cad", {}, {}}, peer);
    ASSERT_TRUE(checkout);
    const auto* granted = std::get_if<protocol::CheckoutResponse>(&*checkout);
    ASSERT_TRUE(granted) << protocol::debug(*checkout);
    auto event = wait_for_event("checkout request", peer);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, log::Level::Info);
    EXPECT_EQ(event->get("product"), "cad");
    EXPECT_EQ(events_for(peer).size(), 1u);

    const auto heartbeat = exchange(protocol::HeartbeatRequest{granted->session_token, "cad"}, peer);
    ASSERT_TRUE(heartbeat);
    EXPECT_TRUE(std::holds_alternative<protocol::HeartbeatResponse>(*heartbeat)) << protocol::debug(*heartbeat);
    event = wait_for_event("heartbeat", peer);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, log::Level::Debug);
    EXPECT_EQ(event->fields.size(), 1u);
    EXPECT_EQ(events_for(peer).size(), 1u);

    const auto checkin = exchange(protocol::CheckinRequest{granted->session_token}, peer);
    ASSERT_TRUE(checkin);
    EXPECT_TRUE(std::holds_alternative<protocol::CheckinResponse>(*checkin)) << protocol::debug(*checkin);
    event = wait_for_event("checkin request", peer);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, log::Level::Info);
    EXPECT_EQ(event->fields.size(), 1u);
    EXPECT_EQ(events_for(peer).size(), 1u);
    EXPECT_EQ(server.sessions().active_count("L-1", "cad"), 0u);
}

TEST_F(SeatConnection, SecondRequestOnOneConnectionIsIgnored) {
    server.add_license("L-1", "cad", 5);
    auto client = tls_client();
    const auto one = request_frame(protocol::CheckoutRequest{"cad", {}, {}});
    client->write(one + one);  // back to back, in one record
    const auto received = client->read_tls();
    ASSERT_TRUE(received.closed());
    EXPECT_EQ(received.end, asio::error::eof) << received.end.message();
    const auto replies = replies_in(received.data);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<protocol::CheckoutResponse>(replies[0])) << protocol::debug(replies[0]);
    EXPECT_EQ(capture.find("checkout request").size(), 1u);
    EXPECT_EQ(server.sessions().active_count("L-1", "cad"), 1u);
}

// ---- permits --------------------------------------------------------------------

// One permit: every way a connection can end must give it back, and the quiet
// endings leave no log line.
class SingleSlot : public SeatConnection {
protected:
    SingleSlot() : SeatConnection(short_limits(1)) {}

    // A client that starts to behave in some way; it is kept alive until the
    // server is done with it.
    struct Started {
        Peer peer;
        std::shared_ptr<void> keep;
    };

    // Starts the client, then waits until a later request is served, which
    // with one permit means the client's connection has ended. Returns the
    // messages logged about that connection. The permit of the request before
    // can be held a moment after its reply, so a client turned away for that
    // is started again. A connection still before its handshake would be
    // closed to make room for that request, so with `logged`, the test waits
    // for that message about the client first; one that was closed to make
    // room all the same is started again.
    std::vector<std::string> ending_of(const std::function<Started()>& start, std::string_view logged = {}) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            const auto started = start();
            if (!logged.empty()) (void)wait_for_event(logged, started.peer);
            if (!served_next(server)) {
                ADD_FAILURE() << "no request served after " << started.peer.address;
                return {};
            }
            std::vector<std::string> messages;
            for (const auto& e : events_for(started.peer)) messages.push_back(e.message);
            if (messages != std::vector<std::string>{"too many connections; closing"} &&
                messages != std::vector<std::string>{std::string(EVICTED)}) {
                return messages;
            }
        }
        ADD_FAILURE() << "never admitted";
        return {};
    }
};

TEST_F(SingleSlot, EveryEndingReturnsThePermit) {
    using Messages = std::vector<std::string>;
    ASSERT_TRUE(served_next(server));
    const auto port = server.port();

    EXPECT_EQ(ending_of([&] {
                  RawClient client(port);  // connects and closes at once
                  return Started{client.peer(), nullptr};
              }),
              Messages{});
    EXPECT_EQ(ending_of([&] {
                  auto client = std::make_shared<TlsClient>(port, tls.context());
                  (void)client->close_notify();  // right after the handshake
                  return Started{client->peer(), client};
              }),
              Messages{});
    EXPECT_EQ(ending_of([&] {
                  auto client = std::make_shared<RawClient>(port);  // silent
                  return Started{client->peer(), client};
              }, "timed out waiting for client data"),
              Messages{"timed out waiting for client data"});
    EXPECT_EQ(ending_of([&] {
                  auto client = std::make_shared<RawClient>(port);
                  (void)client->try_write({0x00, 0x01});
                  return Started{client->peer(), client};
              }, "rejected non-tls connection"),
              Messages{"rejected non-tls connection"});
    EXPECT_EQ(ending_of([&] {
                  auto client = std::make_shared<RawClient>(port);
                  (void)client->try_write(client_hello(tls.context()));
                  return Started{client->peer(), client};
              }, "tls handshake timed out"),
              Messages{"tls handshake timed out"});
    EXPECT_EQ(ending_of([&] {
                  auto client = std::make_shared<TlsClient>(port, tls.context());
                  (void)client->try_write(header(0));
                  return Started{client->peer(), client};
              }),
              Messages{"rejected empty frame"});
    EXPECT_EQ(ending_of([&] {
                  auto client = std::make_shared<TlsClient>(port, tls.context());
                  (void)client->try_write(header(100));
                  return Started{client->peer(), client};
              }),
              Messages{"timed out before the declared frame length arrived"});
}

TEST(SeatConnectionCap, IdlePeersBeforeTheirHandshakeCannotKeepAClientOut) {
    log::Capture capture;
    SeatServer server(patient_limits());
    auto tls = server.client_tls();
    ASSERT_EQ(seat::Limits{}.max_connections, 256u);
    ASSERT_EQ(seat::Limits{}.per_peer_connections, 64u);

    // Four addresses, each with its whole share of 64 connections, that send
    // the header of a TLS record and nothing more: once every permit.
    // Connections are accepted in the order they were made, so all of them
    // have been dealt with when the client's turn comes.
    const Bytes record_header{0x16, 0x03, 0x01, 0x02, 0x00};
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 256; ++i) {
        crowd.push_back(std::make_unique<RawClient>(server.port(), "127.0.0." + std::to_string(2 + i % 4)));
        crowd.back()->write(record_header);
    }
    for (int i = 0; i < 3; ++i) {
        const auto reply =
            exchange_from(server.port(), tls.context(), protocol::CheckinRequest{"no-such-session"}, "127.0.0.9");
        EXPECT_TRUE(reply) << "exchange " << i << " was kept out";
    }

    // They held at most half of the permits: each newcomer beyond that closed
    // the oldest of them, and so did the first client (the ones after it
    // found the room it left).
    const auto deadline = SteadyClock::now() + 10s;
    while (capture.find(EVICTED).size() < 128 + 1 && SteadyClock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(capture.find(EVICTED).size(), 128u + 1u);
    EXPECT_TRUE(only_warning(crowd.front()->peer(), EVICTED));
    EXPECT_TRUE(crowd.front()->read(1s).closed());
    EXPECT_TRUE(crowd.back()->read(100ms).timed_out) << "the newest were closed";
    EXPECT_TRUE(capture.find("too many connections; closing").empty());
    EXPECT_TRUE(capture.find("connection limit per peer reached").empty());
}

// Every permit held by connections through their handshake: a newcomer is
// turned away, and admitted again once one of them ends.
TEST(SeatConnectionCap, FullOfAuthenticatedConnectionsRefusesUntilOneEnds) {
    log::Capture capture;
    SeatServer server(short_limits(2));
    auto tls = server.client_tls();
    // A client's handshake ends a moment before the server's, and until then
    // a newcomer makes room; the attempt is then made again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::vector<std::unique_ptr<TlsClient>> held;
        for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
            held.push_back(std::make_unique<TlsClient>(server.port(), tls.context(), source));
            (void)held.back()->try_write(header(100));
        }
        std::this_thread::sleep_for(50ms);
        RawClient extra(server.port(), "127.0.0.4");
        EXPECT_TRUE(extra.read().closed());
        if (!wait_for_event("too many connections; closing", extra.peer(), 200ms)) continue;
        for (const auto& h : held) {
            ASSERT_FALSE(h->handshake_error());
            EXPECT_TRUE(events_for(h->peer()).empty()) << h->peer().address;
        }
        held.front()->close_write();
        EXPECT_TRUE(served_next(server));
        return;
    }
    ADD_FAILURE() << "never refused";
}

TEST(SeatConnectionShare, OneAddressAtItsShareDoesNotShutOutAnother) {
    log::Capture capture;
    SeatServer server(patient_limits());
    auto tls = server.client_tls();
    ASSERT_EQ(seat::Limits{}.per_peer_connections, 64u);

    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2"));
    RawClient refused(server.port(), "127.0.0.2");
    const auto received = refused.read();
    ASSERT_TRUE(received.closed()) << "the 65th connection from one address was admitted";
    EXPECT_TRUE(received.data.empty());
    const auto event = only_warning(refused.peer(), "connection limit per peer reached");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->get("limit"), "64");
    EXPECT_EQ(event->fields.size(), 2u);

    // Another address is served in full, and the first is again once one of
    // its connections ends. (Counted before the close: until the server has
    // seen that connection end, a retry from the first address may still be
    // refused.)
    EXPECT_TRUE(served_from(server, tls.context(), "127.0.0.3"));
    EXPECT_EQ(capture.find("connection limit per peer reached").size(), 1u);
    held.front()->close();
    EXPECT_TRUE(served_from(server, tls.context(), "127.0.0.2"));
    EXPECT_TRUE(capture.find("too many connections; closing").empty());
}

TEST(SeatConnectionShare, ZeroTurnsTheShareOff) {
    log::Capture capture;
    auto options = patient_limits();
    options.limits.per_peer_connections = 0;
    SeatServer server(std::move(options));
    auto tls = server.client_tls();

    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2"));
    EXPECT_TRUE(served_from(server, tls.context(), "127.0.0.2"));
    EXPECT_TRUE(capture.find("connection limit per peer reached").empty());
}

// ---- failures of the connection task ---------------------------------------------

TEST(SeatConnectionTask, AnEscapedExceptionIsLoggedWithThePeerAndEndsOnlyItsConnection) {
    log::Capture capture;
    std::atomic<int> calls{0};
    auto handler = [&calls](const protocol::ClientMessage&, const seat::RequestOrigin&) -> protocol::ServerMessage {
        if (calls++ == 0) throw std::runtime_error("handler broke");
        return protocol::CheckinResponse{.ok = true};
    };
    SeatServer server(short_limits(1), handler);  // one permit: the next exchange shows it came back
    auto tls = server.client_tls();

    TlsClient client(server.port(), tls.context());
    ASSERT_FALSE(client.handshake_error()) << client.handshake_error().message();
    client.write(request_frame(protocol::CheckinRequest{"token"}));
    const auto received = client.read_tls();
    ASSERT_TRUE(received.closed());
    EXPECT_TRUE(received.data.empty());
    const auto event = wait_for_event("connection task failed: handler broke", client.peer());
    ASSERT_TRUE(event) << "the exception was not logged";
    EXPECT_EQ(event->level, log::Level::Error);
    EXPECT_EQ(event->fields.size(), 1u);
    EXPECT_EQ(events_for(client.peer()).size(), 1u);

    EXPECT_TRUE(served_next(server));
    EXPECT_EQ(calls.load(), 2);
}

// ---- the reply -------------------------------------------------------------------

// A client that sends its request and never reads: once the reply no longer
// fits in the buffers between the two ends, the server's write waits, and the
// reply limit ends it and returns the permit.
TEST(SeatConnectionReply, AClientThatNeverReadsGivesItsPermitBackAtTheReplyLimit) {
    log::Capture capture;
    // Far more than the server's send buffer and the client's small receive
    // window hold together.
    const auto big = std::make_shared<const std::string>(std::size_t{12} << 20, 'x');
    auto handler = [big](const protocol::ClientMessage&, const seat::RequestOrigin&) -> protocol::ServerMessage {
        return protocol::ErrorResponse{"busy", *big};
    };
    auto options = short_limits(1);  // one permit: the next exchange shows it came back
    options.limits.reply = 500ms;
    SeatServer server(std::move(options), handler);
    auto tls = server.client_tls();

    auto peer = start_peer();
    asio::io_context io;
    asio::ssl::stream<tcp::socket> stream(io, tls.context());
    auto& socket = stream.next_layer();
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    peer.address = peer_text(socket.local_endpoint());
    ASSERT_TRUE(license_core::tls::prepare_client_stream(stream));
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(request_frame(protocol::CheckinRequest{"token"})));

    const auto started = SteadyClock::now();
    // Encoding 12 MiB takes seconds under the thread sanitizer: a long wait.
    EXPECT_TRUE(only_warning(peer, "timed out writing the response", 60s));
    EXPECT_GE(SteadyClock::now() - started, 400ms);
    EXPECT_TRUE(served_next(server)) << "the client that never reads kept its permit";
}

// ---- slow and broken clients do not hold up the others --------------------------

class PatientServer : public SeatConnection {
protected:
    PatientServer() : SeatConnection(patient_limits()) {}
};

TEST_F(PatientServer, ServesOthersWhileClientsStallOrAreRejected) {
    server.add_license("L-1", "cad", 1);

    RawClient silent(server.port());
    RawClient in_handshake(server.port());
    in_handshake.write(client_hello(tls.context()));
    auto in_frame = tls_client();
    in_frame->write(header(100));
    RawClient http(server.port());
    http.write(text_bytes("GET / HTTP/1.0\r\n\r\n"));
    RawClient noise(server.port());
    noise.write({0xff, 0xfe});
    ASSERT_TRUE(wait_for_event("rejected plaintext HTTP connection", http.peer()));
    ASSERT_TRUE(wait_for_event("rejected non-tls connection", noise.peer()));

    const auto reply = server.send(protocol::CheckoutRequest{"cad", {}, {}});
    ASSERT_TRUE(reply) << reply.error().render();
    EXPECT_TRUE(std::holds_alternative<protocol::CheckoutResponse>(*reply)) << protocol::debug(*reply);

    // The stalled ones are still waiting, unlogged.
    EXPECT_TRUE(events_for(silent.peer()).empty());
    EXPECT_TRUE(events_for(in_handshake.peer()).empty());
    EXPECT_TRUE(events_for(in_frame->peer()).empty());
}

// The largest payload a frame may carry, of a costly shape: a checkout (for a
// product without licences) whose object has as many distinct members as fit.
Bytes wide_checkout(std::size_t length) {
    std::string json = R"({"type":"checkout","product_id":"unlicensed")";
    for (std::size_t i = 0; json.size() + 16 < length; ++i) json += fmt::format(R"(,"m{:09}":0)", i);
    json.append(length - 1 - json.size(), ' ');
    json += '}';
    return text_bytes(json);
}

TEST_F(PatientServer, OthersAreServedWhileLargePayloadsAreDecoded) {
    server.add_license("L-1", "cad", 1);
    const auto payload = frame(wide_checkout(wire::MAX_FRAME_LEN));
    ASSERT_EQ(payload.size(), wire::HEADER_LEN + wire::MAX_FRAME_LEN);

    // Two of them, one for each I/O thread of the server, wholly received.
    std::vector<std::unique_ptr<TlsClient>> hostile;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        hostile.push_back(std::make_unique<TlsClient>(server.port(), tls.context(), source));
        ASSERT_FALSE(hostile.back()->handshake_error());
        hostile.back()->write(payload);
    }
    for (auto& h : hostile) ASSERT_TRUE(h->wait_until_sent());
    std::this_thread::sleep_for(300ms);  // the server reads what is left and starts decoding

    const auto start = SteadyClock::now();
    const auto reply = exchange_from(server.port(), tls.context(), protocol::CheckoutRequest{"cad", {}, {}}, "127.0.0.4");
    const auto took = SteadyClock::now() - start;
    ASSERT_TRUE(reply) << "no reply while large payloads were decoded";
    EXPECT_TRUE(std::holds_alternative<protocol::CheckoutResponse>(*reply)) << protocol::debug(*reply);
    // Generous: a normal exchange takes milliseconds, decoding such a payload
    // on an I/O thread used to take hours.
    EXPECT_LT(took, 5s);
    // The server stops at the end of the test without waiting for the decoding.
}

// A checkout for `product` padded with one long member to `length` bytes.
Bytes padded_checkout(std::string_view product, std::size_t length) {
    std::string json = fmt::format(R"({{"type":"checkout","product_id":"{}","pad":")", product);
    json.append(length - json.size() - 2, 'x');
    json += "\"}";
    return text_bytes(json);
}

TEST(RequestMemoryBudget, ALargeFrameWaitsUnreadUntilTheOneBeforeIsAnswered) {
    log::Capture capture;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto handler = [&entered, released](const protocol::ClientMessage& message,
                                        const seat::RequestOrigin&) -> protocol::ServerMessage {
        const auto* checkout = std::get_if<protocol::CheckoutRequest>(&message);
        if (checkout && checkout->product_id == "first") {
            entered.set_value();
            released.wait();
        }
        return protocol::CheckinResponse{.ok = true};
    };
    auto options = patient_limits();
    options.limits.request_memory = wire::MAX_FRAME_LEN;  // one largest frame
    SeatServer server(options, handler);
    auto tls = server.client_tls();

    TlsClient first(server.port(), tls.context(), "127.0.0.2");
    ASSERT_FALSE(first.handshake_error());
    first.write(frame(padded_checkout("first", wire::MAX_FRAME_LEN)));
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

    // While the first request holds the budget, the second's payload stays
    // unread: more of it than the socket buffers hold stays with its sender.
    TlsClient second(server.port(), tls.context(), "127.0.0.3");
    ASSERT_FALSE(second.handshake_error());
    std::atomic<bool> second_sent{false};
    std::thread sender([&] {
        (void)second.try_write(frame(padded_checkout("second", wire::MAX_FRAME_LEN)));
        second_sent = true;
    });
    // A normal request is served meanwhile.
    const auto small = exchange_from(server.port(), tls.context(), protocol::CheckinRequest{"token"}, "127.0.0.4");
    EXPECT_TRUE(small) << "a small request waited for the budget";
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(second_sent) << "the second payload was read while the first held the budget";

    // Once the first request's memory is returned, the second is read and
    // answered.
    release.set_value();
    sender.join();
    EXPECT_TRUE(second_sent);
    for (auto* client : {&first, &second}) {
        const auto received = client->read_tls(60s);
        ASSERT_TRUE(received.closed());
        EXPECT_EQ(replies_in(received.data).size(), 1u) << client->peer().address;
    }
}

TEST_F(PatientServer, ResetBeforeAnyDataIsLoggedAsGone) {
    RawClient client(server.port());
    // The accept loop takes connections in order: once a later one is served,
    // this one has been handed to its task, which is waiting for data.
    ASSERT_TRUE(server.send(protocol::CheckinRequest{"no-such-session"}));
    client.reset();
    const auto event = only_warning(client.peer(), "client went away before sending data");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->get("error"), "Connection reset by peer (os error 104)");
}

// The peek and the accept loop see Asio's own error codes, not the standard
// library's: the peer-gone ones must count as transient all the same.
TEST(SocketErrors, AsioCodesOfAPeerGoneAreTransient) {
    const std::error_code gone[] = {asio::error::connection_reset, asio::error::connection_aborted,
                                    asio::error::not_connected,    asio::error::broken_pipe,
                                    asio::error::would_block,      asio::error::timed_out,
                                    asio::error::interrupted,      asio::error::eof};
    for (const auto& ec : gone) {
        EXPECT_TRUE(seat::is_transient_socket_error(ec)) << ec.message();
    }
    EXPECT_FALSE(seat::is_transient_socket_error(asio::error::no_descriptors));
    EXPECT_FALSE(seat::is_transient_socket_error(asio::error::no_buffer_space));
}

// ---- work pools ----------------------------------------------------------------------

// A server stops while a job still runs: neither the pool nor the waiting
// coroutine's io_context waits for it, and the job's late end touches neither.
TEST(WorkPool, AJobMayOutliveItsWaiterAndThePoolWaitsOnlyForRunningJobs) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> queued_ran{false};
    auto pool = std::make_unique<seat::WorkPool>(1);
    {
        asio::io_context io;
        std::move_only_function<int()> job = [gate, &started, &finished] {
            started = true;
            gate.wait();
            finished = true;
            return 1;
        };
        asio::co_spawn(
            asio::make_strand(io),
            [&pool, job = std::move(job)]() mutable -> asio::awaitable<void> {
                (void)co_await seat::run_in<int>(*pool, std::move(job));
                ADD_FAILURE() << "the waiter was resumed after its io_context stopped";
            },
            asio::detached);
        const auto deadline = SteadyClock::now() + 10s;
        while (!started && SteadyClock::now() < deadline) io.run_for(10ms);
        ASSERT_TRUE(started);
    }  // the io_context goes, with the coroutine waiting in it
    pool->post([&queued_ran] { queued_ran = true; });  // behind the running job
    std::thread releaser([&release] {
        std::this_thread::sleep_for(100ms);
        release.set_value();
    });
    pool.reset();  // waits for the running job, drops the queued one
    EXPECT_TRUE(finished);  // the job handed its result over to nobody
    EXPECT_FALSE(queued_ran);
    releaser.join();
}

// ---- admission --------------------------------------------------------------------

TEST(ShareKey, IPv4ByAddressIPv6ByNetwork) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 peer on a dual-stack socket
        {"::1", "::"},
        {"2001:db8:1:2::1", "2001:db8:1:2::"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},
        {"2001:db8:1:3::1", "2001:db8:1:3::"},
        {"fe80::1:2:3:4", "fe80::"},
        {"2001:db8::ffff:192.0.2.7", "2001:db8::"},  // not mapped: an IPv6 address like any other
    };
    for (const auto& [peer, key] : cases) {
        EXPECT_EQ(seat::share_key(asio::ip::make_address(peer)), asio::ip::make_address(key)) << peer;
    }
}

tcp::endpoint endpoint(std::string_view address, std::uint16_t port = 40000) {
    return {asio::ip::make_address(address), port};
}

// Runs what the admission posted to the connections' strands (their eviction).
void run_posted(asio::io_context& io) {
    io.restart();
    io.poll();
}

TEST(Admission, TheOldestBeforeItsHandshakeMakesRoomAndTheAuthenticatedStay) {
    asio::io_context io;
    auto admission = std::make_shared<seat::Admission>(4, 2, nullptr);
    auto admit = [&](std::string_view address, std::uint16_t port) {
        return admission->try_admit(endpoint(address, port), 0, io.get_executor());
    };
    auto a = admit("127.0.0.1", 1);
    auto b = admit("127.0.0.2", 2);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->evicted || b->evicted);
    ASSERT_TRUE(a->ticket->handshake_done());
    EXPECT_EQ(admission->pre_handshake(), 1u);

    auto c = admit("127.0.0.3", 3);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->evicted, std::nullopt);

    // Two before their handshake hold their part (half of four): the next
    // one evicts the oldest of them, b (a is through its handshake).
    auto d = admit("127.0.0.4", 4);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->evicted, endpoint("127.0.0.2", 2));
    EXPECT_EQ(admission->pre_handshake(), 2u);
    run_posted(io);
    EXPECT_TRUE(b->ticket->evicted());
    EXPECT_FALSE(b->ticket->handshake_done()) << "an evicted connection finished its handshake";
    EXPECT_FALSE(c->ticket->evicted());
    // The evicted one's deadline has passed, whatever it is set to.
    EXPECT_LE(b->ticket->deadline(60s).expiry(), asio::steady_timer::clock_type::now());
    b->ticket.reset();  // the evicted one ends: its permit is already d's

    // Every permit taken, all through their handshake: refused.
    ASSERT_TRUE(c->ticket->handshake_done());
    ASSERT_TRUE(d->ticket->handshake_done());
    auto e = admit("127.0.0.5", 5);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->evicted, std::nullopt);
    ASSERT_TRUE(e->ticket->handshake_done());
    EXPECT_EQ(admit("127.0.0.5", 6).error(), seat::Admission::Refusal::Full);
    EXPECT_EQ(admission->pre_handshake(), 0u);

    // One ends: room for exactly one.
    d->ticket.reset();
    auto f = admit("127.0.0.5", 7);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->ticket->handshake_done());
    EXPECT_EQ(admit("127.0.0.5", 8).error(), seat::Admission::Refusal::Full);
}

TEST(Admission, TheShareCountsIPv6PeersByNetworkAndEvictsNobody) {
    asio::io_context io;
    auto admission = std::make_shared<seat::Admission>(2, 1, nullptr);
    auto admit = [&](std::string_view address) { return admission->try_admit(endpoint(address), 1, io.get_executor()); };
    auto first = admit("2001:db8:1:2::1");
    ASSERT_TRUE(first);
    // Another host of the same /64 is the same peer; one of another /64 is not.
    EXPECT_EQ(admit("2001:db8:1:2:aaaa::7").error(), seat::Admission::Refusal::PeerShare);
    run_posted(io);
    EXPECT_FALSE(first->ticket->evicted());
    auto other = admit("2001:db8:1:3::1");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->evicted, endpoint("2001:db8:1:2::1"));
    // The evicted connection's share is free at once.
    auto again = admit("2001:db8:1:2::9");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->evicted, endpoint("2001:db8:1:3::1"));
}

// ---- request memory ----------------------------------------------------------------

// Coroutines that reserve request memory on one strand, and what they got.
class RequestMemoryTest : public ::testing::Test {
protected:
    struct Outcome {
        bool done = false;
        std::optional<seat::RequestMemory::Reservation> reservation;
    };

    std::vector<std::size_t> changes;
    std::shared_ptr<seat::RequestMemory> budget =
        std::make_shared<seat::RequestMemory>(100, [this](std::size_t n) { changes.push_back(n); });
    // Gone first, with any coroutine still waiting in it.
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);

    // Starts a reservation of `bytes`, given up after `patience`.
    std::shared_ptr<Outcome> reserve(std::size_t bytes, std::chrono::milliseconds patience = 10min) {
        auto out = std::make_shared<Outcome>();
        asio::co_spawn(
            strand,
            [this, bytes, patience, out]() -> asio::awaitable<void> {
                asio::steady_timer timer(strand, patience);
                auto got = co_await (budget->reserve(bytes) || timer.async_wait(as_tuple(use_awaitable)));
                if (got.index() == 0) out->reservation = std::move(std::get<0>(got));
                out->done = true;
            },
            asio::detached);
        settle();
        return out;
    }
    void settle() {
        io.restart();
        io.poll();
    }
};

TEST_F(RequestMemoryTest, LargeRequestsWaitInTurnUntilTheirBytesAreReturned) {
    auto a = reserve(60);
    auto b = reserve(60);
    auto c = reserve(30);  // would fit now, but waits its turn behind b
    ASSERT_TRUE(a->done && a->reservation);
    EXPECT_FALSE(b->done);
    EXPECT_FALSE(c->done);
    EXPECT_EQ(budget->waiting(), 2u);

    // Small payloads never wait, and may go over.
    auto small = budget->reserve_now(45);
    EXPECT_EQ(budget->reserved(), 105u);

    a->reservation.reset();
    settle();
    EXPECT_FALSE(b->done) << "b fits only once the small one is returned as well";
    small.reset();
    settle();
    ASSERT_TRUE(b->done && b->reservation);
    ASSERT_TRUE(c->done && c->reservation);
    EXPECT_EQ(budget->reserved(), 90u);
    EXPECT_EQ(changes.back(), 90u);

    b->reservation.reset();
    c->reservation.reset();
    EXPECT_EQ(budget->reserved(), 0u);
    EXPECT_EQ(changes.back(), 0u);
}

TEST_F(RequestMemoryTest, AWaiterThatGivesUpLeavesTheQueue) {
    auto a = reserve(80);
    auto impatient = reserve(50, 1ms);
    auto next = reserve(20);
    std::this_thread::sleep_for(5ms);
    const auto deadline = SteadyClock::now() + 10s;
    while (!impatient->done && SteadyClock::now() < deadline) io.run_one_for(10ms);
    ASSERT_TRUE(impatient->done);
    EXPECT_FALSE(impatient->reservation);
    // Once the first in line has gone, the next one fits.
    settle();
    ASSERT_TRUE(next->done && next->reservation);
    EXPECT_EQ(budget->reserved(), 100u);
    EXPECT_EQ(budget->waiting(), 0u);
}

TEST_F(RequestMemoryTest, MoreThanTheWholeBudgetWaitsForItAll) {
    auto a = reserve(10);
    auto huge = reserve(250);
    EXPECT_FALSE(huge->done);
    a->reservation.reset();
    settle();
    ASSERT_TRUE(huge->done && huge->reservation);
    EXPECT_EQ(budget->reserved(), 250u);
    auto after = reserve(1);
    EXPECT_FALSE(after->done);
    huge->reservation.reset();
    settle();
    EXPECT_TRUE(after->done);
}

// ---- draining --------------------------------------------------------------------

TEST(DiscardBuffered, DropsWhatIsWaitingUpToTheLimitWithoutWaiting) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();

    asio::write(client, asio::buffer(Bytes(3000, 'a')));
    const auto deadline = SteadyClock::now() + 5s;
    while (accepted.available() < 3000 && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(accepted.available(), 3000u);

    seat::discard_buffered(accepted, 2048);
    EXPECT_EQ(accepted.available(), 952u);
    seat::discard_buffered(accepted, seat::DRAIN_LIMIT);
    EXPECT_EQ(accepted.available(), 0u);
    seat::discard_buffered(accepted, seat::DRAIN_LIMIT);  // nothing waiting: returns at once

    // The connection is still usable: later data is read normally.
    asio::write(client, asio::buffer(text_bytes("later")));
    std::array<char, 5> later{};
    accepted.non_blocking(false);
    asio::read(accepted, asio::buffer(later));
    EXPECT_EQ(std::string(later.data(), later.size()), "later");
}

}  // namespace
