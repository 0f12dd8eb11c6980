// The seat server's own TLS stream against Asio's client stream on loopback:
// data arriving in many small records, replies larger than the socket's
// buffers, and the error each way of ending a connection gives.
#include "license_core/tls.hpp"
#include "license_core/wire.hpp"
#include "seat/tls_stream.hpp"
#include "run_sync.hpp"
#include "tls_identity.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace tls = license_core::tls;
namespace wire = license_core::wire;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using license_server::seat::TlsStream;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using ClientStream = asio::ssl::stream<tcp::socket>;

wire::Bytes pattern(std::size_t n) {
    wire::Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return out;
}

// One server stream and one client stream connected over loopback, on one
// io_context that the test runs to completion for each step.
class TlsStreamTest : public ::testing::Test {
protected:
    TlsStreamTest() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        tls::ServerTlsOptions options;
        options.resumption = false;  // nothing but application data after the handshake
        auto server_tls = tls::ServerTlsConfig::from_pem(id.server_pem, id.server_key, id.ca_pem, options);
        auto client_tls = tls::ClientTlsConfig::from_pem(id.ca_pem, id.client_pem, id.client_key);
        if (!server_tls || !client_tls) throw std::runtime_error("test identity refused");
        server_tls_.emplace(std::move(*server_tls));
        client_tls_.emplace(std::move(*client_tls));
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return test_support::run_sync(io_, std::move(task));
    }

    // Connects a client with `client_ctx` (the test identity's client when
    // null) and wraps the accepted socket; no handshake yet.
    void connect(asio::ssl::context* client_ctx = nullptr) {
        client = std::make_unique<ClientStream>(io_, client_ctx != nullptr ? *client_ctx : client_tls_->context());
        client->next_layer().connect(acceptor_.local_endpoint());
        auto made = TlsStream::server(acceptor_.accept(), server_tls_->context().native_handle());
        ASSERT_TRUE(made) << made.error().message();
        server.emplace(std::move(*made));
        ASSERT_TRUE(tls::prepare_client_stream(*client));
    }

    // Both sides' handshake errors.
    std::pair<std::error_code, std::error_code> handshake() {
        auto both = [this]() -> asio::awaitable<std::pair<std::error_code, std::error_code>> {
            auto [s, c] = co_await (server->async_handshake() &&
                                    client->async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable)));
            co_return std::pair(s, std::get<0>(c));
        };
        return run(both());
    }

    std::error_code server_read_error() {
        auto read = [this]() -> asio::awaitable<std::error_code> {
            std::array<std::uint8_t, 64> buf;
            auto [ec, n] = co_await server->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
            EXPECT_EQ(n, 0u);
            co_return ec;
        };
        return run(read());
    }

    test_support::TlsIdentity id = test_support::make_tls_identity();
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::optional<tls::ServerTlsConfig> server_tls_;
    std::optional<tls::ClientTlsConfig> client_tls_;
    std::unique_ptr<ClientStream> client;
    std::optional<TlsStream> server;
};

TEST_F(TlsStreamTest, FrameInOneByteRecordsAndAReplyLargerThanTheSocketBuffers) {
    connect();
    const auto [server_ec, client_ec] = handshake();
    ASSERT_FALSE(server_ec) << server_ec.message();
    ASSERT_FALSE(client_ec) << client_ec.message();
    EXPECT_EQ(tls::peer_identity(server->native_handle()).subject, "license-client");

    // Every byte of the request frame in a record of its own.
    const auto request = pattern(3000);
    auto trickle = [this, &request]() -> asio::awaitable<void> {
        const std::uint32_t n = static_cast<std::uint32_t>(request.size());
        wire::Bytes bytes(wire::HEADER_LEN + request.size());
        bytes[0] = static_cast<std::uint8_t>(n >> 24);
        bytes[1] = static_cast<std::uint8_t>(n >> 16);
        bytes[2] = static_cast<std::uint8_t>(n >> 8);
        bytes[3] = static_cast<std::uint8_t>(n);
        std::copy(request.begin(), request.end(), bytes.begin() + wire::HEADER_LEN);
        for (const auto byte : bytes) {
            const std::array<std::uint8_t, 1> one{byte};
            auto [ec, n_written] = co_await client->async_write_some(asio::buffer(one), as_tuple(use_awaitable));
            if (ec || n_written != 1) throw std::system_error(ec, "client write");
        }
    };
    auto received = [&]() -> asio::awaitable<std::expected<wire::Bytes, wire::WireError>> {
        co_return co_await (wire::read_frame(*server) && trickle());
    };
    const auto got = run(received());
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == request);

    // The reply cannot fit the socket buffers, so the server's writes wait
    // for the client to read; then the close notification ends the stream.
    const auto reply = pattern(4 << 20);
    auto exchange = [&]() -> asio::awaitable<std::pair<std::expected<wire::Bytes, wire::WireError>, std::error_code>> {
        auto send = [&]() -> asio::awaitable<std::expected<void, wire::WireError>> {
            auto sent = co_await wire::write_frame(*server, reply);
            co_await server->close_notify();
            co_return sent;
        };
        auto [frame, sent] = co_await (wire::read_frame(*client) && send());
        EXPECT_TRUE(sent) << sent.error().display();
        std::array<std::uint8_t, 16> rest;
        auto [end, n] = co_await client->async_read_some(asio::buffer(rest), as_tuple(use_awaitable));
        EXPECT_EQ(n, 0u);
        co_return std::pair(std::move(frame), end);
    };
    const auto [frame, end] = run(exchange());
    ASSERT_TRUE(frame) << frame.error().display();
    EXPECT_TRUE(*frame == reply);
    EXPECT_EQ(end, asio::error::eof) << "no close notification: " << end.message();
}

