/*
 * Exercises the TLS settings, session resumption, ticket key rotation, PEM parsing and identity
 * files of the library, largely by running real handshakes over loopback. Handshake tests build
 * server and client settings from generated identities, pass their contexts to exchange(), and
 * assert on the record that its two coroutines fill in. A field left empty or at its default means
 * that side did not get that far, so tests check presence before value. Resumption tests pass the
 * same settings to several exchange() calls, since a session from one connection is offered on the
 * next. Identity file tests point an environment variable at a temporary directory, and some fill
 * it by running a shell script.
 */
#include "license_core/ticket_keys.hpp"
#include "license_core/tls.hpp"
#include "license_core/wire.hpp"

#include "test_support.hpp"
#include "tls_identity.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <sys/wait.h>
#include <filesystem>
#include <optional>

namespace {

// Armour lines of a PKCS#8 key block, for malformed blocks made up in the
// tables below (the blocks hold no key material).
const std::string kKeyLabel = "PRIVATE KEY";
// Strings at namespace scope in one source file are initialised in order of definition, so
// kKeyLabel has to stay above the two strings built from it.
const std::string kKeyBegin = "-----BEGIN " + kKeyLabel + "-----\n";
const std::string kKeyEnd = "-----END " + kKeyLabel + "-----\n";

using namespace license_core;
using tls::ClientTlsConfig;
using tls::ServerTlsConfig;
using test_support::TlsIdentity;
using tcp = asio::ip::tcp;
namespace aex = asio::experimental;

// Unwraps the result for tests where the identity is expected to be usable. A failure is thrown
// with its display text, which gtest reports as a test failure, so callers need no check of their
// own.
ServerTlsConfig server_config(const TlsIdentity& id) {
    // The server takes chain, key, then client CA, while the client below takes CA, chain, then
    // key. All of them are PEM strings, so swapped arguments still compile and show up only as an
    // error from from_pem.
    auto c = ServerTlsConfig::from_pem(id.server_pem, id.server_key, id.ca_pem);
    if (!c) throw std::runtime_error(c.error().display());
    // `*c` is an lvalue, so without the move this return would ask for a copy of the settings.
    return std::move(*c);
}

ClientTlsConfig client_config(const TlsIdentity& id) {
    auto c = ClientTlsConfig::from_pem(id.ca_pem, id.client_pem, id.client_key);
    if (!c) throw std::runtime_error(c.error().display());
    return std::move(*c);
}

// What each side saw of one connection: the server accepts, completes its
// handshake, reads one frame and answers "pong"; the client handshakes, sends
// "ping" and reads the answer.
struct Exchange {
    // Empty means the handshake was not reached or had not finished when the run ended; a set but
    // zero error_code means success. A test that expects a refusal therefore has to check both
    // has_value() and the code.
    std::optional<std::error_code> server_handshake;
    std::optional<std::error_code> client_handshake;
    std::string sni_seen;
    std::string client_cert_cn;
    // The server coroutine fills this in after its own handshake, so 0 stands for a connection the
    // server did not complete.
    int version = 0;
    bool server_resumed = false;  // as the server saw it
    bool client_resumed = false;  // as the client saw it
    // X509_V_OK is 0, so starting at -1 keeps a result that was not filled in from passing as a
    // verified client.
    long client_verify_result = -1;
    // Three states: empty when no read was finished, an error when the read failed, or the
    // payload. Reading the payload takes two dereferences, one for the optional and one for the
    // expected.
    std::optional<std::expected<wire::Bytes, wire::WireError>> server_read;
    std::optional<std::expected<wire::Bytes, wire::WireError>> client_read;

    // Checking the handshakes alone is not enough. In TLS 1.3 the client finishes its handshake
    // before the server has judged the client certificate, so a refused client can still hold a
    // successful client_handshake; its failed read gives the refusal away. The order of the terms
    // also keeps an empty optional from being dereferenced.
    [[nodiscard]] bool fully_succeeded() const {
        return server_handshake && !*server_handshake && client_handshake && !*client_handshake && server_read &&
               server_read->has_value() && client_read && client_read->has_value();
    }
};

template <typename T>
tls::TlsError error_of(const std::expected<T, tls::TlsError>& r) {
    // Calling error() on an expected that holds a value is undefined, so a success is turned into
    // a placeholder. Its text, "tls: <no error>", matches none of the prefixes the tables expect,
    // so an unexpected success fails with a readable message.
    return r.has_value() ? tls::TlsError::tls("<no error>") : r.error();
}

std::string common_name(X509* cert) {
    // The buffer starts out empty because the lookup leaves it alone when the subject has no
    // common name; the result is then "". Longer names are cut to 255 bytes plus the terminator.
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

// `prepare`: set SNI and the expected name on the client connection, as the
// check client does, and offer the session kept under `resume_key` if any.
Exchange exchange(asio::ssl::context& server_ctx, asio::ssl::context& client_ctx, bool prepare = true,
                  const std::string& dial = "127.0.0.1", const std::string& resume_key = "") {
    // One io_context on the calling thread runs both sides, so the coroutines interleave at their
    // co_await points and can write to `out` without a lock. Both capture locals by reference;
    // that holds because nothing resumes them once run_for has returned.
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back for the client. The acceptor is
    // already listening when its constructor returns, so the client may connect before the accept
    // has started.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    Exchange out;
    const wire::Bytes ping{'p', 'i', 'n', 'g'};
    const wire::Bytes pong{'p', 'o', 'n', 'g'};

    // Server side. It returns at the first step that fails, and the fields after that step keep
    // their defaults, which is how a test sees where the connection ended.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [aec, socket] = co_await acceptor.async_accept(aex::as_tuple(asio::use_awaitable));
            if (aec) co_return;
            asio::ssl::stream<tcp::socket> stream(std::move(socket), server_ctx);
            auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, aex::as_tuple(asio::use_awaitable));
            out.server_handshake = hec;
            if (hec) co_return;
            // The name is null when the client sent none, and assigning a null pointer to a
            // std::string is undefined, hence the test around it.
            if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) out.sni_seen = sni;
            // The get0 form lends the certificate without raising its reference count, so it must
            // not be freed here. It is null when the client presented none.
            if (X509* peer = SSL_get0_peer_certificate(stream.native_handle())) out.client_cert_cn = common_name(peer);
            out.client_verify_result = SSL_get_verify_result(stream.native_handle());
            out.server_resumed = SSL_session_reused(stream.native_handle()) == 1;
            out.version = SSL_version(stream.native_handle());
            out.server_read = co_await wire::read_frame(stream);
            // Without a readable request no answer is sent, and the client's read then fails too.
            // The results of the answer and the shutdown are dropped: the client closes its socket
            // without a TLS shutdown of its own, so an error at that point says nothing about the
            // exchange.
            if (!out.server_read->has_value()) co_return;
            (void)co_await wire::write_frame(stream, std::span<const std::uint8_t>(pong));
            (void)co_await stream.async_shutdown(aex::as_tuple(asio::use_awaitable));
        },
        asio::detached);

    // Client side. Failing to resolve, connect or prepare the stream leaves client_handshake
    // empty, unlike a refused handshake, which stores an error code.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::resolver resolver(io);
            auto [rec, endpoints] =
                co_await resolver.async_resolve(dial, std::to_string(port), aex::as_tuple(asio::use_awaitable));
            if (rec) co_return;
            asio::ssl::stream<tcp::socket> stream(io, client_ctx);
            // async_connect tries the resolved endpoints one after another. With "localhost" the
            // list may start with the IPv6 loopback address, where nothing listens, and the
            // connection is still made through 127.0.0.1.
            auto [cec, ep] = co_await asio::async_connect(stream.next_layer(), endpoints,
                                                          aex::as_tuple(asio::use_awaitable));
            if (cec) co_return;
            // This has to come before the handshake: the server name and the offered session both
            // travel in the ClientHello, the first message the client sends.
            if (prepare) {
                auto prepared = tls::prepare_client_stream(stream, resume_key);
                if (!prepared) co_return;
            }
            auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, aex::as_tuple(asio::use_awaitable));
            out.client_handshake = hec;
            if (hec) co_return;
            out.client_resumed = SSL_session_reused(stream.native_handle()) == 1;
            // A refusal by the server may surface here as a write error instead of at the read. It
            // is stored as the read's result so that tests have one place to look for a client
            // that was turned away.
            if (auto w = co_await wire::write_frame(stream, std::span<const std::uint8_t>(ping)); !w) {
                out.client_read = std::unexpected(w.error());
                co_return;
            }
            // TLS 1.3 servers send session tickets after the handshake, ahead of the answer. The
            // client takes them in while reading the answer, so a connection that skipped this
            // read could leave nothing for the next one to resume.
            out.client_read = co_await wire::read_frame(stream);
        },
        asio::detached);

    // run_for returns as soon as both coroutines have ended, so the 20 seconds are a ceiling for a
    // connection that hangs, not a delay. When the ceiling is hit, the unfinished steps stay empty
    // and fully_succeeded() is false.
    io.run_for(std::chrono::seconds(20));
    return out;
}

