// The `server` command with a settings file and SIGHUP reloads, through the
// built executable: a bad server.toml stops the start, options win over the
// file, a reload serves a rotated certificate to new connections while
// sessions from before go on (resuming, too), and a failed reload keeps the
// running identity. Each test has a data directory and a CA of its own, and
// the server listens on a free loopback port named in server.toml.
#include "client.hpp"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "license_core/tls.hpp"
#include "process.hpp"
#include "seat_harness.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>

#include <csignal>
#include <functional>

namespace {

namespace fs = std::filesystem;
namespace client = license_server::client;
namespace protocol = license_core::protocol;
namespace tls = license_core::tls;
using asio::ip::tcp;
using test_support::ChildProcess;
using test_support::run_sync;

// Binding to port 0 makes the system pick an unused port. The probe is closed when the function
// returns, which frees the port for the server to bind.
std::uint16_t free_loopback_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// The first certificate of the PEM text in DER form, the form in which connect() reports what the
// server sent, so the two can be compared byte for byte.
tls::Der der_of(const std::string& cert_pem) { return tls::parse_certs(cert_pem).value().front(); }

// Prepares a data directory for the real executable and talks to it only as an outsider would:
// through files, signals, its output and network connections.
class ServerSettingsCommand : public ::testing::Test {
protected:
    // The initialisers use ca, so ca has to stay declared before the two certificate members. All
    // files except server.toml are written here, before any server process starts.
    ServerSettingsCommand() : first(ca.issue_server()), client_pair(ca.issue_client()), port(free_loopback_port()) {
        write_identity(first);
        auto store = license_core::store::LicenseStore::open(data / "licenses", data / "license.lic");
        license_core::license::LicenseDocument doc;
        // Five seats of product "A". Tests that check out without returning must stay within that
        // number.
        doc.payload = {1, "lic-1", "A", "cust-a", 5, {}, "issuer"};
        doc.signature = "sig";
        EXPECT_TRUE(store && store->add_document(doc));
    }

    // Writes the whole identity with the same CA and client pair; only the server's pair changes.
    // Called with another pair it is a rotation, and called with the first one it repairs files
    // that a test has damaged.
    void write_identity(const test_support::CertAndKey& server) {
        test_support::TlsIdentity identity;
        identity.ca_pem = ca.cert_pem();
        identity.server_pem = server.cert_pem;
        identity.server_key = server.key_pem;
        identity.client_pem = client_pair.cert_pem;
        identity.client_key = client_pair.key_pem;
        test_support::write_tls_identity(data / "tls", identity);
    }

    // server.toml listening on this test's port, then `more`.
    void write_settings(const std::string& more = {}) {
        test_support::write_file(settings_path(), fmt::format("bind = \"{}\"\n{}", addr(), more));
    }
    fs::path settings_path() const { return data / "server.toml"; }
    std::string addr() const { return fmt::format("127.0.0.1:{}", port); }

    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"LICENSE_SERVER_DATA_DIR", data.path().string()},
                {"LICENSE_SERVER_TLS_DIR", std::nullopt},
                {"NO_COLOR", "1"},
                {"SPDLOG_LEVEL", std::nullopt}};
    }

    // Starts the server and returns once it has logged that it listens, so a caller can connect
    // straight away. If that line never comes, the failure is recorded with the output and the
    // result is null, which callers must check before use.
    std::unique_ptr<ChildProcess> start_listening(std::vector<std::string> options = {}) {
        options.insert(options.begin(), "server");
        auto server = std::make_unique<ChildProcess>(options, environment());
        if (!server->wait_for_line("seat server listening")) {
            const auto r = server->wait(std::chrono::seconds(5));
            ADD_FAILURE() << "server did not listen; status " << r.status << "\n" << r.out << r.err;
            return nullptr;
        }
        return server;
    }

    // A client whose settings keep the sessions it is given (resumption).
    tls::ClientTlsConfig client_tls() const {
        return tls::ClientTlsConfig::from_pem(ca.cert_pem(), client_pair.cert_pem, client_pair.key_pem).value();
    }

    // The certificate a full handshake is served now, and whether the
    // connection resumed a session of `settings`.
    struct Served {
        tls::Der certificate;
        bool resumed = false;
    };
    // Makes one TLS connection outside the project's own exchange code, to see the certificate and
    // the resumption flag. A refused connection or failed handshake throws.
    Served connect(const tls::ClientTlsConfig& settings) const {
        asio::io_context io;
        asio::ssl::stream<tcp::socket> stream(io, settings.context());
        stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        EXPECT_TRUE(tls::prepare_client_stream(stream, addr()));
        stream.handshake(asio::ssl::stream_base::client);
        Served served;
        served.resumed = SSL_session_reused(stream.native_handle()) == 1;
        // The call hands over a reference of its own, so the certificate has to be freed below.
        X509* cert = SSL_get1_peer_certificate(stream.native_handle());
        // A null pointer tells i2d_X509 to allocate the buffer itself; it is released with
        // OPENSSL_free after the copy.
        unsigned char* der = nullptr;
        const int len = i2d_X509(cert, &der);
        // Without a positive length the certificate stays empty, and the caller's comparison then
        // fails.
        if (len > 0) served.certificate.assign(der, der + len);
        OPENSSL_free(der);
        X509_free(cert);
        return served;
    }

    test_support::TempDir data;
    test_support::TestCa ca;
    test_support::CertAndKey first;
    test_support::CertAndKey client_pair;
    std::uint16_t port;
};

