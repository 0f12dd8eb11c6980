// An in-process seat server for tests: a temporary data directory with a
// fresh TLS identity in "tls", a licence store on its "licenses", its
// "oauth.json" and a session store, and the server running on 127.0.0.1 on an
// ephemeral port with two I/O threads. The process's environment is left
// alone. Destruction stops it in order.
#pragma once

#include "client.hpp"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "license_core/tls.hpp"
#include "seat/server.hpp"
#include "seat/session.hpp"
#include "run_sync.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct SeatServerOptions {
    license_server::seat::Limits limits;
    license_server::seat::session::Clock clock;  // both timelines; empty: the real clocks
    license_server::seat::session::TokenSource tokens;  // empty: random tokens
    IdentityOptions identity;                     // ECDSA P-256 unless asked otherwise
    license_core::tls::ServerTlsOptions tls{};
    // A metrics port on 127.0.0.1, port 0, with these limits; none when empty.
    std::optional<license_server::seat::MetricsLimits> metrics{};
    // The memory session store; empty: one made with `clock` and `tokens`.
    std::shared_ptr<license_server::seat::session::SessionStore> sessions{};
    // Where the sessions live; empty: the memory store above.
    std::shared_ptr<license_server::seat::session::SessionBackend> backend{};
    // Where seat events are recorded; none: not recorded.
    std::shared_ptr<license_server::seat::usage_journal::Journal> journal{};
    // The checkout wait line; empty: the server's own.
    std::shared_ptr<license_server::seat::WaitQueue> queue{};
    // The seat policy the server enforces and its status shows; none when empty.
    std::shared_ptr<license_server::seat::policy::PolicySource> policy{};
};

class SeatServer {
public:
    explicit SeatServer(SeatServerOptions options = {});
    // With `handler` in place of the server's own (which answers from the stores).
    SeatServer(SeatServerOptions options, license_server::seat::RequestHandler handler);
    // On `identity` in place of a fresh one.
    SeatServer(SeatServerOptions options, TlsIdentity identity);
    ~SeatServer();
    SeatServer(const SeatServer&) = delete;
    SeatServer& operator=(const SeatServer&) = delete;

    // "127.0.0.1:<port>".
    const std::string& addr() const { return addr_; }
    std::uint16_t port() const { return port_; }
    // The metrics port; 0 without one.
    std::uint16_t metrics_port() const { return metrics_port_; }
    const std::filesystem::path& data_dir() const { return data_.path(); }
    const TlsIdentity& identity() const { return identity_; }
    license_core::store::LicenseStore& store() { return *store_; }
    // The memory store; only when no backend was given.
    license_server::seat::session::SessionStore& sessions() { return *sessions_; }
    license_server::seat::session::SessionBackend& backend() { return *backend_; }

    // Stores a well-formed document.
    void add_license(const std::string& license_id, const std::string& product_id, std::uint32_t max_seats);
    // The client settings of this server's identity.
    license_core::tls::ClientTlsConfig client_tls() const;
    // The administrator's settings of this server's identity.
    license_core::tls::ClientTlsConfig admin_tls() const;

    // One exchange through the project's client code, with the client's
    // certificate or, with `as_admin`, the administrator's.
    std::expected<license_core::protocol::ServerMessage, license_core::ErrorChain> send(
        const license_core::protocol::ClientMessage& message, bool as_admin = false) const;
    // The same with the client settings given.
    std::expected<license_core::protocol::ServerMessage, license_core::ErrorChain> send(
        const license_core::protocol::ClientMessage& message, const license_core::tls::ClientTlsConfig& tls) const;

    // Stops the accept loop (as the interrupt signal does) and waits for it;
    // returns run's outcome. Called by the destructor when not called before.
    std::expected<void, license_core::ErrorChain> stop();

private:
    SeatServer(SeatServerOptions options, TlsIdentity identity, license_server::seat::RequestHandler handler);

    TempDir data_;
    TlsIdentity identity_;
    std::shared_ptr<license_server::seat::session::SessionStore> sessions_;
    std::shared_ptr<license_server::seat::session::SessionBackend> backend_;
    std::shared_ptr<license_core::store::LicenseStore> store_;
    asio::io_context io_;
    std::unique_ptr<license_server::seat::StopSignal> stop_;
    std::future<std::expected<void, license_core::ErrorChain>> done_;
    std::optional<std::expected<void, license_core::ErrorChain>> outcome_;
    std::vector<std::thread> threads_;
    std::string addr_;
    std::uint16_t port_ = 0;
    std::uint16_t metrics_port_ = 0;
};

}  // namespace test_support