// Builds new settings for a single connection, which suits tests that do not resume. The server
// half is taken from the first identity and the client half from the second, so passing two
// different ones sets up a mismatch.
Exchange exchange(const TlsIdentity& server_side, const TlsIdentity& client_side) {
    auto server = server_config(server_side);
    auto client = client_config(client_side);
    return exchange(server.context(), client.context());
}

// ---- handshakes ---------------------------------------------------------------

TEST(TlsHandshake, MutualAuthenticationSucceedsAndCarriesFrames) {
    const auto id = test_support::make_tls_identity();
    auto server = server_config(id);
    auto client = client_config(id);
    auto x = exchange(server.context(), client.context());
    ASSERT_TRUE(x.fully_succeeded()) << (x.client_handshake ? x.client_handshake->message() : "no client handshake");
    // The assertion above has to be fatal: both dereferences rely on the optional being set and on
    // the expected holding a payload.
    EXPECT_EQ(**x.server_read, (wire::Bytes{'p', 'i', 'n', 'g'}));
    EXPECT_EQ(**x.client_read, (wire::Bytes{'p', 'o', 'n', 'g'}));
    EXPECT_EQ(x.sni_seen, "license-server");
    EXPECT_EQ(x.client_cert_cn, "license-client");
    EXPECT_EQ(x.version, TLS1_3_VERSION);

    // The settings are shared, not used up: a second connection works too.
    EXPECT_TRUE(exchange(server.context(), client.context()).fully_succeeded());
}

TEST(TlsHandshake, RsaIdentityOfAnInstallationWorks) {
    // One identity object supplies both ends here, so the server's and the client's key are both
    // RSA.
    const auto id = test_support::make_tls_identity({.key_type = test_support::KeyType::Rsa2048});
    EXPECT_TRUE(exchange(id, id).fully_succeeded());
}

TEST(TlsHandshake, TlsTwelveIsAcceptedAndOlderVersionsAreNot) {
    const auto id = test_support::make_tls_identity();
    auto server = server_config(id);
    auto client = client_config(id);
    // The lower bound is read back from the contexts, not tried with an old client. A handshake at
    // an older version could also fail because of the OpenSSL build, which would prove nothing
    // about these settings.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(server.context().native_handle()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(client.context().native_handle()), TLS1_2_VERSION);

    // A client that goes no higher than TLS 1.2 still gets through.
    auto tls12 = client_config(id);
    // With the minimum at TLS 1.2, this cap leaves the client exactly one version to offer.
    SSL_CTX_set_max_proto_version(tls12.context().native_handle(), TLS1_2_VERSION);
    auto x = exchange(server.context(), tls12.context());
    ASSERT_TRUE(x.fully_succeeded());
    EXPECT_EQ(x.version, TLS1_2_VERSION);
}

TEST(TlsHandshake, TlsTwelveTakesOnlyForwardSecretAeadSuites) {
    const auto rsa = test_support::make_tls_identity({.key_type = test_support::KeyType::Rsa2048});
    const auto ecdsa = test_support::make_tls_identity();
    // Holds pointers to the two identities above, which outlive the table. The key type has to
    // match the suite: an ECDSA suite with an RSA certificate would fail for want of a usable key,
    // and the refusal would say nothing about the suite policy.
    struct Case {
        const char* suite;
        const TlsIdentity* id;  // an identity whose key the suite can use
        bool accepted;
    };
    const Case cases[] = {
        {"AES128-SHA", &rsa, false},                   // RSA key exchange, CBC
        {"AES256-GCM-SHA384", &rsa, false},            // RSA key exchange
        {"DHE-RSA-AES128-GCM-SHA256", &rsa, false},    // finite-field DH
        {"ECDHE-RSA-AES128-SHA", &rsa, false},         // CBC
        {"ECDHE-RSA-AES256-SHA384", &rsa, false},      // CBC
        {"ECDHE-ECDSA-AES128-SHA", &ecdsa, false},     // CBC
        {"ECDHE-RSA-AES128-GCM-SHA256", &rsa, true},
        {"ECDHE-RSA-CHACHA20-POLY1305", &rsa, true},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", &ecdsa, true},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", &ecdsa, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suite);
        // A TLS 1.2 client offering only this suite, against the server...
        auto server = server_config(*c.id);
        auto client = client_config(*c.id);
        // The cipher list governs TLS 1.2 and below only. Without the cap both sides would settle
        // on TLS 1.3 with its own suites, and the cases expected to be refused would succeed.
        SSL_CTX_set_max_proto_version(client.context().native_handle(), TLS1_2_VERSION);
        // Returns 0 when no suite can be selected from the name. The fatal check keeps an unknown
        // or misspelt suite from looking like a refusal by the other side.
        ASSERT_EQ(SSL_CTX_set_cipher_list(client.context().native_handle(), c.suite), 1);
        auto x = exchange(server.context(), client.context());
        EXPECT_EQ(x.fully_succeeded(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(x.version, TLS1_2_VERSION);
        }

        // ...and a TLS 1.2 server offering only this suite, against the client.
        auto weak_server = server_config(*c.id);
        // The same cap, now on the server, for the same reason: the normal client would otherwise
        // agree on TLS 1.3 and not touch the suite under test.
        SSL_CTX_set_max_proto_version(weak_server.context().native_handle(), TLS1_2_VERSION);
        ASSERT_EQ(SSL_CTX_set_cipher_list(weak_server.context().native_handle(), c.suite), 1);
        // The temporary client settings live until the end of the full expression, and exchange()
        // blocks until the connection is over, so the context stays valid throughout.
        EXPECT_EQ(exchange(weak_server.context(), client_config(*c.id).context()).fully_succeeded(), c.accepted);
    }
}

TEST(TlsSettings, RenegotiationIsOffOnBothSides) {
    const auto id = test_support::make_tls_identity();
    // This matters for TLS 1.2 connections, as TLS 1.3 has no renegotiation. A non-zero result of
    // the mask means that the option bit is set.
    EXPECT_NE(SSL_CTX_get_options(server_config(id).context().native_handle()) & SSL_OP_NO_RENEGOTIATION, 0u);
    EXPECT_NE(SSL_CTX_get_options(client_config(id).context().native_handle()) & SSL_OP_NO_RENEGOTIATION, 0u);
}

// ---- session resumption ---------------------------------------------------------