TEST_F(ServerSettingsCommand, ABadSettingsFileStopsTheStartNamingTheKeyAndLine) {
    struct Case {
        std::string text;
        std::string error;  // after "<path>:"
    };
    const std::vector<Case> cases = {
        {"bind = \"0.0.0.0:9847\"\nseats = 3\n", "2: seats: unknown key (known keys: "},
        {"\nper_peer_connections = \"4\"\n", "2: per_peer_connections: expected a whole number \u2265 0\n"},
        {"resumption = true\nper_peer_connections = -1\n", "2: per_peer_connections: expected a whole number \u2265 0\n"},
        {"bind = \"localhost:9847\"\n", "1: bind: invalid bind address \"localhost:9847\": "},
        {"bind = \"0.0.0.0:9847\n", "1: "},  // TOML syntax
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test_support::write_file(settings_path(), c.text);
        // An option for the same setting does not excuse a bad value in the file.
        ChildProcess server({"server", "--bind", addr()}, environment());
        const auto r = server.wait();
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 tests for a prefix: the message must start with the path, with
        // nothing printed before it.
        EXPECT_EQ(r.err.rfind(settings_path().string() + ":" + c.error, 0), 0u) << r.err;
        // Exactly one newline means that the error is a single line, with no second message after
        // it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ServerSettingsCommand, OptionsOverrideTheFileAndTheSourceIsLogged) {
    // Each value differs from the option that overrides it below: 1 against 3, true against false,
    // 64 against 32. The logged line therefore shows which source won.
    write_settings("per_peer_connections = 1\nresumption = true\nrequest_memory_mib = 64\n");
    for (const bool with_options : {false, true}) {
        SCOPED_TRACE(with_options ? "with options" : "file only");
        auto server = start_listening(with_options ? std::vector<std::string>{"--per-peer-connections", "3",
                                                                              "--no-resumption",
                                                                              "--request-memory-mib", "32"}
                                                   : std::vector<std::string>{});
        ASSERT_TRUE(server);
        server->send_signal(SIGTERM);
        // Waiting for the exit also frees the port, which the second round binds again.
        const auto r = server->wait();
        EXPECT_EQ(r.status, 0) << r.err;
        // The file's path and bind address appear in both rounds, since options replace single
        // settings and not the file as a whole.
        const auto expected = fmt::format(
            "INFO license_server::seat: server settings settings={} bind={} per_peer_connections={} resumption={} "
            "request_memory_mib={} sessions=memory\n",
            settings_path().string(), addr(), with_options ? 3 : 1, with_options ? "false" : "true",
            with_options ? 32 : 64);
        EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("seat server listening addr=" + addr()), std::string::npos) << r.out;
    }
}

TEST_F(ServerSettingsCommand, AReloadServesTheRotatedCertificateAndKeepsSessions) {
    write_settings();
    auto server = start_listening();
    ASSERT_TRUE(server);
    const auto settings = client_tls();  // keeps the session of its last exchange
    const auto held = run_sync(client::checkout(addr(), "A", settings));
    ASSERT_TRUE(held) << held.error().render();
    // Confirms with a full handshake that the first certificate is served before the reload, so
    // the later change can only come from the reload.
    EXPECT_EQ(connect(client_tls()).certificate, der_of(first.cert_pem));

    const auto second = ca.issue_server();
    write_identity(second);
    // One setting that a reload applies and two that need a restart. The two log lines below must
    // sort them accordingly.
    write_settings("per_peer_connections = 3\nmetrics = \"127.0.0.1:9100\"\nrequest_memory_mib = 32\n");
    server->send_signal(SIGHUP);
    const auto reloaded = server->wait_for_line("configuration reloaded");
    ASSERT_TRUE(reloaded);
    // Matches only the beginning of the year in the expiry date, since the certificate's exact end
    // is not fixed here.
    EXPECT_NE(reloaded->find(" changed=tls,per_peer_connections not_after=20"), std::string::npos) << *reloaded;
    const auto restart = server->wait_for_line("take effect after a restart");
    ASSERT_TRUE(restart);
    EXPECT_NE(restart->find("settings=metrics,request_memory_mib"), std::string::npos) << *restart;

    // New settings are used on purpose: the check needs a full handshake, in which the server
    // presents its current certificate.
    EXPECT_EQ(connect(client_tls()).certificate, der_of(second.cert_pem));
    // The TLS session from before the reload resumes, and the seat session
    // checked out before it heartbeats.
    EXPECT_TRUE(connect(settings).resumed);
    protocol::ClientMessage beat = protocol::HeartbeatRequest{held->session_token, "A"};
    const auto reply = run_sync(client::send_message(addr(), beat, settings));
    ASSERT_TRUE(reply) << reply.error().render();
    EXPECT_TRUE(std::holds_alternative<protocol::HeartbeatResponse>(*reply)) << protocol::debug(*reply);

    // The new per-peer share holds for connections accepted from now on
    // (the ones above may still count while the server sees them close).
    asio::io_context io;
    // Keeps the sockets open, since closed ones would stop counting towards the limit.
    std::vector<tcp::socket> waiting;
    // Plain TCP connections without a handshake are enough. Six against a limit of 3 go over it
    // even if none of the earlier connections is still counted.
    for (int i = 0; i < 6; ++i) {
        waiting.emplace_back(io).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    const auto refused = server->wait_for_line("connection limit per peer reached");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(" limit=3"), std::string::npos) << *refused;
    waiting.clear();

    server->send_signal(SIGTERM);
    const auto r = server->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    // The seat checked out before the reload was never returned, so exactly one is released at
    // shutdown; the reload neither dropped nor duplicated it.
    EXPECT_NE(r.out.find("released seat sessions released=1"), std::string::npos) << r.out;
}

