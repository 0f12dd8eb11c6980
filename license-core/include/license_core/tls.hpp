// TLS settings of the seat server and its clients, built from PEM text. Both
// sides trust one private CA and both present certificates: the server refuses
// clients without a certificate from that CA, and clients accept only a server
// certificate from the CA that is valid for the name "license-server", whatever
// address they dialled. TLS 1.3 with OpenSSL's default algorithms, and TLS 1.2
// with forward-secret key exchange and AEAD ciphers only (TLS12_CIPHERS); no
// renegotiation.
//
// Sessions resume with stateless tickets (TLS 1.3 and 1.2): the server keeps
// nothing per client (ticket_keys.hpp), a resumed connection carries the
// client certificate verified at its full handshake, and clients keep the
// newest session of each server in their settings object.
//
// A settings object is immutable once built (apart from the client's session
// cache, which has its own lock) and shares its OpenSSL context, so copies are
// cheap and may be used from any number of threads at once. Nothing is cached
// between builds: embedded() reads the identity files on every call, and each
// build starts with new ticket keys (a server reload carries them over with
// share_ticket_keys) or an empty session cache.
#pragma once

#include <asio/ssl/context.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace license_core::tls {

// The DNS name every client expects in the server certificate and sends as
// the server name indication.
inline constexpr std::string_view SERVER_NAME = "license-server";

// The TLS 1.2 cipher suites of both sides (OpenSSL names): ECDHE key exchange
// with AES-GCM or ChaCha20-Poly1305. TLS 1.3 suites are all of that kind.
inline constexpr std::string_view TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The identity files, in the directory config::tls_identity_dir().
inline constexpr std::string_view CA_FILE = "ca.pem";
inline constexpr std::string_view SERVER_CERT_FILE = "server.pem";
inline constexpr std::string_view SERVER_KEY_FILE = "server.key";
inline constexpr std::string_view CLIENT_CERT_FILE = "client.pem";
inline constexpr std::string_view CLIENT_KEY_FILE = "client.key";
// The administrator's pair, beside the client's: a client certificate from the
// same CA whose subject common name is ADMIN_SUBJECT.
inline constexpr std::string_view ADMIN_CERT_FILE = "admin.pem";
inline constexpr std::string_view ADMIN_KEY_FILE = "admin.key";
inline constexpr std::string_view ADMIN_SUBJECT = "license-admin";

class TlsError {
public:
    enum class Kind { Io, Tls };

    static TlsError io(std::string text) { return TlsError(Kind::Io, std::move(text)); }
    static TlsError tls(std::string text) { return TlsError(Kind::Tls, std::move(text)); }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& message() const { return message_; }
    // "io: <text>" or "tls: <text>".
    [[nodiscard]] std::string display() const;
    // "Tls { message: \"...\" }".
    [[nodiscard]] std::string debug() const;

    bool operator==(const TlsError&) const = default;

private:
    TlsError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// Installs OpenSSL's default provider process-wide; safe to call again. Runs
// once at process start, before any settings are built.
void install_crypto_provider();

using Der = std::vector<std::uint8_t>;

// The DER bytes of every CERTIFICATE block, in order; other blocks are
// skipped. A malformed block (bad base64, no END line) fails with the PEM
// reader's text; no certificate at all fails with "no certificates in PEM".
std::expected<std::vector<Der>, std::string> parse_certs(std::string_view pem);
// The first PRIVATE KEY (PKCS#8) block; keys in other formats are skipped.
// Malformed blocks before it fail; none at all is "no private key in PEM".
std::expected<Der, std::string> parse_private_key(std::string_view pem);

struct ServerTlsOptions {
    // Issue session tickets and resume the sessions they carry (for
    // TICKET_LIFETIME_SECS after the full handshake); off: every connection
    // makes a full handshake.
    bool resumption = true;
    // Monotonic seconds for ticket key rotation and session age; empty: the
    // steady clock. Tests move it by hand.
    std::function<std::int64_t()> clock;
};

class ServerTlsConfig {
public:
    // Steps, each failing with a "tls: " error: the server chain, its key, the
    // CA certificates, the trust store, the client-certificate verifier, the
    // context with chain and key.
    static std::expected<ServerTlsConfig, TlsError> from_pem(std::string_view cert_chain, std::string_view private_key,
                                                             std::string_view client_ca, ServerTlsOptions options = {});
    // from_pem over server.pem, server.key and ca.pem of the identity directory.
    static std::expected<ServerTlsConfig, TlsError> embedded(ServerTlsOptions options = {});
    // from_pem over server.pem, server.key and ca.pem of `dir`.
    static std::expected<ServerTlsConfig, TlsError> from_dir(const std::filesystem::path& dir,
                                                             ServerTlsOptions options = {});

    // The shared context for asio::ssl::stream. It must not be changed.
    [[nodiscard]] asio::ssl::context& context() const { return *context_; }