TEST(TlsResumption, NextConnectionResumesWithTheClientCertificateOfTheFullHandshake) {
    const auto ec = test_support::make_tls_identity();
    const auto rsa = test_support::make_tls_identity({.key_type = test_support::KeyType::Rsa2048});
    struct Case {
        const char* name;
        const TlsIdentity* id;
        // Used twice: as the client's upper limit and as the version a resumed connection must
        // report, which shows that resumption did not change the version.
        int max_version;
    };
    for (const auto& c : {Case{"TLS 1.3, EC", &ec, TLS1_3_VERSION}, Case{"TLS 1.2, EC", &ec, TLS1_2_VERSION},
                          Case{"TLS 1.3, RSA", &rsa, TLS1_3_VERSION}, Case{"TLS 1.2, RSA", &rsa, TLS1_2_VERSION}}) {
        SCOPED_TRACE(c.name);
        auto server = server_config(*c.id);
        auto client = client_config(*c.id);
        SSL_CTX_set_max_proto_version(client.context().native_handle(), c.max_version);
        // The first connection under this key has nothing to resume. It makes a full handshake and
        // leaves a session for the loop below.
        const auto first = exchange(server.context(), client.context(), true, "127.0.0.1", "server-a");
        ASSERT_TRUE(first.fully_succeeded());
        EXPECT_FALSE(first.server_resumed);
        // Two rounds, because the second one follows a connection that was itself resumed. It
        // shows that resuming leaves the client with something it can use again.
        for (int i = 0; i < 2; ++i) {
            const auto again = exchange(server.context(), client.context(), true, "127.0.0.1", "server-a");
            ASSERT_TRUE(again.fully_succeeded());
            EXPECT_TRUE(again.server_resumed);
            EXPECT_TRUE(again.client_resumed);
            EXPECT_EQ(again.version, c.max_version);
            // The identity the server sees is the one verified at the full handshake.
            EXPECT_EQ(again.client_cert_cn, "license-client");
            // A resumed handshake carries no client certificate, so this result and the common
            // name come from the state saved with the session. Losing that state would leave the
            // server with a connection but no identity.
            EXPECT_EQ(again.client_verify_result, X509_V_OK);
        }
        // Sessions are kept per server: another key starts afresh, and so does a
        // connection prepared without one.
        EXPECT_FALSE(exchange(server.context(), client.context(), true, "127.0.0.1", "server-b").server_resumed);
        EXPECT_FALSE(exchange(server.context(), client.context()).server_resumed);
    }
}

// Resuming hands out fresh tickets (one per TLS 1.3 connection), but the
// chain ends TICKET_LIFETIME_SECS after the full handshake that verified the
// client certificate: then the client is verified afresh.
TEST(TlsResumption, AChainOfResumedSessionsEndsALifetimeAfterItsFullHandshake) {
    const auto id = test_support::make_tls_identity();
    // The server's clock reads this variable through a reference, so the test moves time by
    // assigning to it and does not wait. The variable is declared before the server because the
    // clock must not outlive it.
    std::int64_t now = 1000;
    auto server = ServerTlsConfig::from_pem(id.server_pem, id.server_key, id.ca_pem,
                                            {.resumption = true, .clock = [&now] { return now; }});
    ASSERT_TRUE(server.has_value());
    auto client = client_config(id);
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        SSL_CTX_set_max_proto_version(client.context().native_handle(), version);
        // The key contains the version, so the TLS 1.2 pass starts without the session kept by the
        // TLS 1.3 pass and its first connection is a full handshake.
        const auto key = fmt::format("server-{}", version);
        const auto start = now;
        const auto full = exchange(server->context(), client.context(), true, "127.0.0.1", key);
        ASSERT_TRUE(full.fully_succeeded());
        EXPECT_FALSE(full.server_resumed);
        // The ages count from the full handshake, not from the previous connection. The last one
        // resumes a second before the end, so if a resumption restarted the lifetime, the check at
        // exactly TICKET_LIFETIME_SECS would still resume. That it does not is what proves the
        // chain is bounded.
        for (const std::int64_t age : {std::int64_t{60}, tls::TICKET_LIFETIME_SECS / 2, tls::TICKET_LIFETIME_SECS - 1}) {
            now = start + age;
            EXPECT_TRUE(exchange(server->context(), client.context(), true, "127.0.0.1", key).server_resumed) << age;
        }
        // The end is exclusive: age TICKET_LIFETIME_SECS - 1 still resumes and
        // TICKET_LIFETIME_SECS no longer does.
        now = start + tls::TICKET_LIFETIME_SECS;
        const auto renewed = exchange(server->context(), client.context(), true, "127.0.0.1", key);
        // An expired ticket costs a full handshake, not the connection.
        ASSERT_TRUE(renewed.fully_succeeded());
        EXPECT_FALSE(renewed.server_resumed);
        EXPECT_EQ(renewed.client_verify_result, X509_V_OK);
        // The full handshake starts a new chain.
        EXPECT_TRUE(exchange(server->context(), client.context(), true, "127.0.0.1", key).server_resumed);
        now += 1;
    }
}

TEST(TlsResumption, OffOnTheServerEveryConnectionMakesAFullHandshake) {
    const auto id = test_support::make_tls_identity();
    auto server = ServerTlsConfig::from_pem(id.server_pem, id.server_key, id.ca_pem, {.resumption = false, .clock = {}});
    ASSERT_TRUE(server.has_value());
    auto client = client_config(id);
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SSL_CTX_set_max_proto_version(client.context().native_handle(), version);
        // The first connection could not resume in any event, as nothing is stored yet. The second
        // is the one that shows the setting at work.
        for (int i = 0; i < 2; ++i) {
            const auto x = exchange(server->context(), client.context(), true, "127.0.0.1", "server");
            ASSERT_TRUE(x.fully_succeeded());
            EXPECT_FALSE(x.server_resumed);
            EXPECT_FALSE(x.client_resumed);
        }
    }
}

TEST(TlsResumption, TicketOfAnotherServerInstanceFallsBackToAFullHandshake) {
    // Same identity, other ticket keys: a restarted server, or a second one
    // behind the same address.
    const auto id = test_support::make_tls_identity();
    auto first_server = server_config(id);
    auto second_server = server_config(id);
    auto client = client_config(id);
    // Leaves a session from the first server under the key "server", so the next connection offers
    // the second server a ticket it cannot open.
    ASSERT_TRUE(exchange(first_server.context(), client.context(), true, "127.0.0.1", "server").fully_succeeded());
    const auto other = exchange(second_server.context(), client.context(), true, "127.0.0.1", "server");
    ASSERT_TRUE(other.fully_succeeded());
    EXPECT_FALSE(other.server_resumed);
    // The fallback is a full handshake, so the client presented its certificate again and the
    // server has its name.
    EXPECT_EQ(other.client_cert_cn, "license-client");
    // The full handshake's ticket replaced the unusable one.
    EXPECT_TRUE(exchange(second_server.context(), client.context(), true, "127.0.0.1", "server").server_resumed);
}

TEST(TlsResumption, ResumedSessionStillNeedsTheCa) {
    // A server of another CA never resumes a session, even when offered one
    // under its address, and the client still refuses its certificate.
    const auto id = test_support::make_tls_identity();
    // Each call makes an identity with a CA of its own, so this server's certificate does not
    // chain to the CA the client trusts.
    const auto stranger = test_support::make_tls_identity();
    auto server = server_config(id);
    auto client = client_config(id);
    ASSERT_TRUE(exchange(server.context(), client.context(), true, "127.0.0.1", "server").fully_succeeded());
    auto other = server_config(stranger);
    const auto x = exchange(other.context(), client.context(), true, "127.0.0.1", "server");
    EXPECT_FALSE(x.fully_succeeded());
    // The server sets this flag only after its handshake has completed, so it is also false when
    // the client broke off earlier. The check above carries the refusal itself.
    EXPECT_FALSE(x.server_resumed);
}