TEST_F(TlsStreamTest, AReadTellsHowThePeerEndedTheConnection) {
    const struct {
        const char* name;
        void (*end)(ClientStream&);
        std::error_code expected;
    } cases[] = {
        {"close notification",
         [](ClientStream& c) {
             SSL_set_shutdown(c.native_handle(), SSL_RECEIVED_SHUTDOWN);
             c.shutdown();
         },
         asio::error::eof},
        {"bare close", [](ClientStream& c) { c.next_layer().shutdown(tcp::socket::shutdown_send); },
         asio::ssl::error::stream_truncated},
        {"reset",
         [](ClientStream& c) {
             c.next_layer().set_option(asio::socket_base::linger(true, 0));
             c.next_layer().close();
         },
         asio::error::connection_reset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        const auto [server_ec, client_ec] = handshake();
        ASSERT_FALSE(server_ec) << server_ec.message();
        ASSERT_FALSE(client_ec) << client_ec.message();
        c.end(*client);
        const auto ec = server_read_error();
        EXPECT_EQ(ec, c.expected) << ec.message();
    }
}

TEST_F(TlsStreamTest, HandshakeErrors) {
    // A client without a certificate: the server refuses it.
    asio::ssl::context anonymous(asio::ssl::context::tls_client);
    anonymous.add_certificate_authority(asio::buffer(id.ca_pem));
    connect(&anonymous);
    auto [refused, ignored] = handshake();
    EXPECT_EQ(refused.category(), asio::error::get_ssl_category()) << refused.message();
    EXPECT_NE(refused.message().find("certificate"), std::string::npos) << refused.message();

    // A client gone in the middle of its first record.
    tcp::socket raw(io_);
    raw.connect(acceptor_.local_endpoint());
    auto made = TlsStream::server(acceptor_.accept(), server_tls_->context().native_handle());
    ASSERT_TRUE(made);
    server.emplace(std::move(*made));
    const std::array<std::uint8_t, 8> partial{0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00};
    asio::write(raw, asio::buffer(partial));
    raw.shutdown(tcp::socket::shutdown_send);
    const auto truncated = run(server->async_handshake());
    EXPECT_EQ(truncated, asio::ssl::error::stream_truncated) << truncated.message();
}

// A write the socket refuses (here: after its write side was shut down, as
// when a client has gone) fails with EPIPE; it must not raise SIGPIPE, which
// would end the whole server.
TEST_F(TlsStreamTest, AWriteTheSocketRefusesFailsWithoutASignal) {
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    connect();
    const auto [server_ec, client_ec] = handshake();
    ASSERT_FALSE(server_ec) << server_ec.message();
    ASSERT_FALSE(client_ec) << client_ec.message();
    server->socket().shutdown(tcp::socket::shutdown_send);
    auto write = [this]() -> asio::awaitable<std::error_code> {
        const auto chunk = pattern(1024);
        auto [ec, n] = co_await server->async_write_some(asio::buffer(chunk), as_tuple(use_awaitable));
        EXPECT_EQ(n, 0u);
        co_return ec;
    };
    const auto ec = run(write());
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(ec, asio::error::broken_pipe) << ec.message();
}

}  // namespace