TEST_F(ServerSettingsCommand, AReloadWithAnotherCaStartsNewTicketKeys) {
    write_settings();
    auto server = start_listening();
    ASSERT_TRUE(server);
    const auto settings = client_tls();
    // A successful exchange under the old CA comes first, so that the server has been in use with
    // its original identity before it is replaced.
    ASSERT_TRUE(run_sync(client::check_product(addr(), "A", settings)));

    // Tickets hold client certificates verified against the old CA.
    const auto replacement = test_support::make_tls_identity();
    test_support::write_tls_identity(data / "tls", replacement);
    server->send_signal(SIGHUP);
    const auto reloaded = server->wait_for_line("configuration reloaded");
    ASSERT_TRUE(reloaded);
    // The space after "tls" makes sure that nothing else is listed as changed.
    EXPECT_NE(reloaded->find(" changed=tls "), std::string::npos) << *reloaded;
    EXPECT_NE(reloaded->find(" ticket_keys=new"), std::string::npos) << *reloaded;
    const auto fresh =
        tls::ClientTlsConfig::from_pem(replacement.ca_pem, replacement.client_pem, replacement.client_key).value();
    EXPECT_EQ(connect(fresh).certificate, der_of(replacement.server_pem));
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait().status, 0);
}

TEST_F(ServerSettingsCommand, AFailedReloadKeepsTheRunningIdentityAndSettings) {
    write_settings();
    auto server = start_listening();
    ASSERT_TRUE(server);
    // Issued by the same CA but with another key, so the key below is well-formed and fails only
    // because it does not belong to the certificate.
    const auto other = ca.issue_server();
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string error;  // in the ERROR line
    };
    // The functions refer to locals of this test and run later, one per round, so building the
    // table damages nothing yet.
    const std::vector<Case> cases = {
        // A PEM header with no body (the literal is split so the tree holds no key header).
        {"corrupt key",
         [&] { test_support::write_file(data / "tls" / "server.key", std::string("-----BEGIN ") + "PRIVATE KEY-----\n"); },
         "error=\"tls: "},
        {"key of another certificate", [&] { test_support::write_file(data / "tls" / "server.key", other.key_pem); },
         "error=\"tls: "},
        {"missing certificate", [&] { fs::remove(data / "tls" / "server.pem"); },
         "error=\"tls: cannot read TLS identity file " + (data / "tls" / "server.pem").string()},
        {"bad settings file", [&] { write_settings("per_peer_connections = -5\n"); },
         fmt::format("error=\"{}:2: per_peer_connections: expected a whole number", settings_path().string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the damage of the round before, so each reload fails for its own reason alone.
        // Without this, the corrupt key would still be there in the later cases.
        write_identity(first);
        write_settings();
        c.damage();
        server->send_signal(SIGHUP);
        const auto failed = server->wait_for_line("configuration reload failed");
        ASSERT_TRUE(failed);
        // Both searches must stop at the first space of the line, so the level and message come
        // directly after the leading timestamp. If the text is absent, find returns npos and the
        // comparison fails.
        EXPECT_EQ(failed->find(" ERROR license_server::seat: configuration reload failed; keeping the running "
                               "configuration error="),
                  failed->find(' '))
            << *failed;
        EXPECT_NE(failed->find(c.error), std::string::npos) << *failed;

        EXPECT_EQ(connect(client_tls()).certificate, der_of(first.cert_pem));
        // Each round takes one seat and keeps it; four rounds fit within the five seats of the
        // licence.
        const auto held = run_sync(client::checkout(addr(), "A", client_tls()));
        EXPECT_TRUE(held) << held.error().render();
    }
    server->send_signal(SIGTERM);
    const auto r = server->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    // Covers the whole run: restoring the files between rounds sends no signal, so no reload may
    // be reported as successful.
    EXPECT_EQ(r.out.find("configuration reloaded"), std::string::npos) << r.out;
}

}  // namespace