TEST(TicketKeys, RotateEveryPeriodAndOpenTicketsOfThePreviousKeyForOneMore) {
    // With a period of 100 the timeline is: first key from 1000, second from 1100, third from
    // 1200. A key is current for one period and can open tickets for one more, so the first key is
    // usable from 1000 up to but not including 1200.
    std::int64_t now = 1000;
    const std::int64_t period = 100;
    auto made = tls::TicketKeys::create([&now] { return now; }, period);
    ASSERT_TRUE(made.has_value());
    auto& keys = **made;
    const auto first = keys.current();
    ASSERT_TRUE(first.has_value());

    // The clock is now at 1099, the last second in which the first key is current. `renew` is
    // false because a ticket under the current key needs no replacement.
    now += period - 1;  // still the first key's period
    EXPECT_EQ(keys.current()->name, first->name);
    const auto same = keys.find(first->name);
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE(same->renew);
    EXPECT_EQ(same->key.aes_key, first->aes_key);
    EXPECT_EQ(same->key.hmac_key, first->hmac_key);

    // At 1100 the first key becomes the previous one. The find() below still returns its key
    // material, now with `renew` set, so the ticket is honoured and its holder gets one under the
    // new key.
    now += 1;  // rotation due: new tickets get a new key, the old one still opens (and renews) its tickets
    const auto second = keys.current();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->name, first->name);
    EXPECT_NE(second->aes_key, first->aes_key);
    EXPECT_NE(second->hmac_key, first->hmac_key);
    const auto previous = keys.find(first->name);
    ASSERT_TRUE(previous.has_value());
    EXPECT_TRUE(previous->renew);
    EXPECT_EQ(previous->key.aes_key, first->aes_key);
    EXPECT_FALSE(keys.find(second->name)->renew);

    // At 1200 the second key moves into the previous slot and pushes out the first, whose name is
    // no longer found.
    now += period;  // the first key is two rotations old: refused
    const auto third = keys.current();
    EXPECT_NE(third->name, second->name);
    EXPECT_FALSE(keys.find(first->name).has_value());
    EXPECT_TRUE(keys.find(second->name)->renew);

    // Unknown names are refused.
    std::array<unsigned char, 16> unknown{};
    EXPECT_FALSE(keys.find(unknown).has_value());
}

TEST(TicketKeys, LateRotationKeepsThePreviousKeyOnlyUntilItsOwnEnd) {
    // Rotation runs on use; after a silent stretch the retired key does not
    // live longer than it would have with timely rotation.
    std::int64_t now = 0;
    auto made = tls::TicketKeys::create([&now] { return now; }, 100);
    ASSERT_TRUE(made.has_value());
    auto& keys = **made;
    // A copy is taken, since current() returns its result by value and the name is needed after
    // the clock has moved on.
    const auto first = *keys.current();

    // Nothing has touched the keys since 0, so the rotation due at 100 is first noticed by the
    // find() below.
    now = 150;  // due since 100; the first key opens tickets until 200
    EXPECT_TRUE(keys.find(first.name).has_value());
    now = 199;
    EXPECT_TRUE(keys.find(first.name).has_value());
    // Counted from the late rotation at 150, the old key would last until 250. It is refused at
    // 200, which shows that its end follows from when it was made: 0 plus two periods of 100.
    now = 200;
    EXPECT_FALSE(keys.find(first.name).has_value());

    // Found only after a whole silent period and more: refused at once.
    auto later = tls::TicketKeys::create([&now] { return now; }, 100);
    // Made while the clock stands at 200, so this key is current until 300 and opens tickets until
    // 400. The jump of 250 lands on 450, past both limits, with no call in between to rotate it.
    const auto old = *(*later)->current();
    now += 250;
    EXPECT_FALSE((*later)->find(old.name).has_value());
    EXPECT_NE((*later)->current()->name, old.name);
}

TEST(TlsHandshake, ClientWithoutCertificateIsRefused) {
    const auto id = test_support::make_tls_identity();
    auto server = server_config(id);
    // Trusts the CA like a real client but has nothing to present.
    asio::ssl::context bare(asio::ssl::context::tls_client);
    auto ca = tls::parse_certs(id.ca_pem).value();
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a separate
    // variable instead of the buffer's own pointer.
    const unsigned char* p = ca[0].data();
    X509* ca_cert = d2i_X509(nullptr, &p, static_cast<long>(ca[0].size()));
    // The store takes a reference of its own, so the one from d2i_X509 still has to be released on
    // the next line.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(bare.native_handle()), ca_cert);
    X509_free(ca_cert);
    // The client checks the server and trusts its CA, so the connection does not fail on the
    // client's side and the refusal can be put down to the missing client certificate.
    bare.set_verify_mode(asio::ssl::verify_peer);

    auto x = exchange(server.context(), bare);
    ASSERT_TRUE(x.server_handshake.has_value());
    // A true error_code means an error, so this expects the server's handshake to have failed.
    EXPECT_TRUE(*x.server_handshake) << "server accepted a client without a certificate";
    EXPECT_FALSE(x.server_read.has_value());
    // The client's handshake is left unchecked on purpose: in TLS 1.3 it may have finished before
    // the refusal arrived. What has to hold is that the client got no answer.
    EXPECT_FALSE(x.client_read && x.client_read->has_value());
}

TEST(TlsHandshake, CertificatesThatDoNotFitAreRefused) {
    struct Case {
        const char* name;
        TlsIdentity server_side;  // the server's chain, key and client CA
        TlsIdentity client_side;  // the client's CA, chain and key
        // Names the side whose handshake must report the error. The other side's result is not
        // checked, since it can depend on how far that side got before the refusal reached it.
        bool server_refuses;      // else the client refuses the server
    };
    const auto good = test_support::make_tls_identity();
    const auto other_ca = test_support::make_tls_identity();
    // A copy of the good identity with just the client pair replaced. The client still trusts the
    // server's CA, so the server is the one side with a reason to refuse.
    auto foreign_client = good;
    foreign_client.client_pem = other_ca.client_pem;
    foreign_client.client_key = other_ca.client_key;
    auto localhost_server = good;
    {
        test_support::TestCa ca;  // a CA both sides trust, issuing for the dialled name
        // The certificate covers both "localhost" and the dialled 127.0.0.1. A client that
        // compared it with the address it connected to would accept it; the case passes only if
        // the expected name is the fixed server name.
        auto leaf = ca.issue({.common_name = "localhost",
                              .dns_names = {"localhost"},
                              .ip_addresses = {"127.0.0.1"},
                              .server = true,
                              .expired = false});
        auto client = ca.issue_client();
        localhost_server = TlsIdentity{ca.cert_pem(), leaf.cert_pem, leaf.key_pem, client.cert_pem, client.key_pem, "", ""};
    }
    const auto expired_server = test_support::make_tls_identity({.server_expired = true});
    const auto expired_client = test_support::make_tls_identity({.client_expired = true});
    // The common name is right but there is no alternative name at all. OpenSSL falls back to the
    // common name in that situation unless told not to, so this case pins down that the client's
    // settings do not allow it.
    const auto cn_only = [] {
        test_support::TestCa ca;
        auto leaf = ca.issue({.common_name = "license-server", .dns_names = {}, .ip_addresses = {}, .server = true});
        auto client = ca.issue_client();
        return TlsIdentity{ca.cert_pem(), leaf.cert_pem, leaf.key_pem, client.cert_pem, client.key_pem, "", ""};
    }();

    const Case cases[] = {
        {"client certificate from another CA", good, foreign_client, true},
        {"server certificate for another name", localhost_server, localhost_server, false},
        {"server certificate from another CA", other_ca, good, false},
        {"expired server certificate", expired_server, expired_server, false},
        {"expired client certificate", expired_client, expired_client, true},
        {"server name only in the common name", cn_only, cn_only, false},
    };
    for (const auto& c : cases) {
        auto x = exchange(c.server_side, c.client_side);
        EXPECT_FALSE(x.fully_succeeded()) << c.name;
        // Whichever side refuses, the request must not reach the server's application code. This
        // is checked apart from the handshake results because one side may believe the handshake
        // went well.
        EXPECT_FALSE(x.server_read && x.server_read->has_value()) << c.name << ": the request got through";
        if (c.server_refuses) {
            ASSERT_TRUE(x.server_handshake.has_value()) << c.name;
            EXPECT_TRUE(*x.server_handshake) << c.name << ": server accepted";
        } else {
            ASSERT_TRUE(x.client_handshake.has_value()) << c.name;
            EXPECT_TRUE(*x.client_handshake) << c.name << ": client accepted";
        }
    }
}