    // Makes these settings issue and open tickets with the ticket keys of
    // `previous` (built before a reload), so that sessions resumed under the
    // old settings go on resuming. False, and nothing changed, when either
    // has resumption off. Only before these settings are first used.
    bool share_ticket_keys(const ServerTlsConfig& previous);

    // SHA-256 of the server's certificate chain and of the CA certificates:
    // equal values mean the same certificates.
    [[nodiscard]] const std::string& chain_fingerprint() const { return chain_fingerprint_; }
    [[nodiscard]] const std::string& ca_fingerprint() const { return ca_fingerprint_; }
    // The server certificate's expiry, "2027-12-16T17:04:05Z".
    [[nodiscard]] std::string not_after() const;

private:
    ServerTlsConfig(std::shared_ptr<asio::ssl::context> context, std::string chain_fingerprint,
                    std::string ca_fingerprint)
        : context_(std::move(context)),
          chain_fingerprint_(std::move(chain_fingerprint)),
          ca_fingerprint_(std::move(ca_fingerprint)) {}
    std::shared_ptr<asio::ssl::context> context_;
    std::string chain_fingerprint_;
    std::string ca_fingerprint_;
};

class ClientTlsConfig {
public:
    // Steps, each failing with a "tls: " error: the CA certificates, the
    // client chain, its key, the trust store, the context.
    static std::expected<ClientTlsConfig, TlsError> from_pem(std::string_view ca, std::string_view client_cert_chain,
                                                             std::string_view client_key);
    // from_pem over ca.pem, client.pem and client.key of the identity directory.
    static std::expected<ClientTlsConfig, TlsError> embedded();
    // from_pem over ca.pem, admin.pem and admin.key of the identity directory:
    // the settings of the administration commands.
    static std::expected<ClientTlsConfig, TlsError> admin();
    // SERVER_NAME, checked to be a valid DNS name (it always is).
    static std::expected<std::string, TlsError> embedded_server_name();

    // The shared context for asio::ssl::stream. It must not be changed.
    [[nodiscard]] asio::ssl::context& context() const { return *context_; }

private:
    explicit ClientTlsConfig(std::shared_ptr<asio::ssl::context> context) : context_(std::move(context)) {}
    std::shared_ptr<asio::ssl::context> context_;
};

// ---- the peer's certificate ------------------------------------------------

// The subject common name of a certificate, as UTF-8: nothing when the
// subject has no CN entry or more than one, or when the entry does not convert
// to valid UTF-8 without NUL characters. A name is never pieced together from
// several entries, so a certificate cannot pass for another by adding one.
std::optional<std::string> subject_common_name(const X509* cert);

// Who is on the other end of a server-side connection after its handshake.
struct PeerIdentity {
    // subject_common_name of the verified client certificate; empty when it has none.
    std::string subject;
    // A verified certificate whose subject CN is exactly ADMIN_SUBJECT.
    bool admin = false;

    bool operator==(const PeerIdentity&) const = default;
};

// The identity a certificate stands for (no verification here).
PeerIdentity certificate_identity(const X509* cert);

// The identity of a connection whose handshake has completed. The certificate
// is taken from the TLS session, so a resumed session names the same client
// as the full handshake that created it. No certificate, or a failed
// verification, gives an empty subject and no admin rights.
PeerIdentity peer_identity(const SSL* ssl);

// Sets the server name indication and the name to verify on one client
// connection (OpenSSL handle), before its handshake. With a `resume_key` (the
// server's "host:port") on a connection of ClientTlsConfig::context(), the
// session last received from that server is offered for resumption, and the
// newest session the server issues on this connection replaces it.
std::expected<void, TlsError> prepare_client_ssl(SSL* ssl, std::string_view server_name,
                                                 std::string_view resume_key = {});

// Drops the session kept for the connection's resume key, so that a session
// that took part in a failed handshake is not offered again.
void forget_client_session(SSL* ssl);

// Prepares a client stream built on ClientTlsConfig::context() for its
// handshake: SNI "license-server" and verification against that name, and
// resumption as prepare_client_ssl describes.
template <typename NextLayer>
std::expected<void, TlsError> prepare_client_stream(asio::ssl::stream<NextLayer>& stream,
                                                    std::string_view resume_key = {}) {
    auto name = ClientTlsConfig::embedded_server_name();
    if (!name) return std::unexpected(std::move(name.error()));
    return prepare_client_ssl(stream.native_handle(), *name, resume_key);
}

// Ends a TLS session from this side: sends the close notification and shuts
// the write side of the socket down, without waiting for the peer's own
// notification (a peer may never send one). Errors are ignored: nothing more
// is exchanged on the stream.
template <typename Socket>
asio::awaitable<void> close_notify(asio::ssl::stream<Socket>& stream) {
    ::SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
    co_await stream.async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
    std::error_code ignored;
    stream.lowest_layer().shutdown(Socket::shutdown_send, ignored);
}

}  // namespace license_core::tls