TEST(TlsHandshake, ClientSettingsCheckTheServerNameEvenOnAnUnpreparedStream) {
    test_support::TestCa ca;
    // The certificate is valid for "localhost", and that is also the name dialled below. The
    // stream is not prepared, so a refusal can come only from the name check held in the client's
    // context.
    auto leaf = ca.issue_server({"localhost"});
    auto client_cert = ca.issue_client();
    // value() throws when building the settings fails, so a setup problem ends the test here and
    // is not mistaken for a refused handshake.
    auto server = ServerTlsConfig::from_pem(leaf.cert_pem, leaf.key_pem, ca.cert_pem()).value();
    auto client = ClientTlsConfig::from_pem(ca.cert_pem(), client_cert.cert_pem, client_cert.key_pem).value();
    auto x = exchange(server.context(), client.context(), /*prepare=*/false, "localhost");
    ASSERT_TRUE(x.client_handshake.has_value());
    EXPECT_TRUE(*x.client_handshake) << "client accepted a certificate for localhost";
}

// ---- PEM parsing ----------------------------------------------------------------

class PemTest : public testing::Test {
protected:
    // Runs once for the whole suite, and the objects are shared by its tests, so a test must not
    // modify them. The CA has to be made before the leaf, because it issues the leaf.
    static void SetUpTestSuite() {
        ca_ = new test_support::TestCa();
        leaf_ = new test_support::CertAndKey(ca_->issue_server());
        rsa_traditional_ = new std::string(test_support::traditional_rsa_key_pem());
    }
    static void TearDownTestSuite() {
        delete ca_;
        delete leaf_;
        delete rsa_traditional_;
    }
    static test_support::TestCa* ca_;
    static test_support::CertAndKey* leaf_;
    static std::string* rsa_traditional_;
};
// Static members that are not inline need a definition outside the class. They stay null until
// SetUpTestSuite has run.
test_support::TestCa* PemTest::ca_ = nullptr;
test_support::CertAndKey* PemTest::leaf_ = nullptr;
std::string* PemTest::rsa_traditional_ = nullptr;

std::string subject_cn(const tls::Der& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Returns a marker instead of failing, so a wrong block shows up in the list comparison as a
    // readable entry.
    if (cert == nullptr) return "<not a certificate>";
    auto cn = common_name(cert);
    X509_free(cert);
    return cn;
}

bool is_pkcs8_key(const tls::Der& der) {
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    PKCS8_PRIV_KEY_INFO_free(info);
    // The parser leaves `p` just behind the structure it read. Requiring that to be the end of the
    // buffer rejects DER that starts with a valid key but carries extra bytes.
    return info != nullptr && p == der.data() + der.size();
}

TEST_F(PemTest, CertificatesAreCollectedInOrderAndOtherBlocksSkipped) {
    const std::string cert = leaf_->cert_pem;
    const std::string key = leaf_->key_pem;
    struct Case {
        const char* name;
        std::string pem;
        std::vector<std::string> common_names;  // empty: expect `error`
        std::string error;
    };
    // Puts a carriage return before each line feed of the two-certificate chain, giving the same
    // text with CRLF line ends.
    std::string crlf;
    for (char c : cert + ca_->cert_pem()) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // One malformed block spoils the whole text, even if its type is not a certificate and a good
    // certificate follows, as the last case shows. Well-formed blocks of other types and text
    // between blocks are skipped. The case without an END line stops its expected text before the
    // line number, which depends on how long the generated certificate is.
    const Case cases[] = {
        {"key block before the certificate", key + cert, {"license-server"}, ""},
        {"chain leaf first", "leading text\n" + cert + "between\n" + ca_->cert_pem(),
         {"license-server", "license-server test CA"}, ""},
        {"CRLF line ends", crlf, {"license-server", "license-server test CA"}, ""},
        {"only a key", key, {}, "no certificates in PEM"},
        {"empty text", "", {}, "no certificates in PEM"},
        {"bad base64", "-----BEGIN CERTIFICATE-----\nMIIB$$$=\n-----END CERTIFICATE-----\n", {},
         "malformed PEM: invalid base64 in CERTIFICATE block at line 1"},
        {"padding in the middle", "-----BEGIN CERTIFICATE-----\nQQ==QUFB\n-----END CERTIFICATE-----\n", {},
         "malformed PEM: invalid base64 in CERTIFICATE block at line 1"},
        {"no END line", cert + "-----BEGIN CERTIFICATE-----\nQUFB\n", {},
         "malformed PEM: CERTIFICATE block at line"},
        {"END of another type", "-----BEGIN CERTIFICATE-----\nQUFB\n-----END PRIVATE KEY-----\n", {},
         "malformed PEM: CERTIFICATE block at line 1 ends with END PRIVATE KEY at line 3"},
        {"malformed block of another type", "-----BEGIN X509 CRL-----\n!!!!\n-----END X509 CRL-----\n" + cert, {},
         "malformed PEM: invalid base64 in X509 CRL block"},
    };
    for (const auto& c : cases) {
        auto certs = tls::parse_certs(c.pem);
        if (c.common_names.empty()) {
            ASSERT_FALSE(certs.has_value()) << c.name;
            EXPECT_TRUE(certs.error().starts_with(c.error)) << c.name << ": " << certs.error();
            continue;
        }
        ASSERT_TRUE(certs.has_value()) << c.name << ": " << certs.error();
        std::vector<std::string> names;
        // Collected in the order returned, since a chain must keep its leaf first; comparing whole
        // lists also catches extra or missing certificates.
        for (const auto& der : *certs) names.push_back(subject_cn(der));
        EXPECT_EQ(names, c.common_names) << c.name;
    }
}

TEST_F(PemTest, OnlyPkcs8KeysAreTaken) {
    const std::string cert = leaf_->cert_pem;
    const std::string key = leaf_->key_pem;
    auto after_cert = tls::parse_private_key(cert + key);
    ASSERT_TRUE(after_cert.has_value()) << after_cert.error();
    EXPECT_TRUE(is_pkcs8_key(*after_cert));

    // The first PKCS#8 key wins; a traditional key before it is skipped.
    auto second = ca_->issue_client();
    // Three keys in one text: a traditional RSA key, the leaf's key and a client's key. The result
    // must equal the leaf's key parsed alone, which rules out both the first block and the last.
    auto first = tls::parse_private_key(*rsa_traditional_ + key + second.key_pem);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, tls::parse_private_key(key).value());

    // These texts are compared in full, not by prefix. A traditional key is a well-formed block
    // under another label, so it is reported as no key found and not as malformed PEM.
    const std::pair<std::string, std::string> failures[] = {
        {*rsa_traditional_, "no private key in PEM"},
        {cert, "no private key in PEM"},
        {"", "no private key in PEM"},
        {kKeyBegin + "not base64!\n" + kKeyEnd,
         "malformed PEM: invalid base64 in PRIVATE KEY block at line 1"},
        {kKeyBegin + "QUFB\n", "malformed PEM: PRIVATE KEY block at line 1 has no END line"},
    };
    for (const auto& [pem, error] : failures) {
        auto r = tls::parse_private_key(pem);
        ASSERT_FALSE(r.has_value()) << pem;
        EXPECT_EQ(r.error(), error);
    }
}

// ---- building settings ------------------------------------------------------------

TEST(TlsSettings, StepsFailInOrderWithTheirTexts) {
    const auto id = test_support::make_tls_identity();
    const auto other = test_support::make_tls_identity();
    // The Base64 is valid, so this passes the PEM step and fails only when the bytes are parsed as
    // a certificate. That sets "invalid certificate" apart from "malformed PEM".
    const std::string junk_cert = "-----BEGIN CERTIFICATE-----\nQUFBQQ==\n-----END CERTIFICATE-----\n";
    const std::string rsa = test_support::traditional_rsa_key_pem();

    struct Case {
        const char* name;
        bool server;
        // The meaning depends on `server`: chain, key and client CA for the server, but CA, chain
        // and key for the client.
        std::string a, b, c;  // from_pem's arguments in order
        std::string error_prefix;
    };
    // Cases with several faults pin down the order of the steps. With no chain, a traditional key
    // and no CA, the text is about certificates; had the key been read first, it would be "no
    // private key in PEM".
    const Case cases[] = {
        {"server chain with only a key", true, id.server_key, id.server_key, id.ca_pem, "tls: no certificates in PEM"},
        {"bad chain reported before bad key", true, "", rsa, "", "tls: no certificates in PEM"},
        {"server key in traditional form", true, id.server_pem, rsa, id.ca_pem, "tls: no private key in PEM"},
        {"no client CA", true, id.server_pem, id.server_key, "", "tls: no certificates in PEM"},
        {"unparsable client CA", true, id.server_pem, id.server_key, junk_cert, "tls: invalid CA certificate: "},
        {"key of another certificate", true, id.server_pem, other.server_key, id.ca_pem,
         "tls: cannot use the private key with the certificate: key values mismatch"},
        {"unparsable server certificate", true, junk_cert, id.server_key, id.ca_pem, "tls: invalid certificate: "},
        {"malformed server key", true, id.server_pem, kKeyBegin + "@@@@\n" + kKeyEnd,
         id.ca_pem, "tls: malformed PEM: invalid base64"},
        {"client: no CA reported first", false, "", "", "", "tls: no certificates in PEM"},
        {"client: chain with only a key", false, id.ca_pem, id.client_key, id.client_key,
         "tls: no certificates in PEM"},
        {"client: traditional key", false, id.ca_pem, id.client_pem, rsa, "tls: no private key in PEM"},
        {"client: unparsable CA", false, junk_cert, id.client_pem, id.client_key, "tls: invalid CA certificate: "},
        {"client: key of another certificate", false, id.ca_pem, id.client_pem, other.client_key,
         "tls: cannot use the private key with the certificate: key values mismatch"},
    };
    for (const auto& c : cases) {
        auto error = c.server ? error_of(ServerTlsConfig::from_pem(c.a, c.b, c.c))
                              : error_of(ClientTlsConfig::from_pem(c.a, c.b, c.c));
        EXPECT_EQ(error.kind(), tls::TlsError::Kind::Tls) << c.name;
        // Compared by prefix because some messages end in detail that the table leaves open, such
        // as the reason after "invalid certificate: ".
        EXPECT_TRUE(error.display().starts_with(c.error_prefix)) << c.name << ": " << error.display();
    }
}

TEST(TlsSettings, ServerNameAndErrorTexts) {
    EXPECT_EQ(ClientTlsConfig::embedded_server_name().value(), "license-server");
    EXPECT_EQ(tls::TlsError::tls("x").display(), "tls: x");
    EXPECT_EQ(tls::TlsError::io("y").display(), "io: y");
    // Quotes inside the message are escaped in the debug form, while display() gives the text as
    // it is. The raw string shows the backslashes literally.
    EXPECT_EQ(tls::TlsError::tls("a \"b\"").debug(), R"(Tls { message: "a \"b\"" })");
}

// ---- the installation's identity files ------------------------------------------------

TEST(TlsEmbedded, ReadsTheIdentityDirectoryAfreshOnEveryBuild) {
    test_support::TempDir dir;
    // embedded() takes no path; it finds the directory through this variable, so the guard has to
    // be in place before the first build.
    test_support::EnvGuard env({{"LICENSE_SERVER_TLS_DIR", dir.path().string()}});
    const auto first = test_support::make_tls_identity();
    test_support::write_tls_identity(dir.path(), first);
    auto server = ServerTlsConfig::embedded();
    ASSERT_TRUE(server.has_value()) << server.error().display();
    auto client = ClientTlsConfig::embedded();
    ASSERT_TRUE(client.has_value()) << client.error().display();
    EXPECT_TRUE(exchange(server->context(), client->context()).fully_succeeded());

    // A new identity in the same place is what the next build uses.
    test_support::write_tls_identity(dir.path(), test_support::make_tls_identity());
    auto new_client = ClientTlsConfig::embedded();
    ASSERT_TRUE(new_client.has_value()) << new_client.error().display();
    // The old server and the new client now hold identities from different CAs. The failure shows
    // that the client read the new files, and that settings already built keep what they were
    // built from.
    EXPECT_FALSE(exchange(server->context(), new_client->context()).fully_succeeded());
    auto new_server = ServerTlsConfig::embedded();
    ASSERT_TRUE(new_server.has_value()) << new_server.error().display();
    EXPECT_TRUE(exchange(new_server->context(), new_client->context()).fully_succeeded());
}

TEST(TlsEmbedded, FallsBackToTheDataDirectory) {
    test_support::TempDir data;
    // A value of blanks counts as not set, so the lookup moves on to the "tls" directory below the
    // data directory.
    test_support::EnvGuard env({{"LICENSE_SERVER_TLS_DIR", "  "}, {"LICENSE_SERVER_DATA_DIR", data.path().string()}});
    test_support::write_tls_identity(data.path() / "tls", test_support::make_tls_identity());
    EXPECT_TRUE(ServerTlsConfig::embedded().has_value());
    EXPECT_TRUE(ClientTlsConfig::embedded().has_value());
}

// Runs the identity script with the arguments (single-quoted; no quotes in
// them), standard output and error into `log`; its exit status.
int run_identity_script(const std::string& args, const std::filesystem::path& log, const std::string& path_prefix = "") {
    // The string goes through a shell, which is why the callers quote the paths in `args`. The log
    // is truncated on each run, so reading it afterwards shows the output of the latest run only.
    std::string command = "bash '" + std::string(LICENSE_SERVER_SOURCE_DIR) + "/scripts/make-tls-identity.sh' " + args +
                          " >'" + log.string() + "' 2>&1";
    // The prefix goes in front of the existing PATH, so a command placed there is found before the
    // real one and the others still resolve as usual.
    if (!path_prefix.empty()) command = "PATH='" + path_prefix + "':\"$PATH\" " + command;
    const int status = std::system(command.c_str());
    // A shell that did not exit normally gives -1. Checks for "not 0" accept that as well, so
    // tests that care about the reason also look at the log or the exact status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file under `dir` whose mode lets the group or others read it.
std::vector<std::string> readable_by_others(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const auto perms = entry.status().permissions();
        // Directories are left out and write permission is not looked at; the tests that need the
        // exact mode of a key compare it themselves.
        if (entry.is_regular_file() && (perms & (fs::perms::group_read | fs::perms::others_read)) != fs::perms::none) {
            out.push_back(fs::relative(entry.path(), dir).string());
        }
    }
    // Directory iteration has no specified order, so the names are sorted to be comparable with
    // the literal lists in the tests.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(TlsEmbedded, IdentityMadeByTheScriptIsAccepted) {
    test_support::TempDir dir;
    const auto tls_dir = dir / "tls";
    const auto ca_dir = dir / "tls-ca";
    // The log has a directory of its own because everything under `dir` is listed further down,
    // and a log there would appear among the readable files.
    const test_support::TempDir logs;
    const auto log = logs / "script.log";
    ASSERT_EQ(run_identity_script("'" + tls_dir.string() + "'", log), 0) << test_support::read_file(log);
    // The CA key goes beside the directory the server reads, and the script says where.
    EXPECT_FALSE(std::filesystem::exists(tls_dir / "ca.key"));
    EXPECT_TRUE(std::filesystem::exists(ca_dir / "ca.key"));
    EXPECT_NE(test_support::read_file(log).find((ca_dir / "ca.key").string()), std::string::npos)
        << test_support::read_file(log);
    EXPECT_EQ(readable_by_others(dir.path()), (std::vector<std::string>{"tls-ca/ca.pem", "tls/admin.pem", "tls/ca.pem",
                                                                         "tls/client.pem", "tls/server.pem"}));
    for (const auto& key : {tls_dir / "server.key", tls_dir / "client.key", tls_dir / "admin.key", ca_dir / "ca.key"}) {
        // Masking with perms::all leaves the nine read, write and execute bits, so this demands
        // exactly mode 0600.
        EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << key;
    }
    test_support::EnvGuard env({{"LICENSE_SERVER_TLS_DIR", tls_dir.string()}});
    auto server = ServerTlsConfig::embedded();
    ASSERT_TRUE(server.has_value()) << server.error().display();
    auto client = ClientTlsConfig::embedded();
    ASSERT_TRUE(client.has_value()) << client.error().display();
    auto x = exchange(server->context(), client->context());
    EXPECT_TRUE(x.fully_succeeded());
    EXPECT_EQ(x.client_cert_cn, "license-client");
    auto admin = ClientTlsConfig::admin();
    ASSERT_TRUE(admin.has_value()) << admin.error().display();
    // The admin pair is checked against the same server settings as the client pair: both chain to
    // the same CA and are told apart by their common names.
    auto a = exchange(server->context(), admin->context());
    EXPECT_TRUE(a.fully_succeeded());
    EXPECT_EQ(a.client_cert_cn, "license-admin");

    // It never replaces an identity that is there already, nor a CA key
    // whose identity directory has gone.
    EXPECT_NE(run_identity_script("'" + tls_dir.string() + "'", log), 0);
    // With the identity gone and the CA key still beside it, the next refusal has to come from the
    // CA key check, which the log text confirms.
    std::filesystem::remove_all(tls_dir);
    EXPECT_NE(run_identity_script("'" + tls_dir.string() + "'", log), 0);
    EXPECT_NE(test_support::read_file(log).find("ca.key exists"), std::string::npos) << test_support::read_file(log);
    // The CA key is never put into the directory the server reads.
    EXPECT_NE(run_identity_script("--ca-dir '" + tls_dir.string() + "/' '" + tls_dir.string() + "'", log), 0);
    // The trailing slash above spells the same directory differently, so comparing the two
    // arguments as plain text would not catch it. The directory was removed earlier, so a ca.key
    // here could only have come from this run.
    EXPECT_FALSE(std::filesystem::exists(tls_dir / "ca.key"));
}

// The key kind of a PEM private key: EVP_PKEY_EC, EVP_PKEY_RSA, or 0.
int key_kind(const std::string& pem) {
    // The memory BIO reads the string's bytes in place without copying them, so `pem` must stay
    // alive and unchanged while the BIO is in use.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    // A text that holds no readable key gives 0, which equals neither of the expected kinds, so
    // the comparison fails without a separate check.
    return key ? EVP_PKEY_get_base_id(key.get()) : 0;
}

TEST(TlsEmbedded, ScriptMakesEcKeysByDefaultAndRsaOnRequest) {
    struct Case {
        const char* options;
        int kind;
    };
    // The options end in a blank because the quoted directory is appended directly. Both spellings
    // are covered, with the value as a separate word and after an equals sign.
    for (const auto& c : {Case{"", EVP_PKEY_EC}, Case{"--key-type ec ", EVP_PKEY_EC}, Case{"--key-type=rsa ", EVP_PKEY_RSA}}) {
        SCOPED_TRACE(c.options);
        test_support::TempDir dir;
        const auto log = dir / "script.log";
        ASSERT_EQ(run_identity_script(std::string(c.options) + "'" + (dir / "tls").string() + "'", log), 0)
            << test_support::read_file(log);
        for (const auto& key : {dir / "tls" / "server.key", dir / "tls" / "client.key", dir / "tls-ca" / "ca.key"}) {
            EXPECT_EQ(key_kind(test_support::read_file(key)), c.kind) << key;
        }
        test_support::EnvGuard env({{"LICENSE_SERVER_TLS_DIR", (dir / "tls").string()}});
        auto server = ServerTlsConfig::embedded();
        ASSERT_TRUE(server.has_value()) << server.error().display();
        auto client = ClientTlsConfig::embedded();
        ASSERT_TRUE(client.has_value()) << client.error().display();
        EXPECT_TRUE(exchange(server->context(), client->context()).fully_succeeded());
    }

    // Another key type is a usage error, and nothing is written.
    test_support::TempDir dir;
    const auto log = dir / "script.log";
    // The exact status separates a usage error from a run that started and then failed, which
    // other tests accept as any non-zero status.
    EXPECT_EQ(run_identity_script("--key-type dsa '" + (dir / "tls").string() + "'", log), 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "tls"));
    EXPECT_EQ(run_identity_script("--help", log), 0);
    EXPECT_NE(test_support::read_file(log).find("--key-type ec|rsa"), std::string::npos) << test_support::read_file(log);
}

TEST(TlsEmbedded, ScriptThatFailsHalfwayLeavesNoKeyReadableByOthers) {
    test_support::TempDir dir;
    // mv fails from its sixth call on: the CA pair, ca.pem, server.pem and
    // server.key are in place, the rest is not. Whatever got done, every key
    // has its final mode and no temporary is left behind.
    const auto shims = dir / "shims";
    std::filesystem::create_directory(shims);
    // Each call reads the counter file next to the shim, or 0 if there is none yet, adds one and
    // stores it. Calls 1 to 5 hand over to /bin/mv and call 6 exits with 1. The absolute path is
    // needed because a plain mv would find this shim again.
    test_support::write_file(shims / "mv", "#!/bin/sh\n"
                                           "n=$(($(cat \"$0.count\" 2>/dev/null || echo 0) + 1))\n"
                                           "echo \"$n\" > \"$0.count\"\n"
                                           "[ \"$n\" -le 5 ] && exec /bin/mv \"$@\"\n"
                                           "exit 1\n");
    // Without the execute bit the PATH search would pass over the shim and use the real mv, and
    // the script would not fail.
    std::filesystem::permissions(shims / "mv", std::filesystem::perms::owner_all);
    // The script writes below a directory of its own, so the shim, its counter and the log do not
    // show up in the listings that follow.
    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    const auto log = dir / "script.log";

    EXPECT_NE(run_identity_script("--ca-dir '" + (out / "ca").string() + "' '" + (out / "tls").string() + "'", log,
                                  shims.string()),
              0);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
        if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), out).string());
    }
    std::sort(files.begin(), files.end());
    // Five files for five successful moves. An exact list also proves that no temporary file was
    // left in either directory.
    EXPECT_EQ(files, (std::vector<std::string>{"ca/ca.key", "ca/ca.pem", "tls/ca.pem", "tls/server.key", "tls/server.pem"}))
        << test_support::read_file(log);
    EXPECT_EQ(readable_by_others(out), (std::vector<std::string>{"ca/ca.pem", "tls/ca.pem", "tls/server.pem"}));
}

TEST(TlsEmbedded, MissingFileIsNamedWithHowToCreateAnIdentity) {
    enum class Side { Server, Client, Admin };
    struct Case {
        const char* missing;
        Side side;
    };
    // ca.pem is listed for the server and for the client because both builders read it.
    for (const auto& c : {Case{"server.key", Side::Server}, Case{"ca.pem", Side::Server}, Case{"server.pem", Side::Server},
                          Case{"client.pem", Side::Client}, Case{"client.key", Side::Client}, Case{"ca.pem", Side::Client},
                          Case{"admin.pem", Side::Admin}, Case{"admin.key", Side::Admin}}) {
        test_support::TempDir dir;
        test_support::EnvGuard env({{"LICENSE_SERVER_TLS_DIR", dir.path().string()}});
        test_support::write_tls_identity(dir.path(), test_support::make_tls_identity());
        // The identity is complete before one file is taken away, so that file is the only thing
        // the error can be about.
        std::filesystem::remove(dir / c.missing);
        auto error = c.side == Side::Server   ? error_of(ServerTlsConfig::embedded())
                     : c.side == Side::Client ? error_of(ClientTlsConfig::embedded())
                                              : error_of(ClientTlsConfig::admin());
        const std::string text = error.display();
        EXPECT_TRUE(text.starts_with("tls: cannot read TLS identity file " + (dir / c.missing).string() +
                                     ": No such file or directory (os error 2)"))
            << text;
        // The admin pair alone can be added to an identity that is there.
        const std::string script = c.side == Side::Admin ? "scripts/make-tls-identity.sh --admin-only "
                                                         : "scripts/make-tls-identity.sh ";
        // The constants end in a blank and the path follows at once, so the text must suggest
        // exactly this form: a server or client error that proposed --admin-only would not match.
        EXPECT_NE(text.find(script + dir.path().string()), std::string::npos) << text;
    }
}

TEST(TlsEmbedded, AdminOnlyAddsAnAdminPairToTheExistingIdentity) {
    test_support::TempDir dir;
    const auto tls_dir = dir / "tls";
    const auto log = dir / "script.log";
    ASSERT_EQ(run_identity_script("'" + tls_dir.string() + "'", log), 0) << test_support::read_file(log);
    const auto client_pem = test_support::read_file(tls_dir / "client.pem");
    const auto old_admin = test_support::read_file(tls_dir / "admin.pem");

    // An admin pair that is there is kept unless --force is given.
    EXPECT_NE(run_identity_script("--admin-only '" + tls_dir.string() + "'", log), 0);
    EXPECT_EQ(test_support::read_file(tls_dir / "admin.pem"), old_admin);
    // With both halves of the pair gone there is nothing to overwrite, so the run below must
    // succeed without --force.
    std::filesystem::remove(tls_dir / "admin.pem");
    std::filesystem::remove(tls_dir / "admin.key");
    ASSERT_EQ(run_identity_script("--admin-only '" + tls_dir.string() + "'", log), 0) << test_support::read_file(log);
    ASSERT_EQ(run_identity_script("--admin-only --force '" + tls_dir.string() + "'", log), 0)
        << test_support::read_file(log);
    // old_admin was read before the changes, so this shows that the certificate in place is a new
    // one.
    EXPECT_NE(test_support::read_file(tls_dir / "admin.pem"), old_admin);
    // Nothing else changes, and the new pair is the CA's.
    EXPECT_EQ(test_support::read_file(tls_dir / "client.pem"), client_pem);
    EXPECT_EQ(readable_by_others(tls_dir), (std::vector<std::string>{"admin.pem", "ca.pem", "client.pem", "server.pem"}));
    test_support::EnvGuard env({{"LICENSE_SERVER_TLS_DIR", tls_dir.string()}});
    auto server = ServerTlsConfig::embedded();
    ASSERT_TRUE(server.has_value()) << server.error().display();
    auto admin = ClientTlsConfig::admin();
    ASSERT_TRUE(admin.has_value()) << admin.error().display();
    auto x = exchange(server->context(), admin->context());
    EXPECT_TRUE(x.fully_succeeded());
    EXPECT_EQ(x.client_cert_cn, "license-admin");

    // Without the CA key there is nothing to sign with; another CA's directory is refused.
    const auto other = dir / "other";
    // Creates a second identity with its CA key in "other-ca". That directory does hold a key, so
    // the refusal below is about the key belonging to a different CA, not about it being absent.
    ASSERT_EQ(run_identity_script("'" + other.string() + "'", log), 0) << test_support::read_file(log);
    EXPECT_NE(run_identity_script("--admin-only --force --ca-dir '" + (dir / "other-ca").string() + "' '" +
                                      tls_dir.string() + "'",
                                  log),
              0);
    EXPECT_NE(test_support::read_file(log).find("is not the CA of"), std::string::npos) << test_support::read_file(log);
    std::filesystem::remove_all(dir / "tls-ca");
    EXPECT_NE(run_identity_script("--admin-only --force '" + tls_dir.string() + "'", log), 0);
    EXPECT_NE(test_support::read_file(log).find("ca.key is missing"), std::string::npos) << test_support::read_file(log);
}

// A certificate whose subject holds the given entries, each (field, bytes);
// unsigned, as only its subject is read.
struct SubjectEntry {
    const char* field;
    // A std::string and not a C string, so that a value can contain NUL bytes.
    std::string value;
};

std::unique_ptr<X509, void (*)(X509*)> certificate_with_subject(const std::vector<SubjectEntry>& entries) {
    std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
    // Points into the certificate, which keeps ownership; entries added through it change the
    // certificate directly and it must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& e : entries) {
        // The length is passed explicitly, so bytes after a NUL are kept. Position -1 appends the
        // entry and 0 puts it in a set of its own, so entries keep the order of the list and a
        // repeated CN becomes two separate entries.
        if (X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(e.value.data()),
                                       static_cast<int>(e.value.size()), -1, 0) != 1) {
            throw std::runtime_error(std::string("cannot add subject entry ") + e.field);
        }
    }
    return cert;
}

TEST(TlsPeerIdentity, OnlyOneExactLicenseAdminCommonNameIsAdmin) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::vector<SubjectEntry> entries;
        std::string subject;
        bool admin;
    };
    // The `s` suffix keeps the NUL in the value: "license-admin\0x"s has 15 characters, while a
    // plain literal would become a string of 13 and equal the admin name. Such a name, like a
    // subject with two common names or none, is expected to give an empty subject. One ordinary
    // name is reported as it stands, and only an exact match sets `admin`.
    const Case cases[] = {
        {"exact", {{"CN", "license-admin"}}, "license-admin", true},
        {"with other fields", {{"O", "Zantu"}, {"CN", "license-admin"}, {"OU", "ops"}}, "license-admin", true},
        {"client", {{"CN", "license-client"}}, "license-client", false},
        {"other case", {{"CN", "License-Admin"}}, "License-Admin", false},
        {"trailing blank", {{"CN", "license-admin "}}, "license-admin ", false},
        {"longer", {{"CN", "license-administrator"}}, "license-administrator", false},
        {"prefix", {{"CN", "license-admi"}}, "license-admi", false},
        {"non-ascii", {{"CN", "licence-admin-Ü"}}, "licence-admin-Ü", false},
        {"embedded nul", {{"CN", "license-admin\0x"s}}, "", false},
        {"nul at the end", {{"CN", "license-admin\0"s}}, "", false},
        {"two admin names", {{"CN", "license-admin"}, {"CN", "license-admin"}}, "", false},
        {"client then admin", {{"CN", "license-client"}, {"CN", "license-admin"}}, "", false},
        {"admin then client", {{"CN", "license-admin"}, {"CN", "license-client"}}, "", false},
        {"admin as organisation", {{"O", "license-admin"}}, "", false},
        {"empty subject", {}, "", false},
    };
    for (const auto& c : cases) {
        auto cert = certificate_with_subject(c.entries);
        const auto identity = tls::certificate_identity(cert.get());
        EXPECT_EQ(identity.subject, c.subject) << c.name;
        EXPECT_EQ(identity.admin, c.admin) << c.name;
    }
    // No certificate yields the default identity, so a caller can pass on a null peer certificate
    // without a check of its own.
    EXPECT_EQ(tls::certificate_identity(nullptr), tls::PeerIdentity{});
}

}  // namespace
