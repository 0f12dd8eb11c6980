/*
 * Brings up a complete seat server inside the test process and talks to it as a client. The public
 * constructors all end in the private one, which writes the TLS files, picks the stores, spawns
 * the server coroutine and blocks until its ports are known. From then on two threads run io_,
 * while send() does its exchange on the calling thread. stop() asks the coroutine to finish and
 * keeps its outcome, and the destructor relies on that before it ends the threads.
 */
#include "seat_harness.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <stdexcept>

namespace test_support {

namespace seat = license_server::seat;

SeatServer::SeatServer(SeatServerOptions options) : SeatServer(std::move(options), nullptr) {}

// options is copied, not moved: the order in which arguments are evaluated is unspecified, so a
// move could empty options.identity before make_tls_identity reads it.
SeatServer::SeatServer(SeatServerOptions options, seat::RequestHandler handler)
    : SeatServer(options, make_tls_identity(options.identity), std::move(handler)) {}

SeatServer::SeatServer(SeatServerOptions options, TlsIdentity identity) : SeatServer(options, std::move(identity), nullptr) {}

SeatServer::SeatServer(SeatServerOptions options, TlsIdentity identity, seat::RequestHandler handler)
    : identity_(std::move(identity)) {
    write_tls_identity(data_.path() / "tls", identity_);

    if (options.sessions) {
        sessions_ = options.sessions;
    } else if (options.tokens) {
        // A given clock drives both timelines, so a test that advances it moves wall and monotonic
        // time together. Without one each timeline gets its own real clock.
        seat::session::Clock wall = options.clock ? options.clock : seat::session::Clock(seat::session::system_now);
        seat::session::Clock monotonic =
            options.clock ? options.clock : seat::session::Clock(seat::session::monotonic_now);
        sessions_ = std::make_shared<seat::session::SessionStore>(std::move(wall), std::move(monotonic),
                                                                  std::move(options.tokens));
    } else {
        sessions_ = options.clock ? std::make_shared<seat::session::SessionStore>(options.clock)
                                  : std::make_shared<seat::session::SessionStore>();
    }
    // sessions_ is filled in either case, but with a backend given the server works on that one
    // and sessions() does not show its sessions.
    backend_ = options.backend ? options.backend : sessions_;
    auto store = license_core::store::LicenseStore::open(data_.path() / "licenses", data_.path() / "license.lic");
    if (!store) throw std::runtime_error("store: " + store.error().message);
    store_ = std::make_shared<license_core::store::LicenseStore>(std::move(*store));
    auto tls = license_core::tls::ServerTlsConfig::from_pem(identity_.server_pem, identity_.server_key, identity_.ca_pem,
                                                            options.tls);
    if (!tls) throw std::runtime_error(tls.error().display());

    // Two threads run io_, so the stop signal gets a strand, and the server coroutine is spawned
    // on the same one.
    stop_ = std::make_unique<seat::StopSignal>(asio::make_strand(io_));
    std::promise<std::uint16_t> listening;
    auto listening_future = listening.get_future();
    // Shared with the completion handler, which runs long after this constructor has returned;
    // done_ is the end that stop() waits on.
    auto finished = std::make_shared<std::promise<std::expected<void, license_core::ErrorChain>>>();
    done_ = finished->get_future();

    seat::RunOptions run_options;
    run_options.limits = options.limits;
    run_options.handler = std::move(handler);
    run_options.journal = options.journal;
    run_options.queue = options.queue;
    run_options.policy = options.policy;
    run_options.oauth = std::make_shared<license_core::oauth_config::OAuthConfigSource>(data_.path() / "oauth.json");
    // Port 0 is bound, so the real port is known only from this callback. It refers to a local
    // promise, which is why the constructor waits for the value below.
    run_options.on_listening = [&listening](const seat::tcp::endpoint& ep) { listening.set_value(ep.port()); };
    std::promise<std::uint16_t> metrics_listening;
    auto metrics_future = metrics_listening.get_future();
    if (options.metrics) {
        run_options.metrics = seat::MetricsOptions{.bind = "127.0.0.1:0", .metrics = nullptr, .limits = *options.metrics,
                                                   .on_listening = [&metrics_listening](const seat::tcp::endpoint& ep) {
                                                       metrics_listening.set_value(ep.port());
                                                   }};
    }
    asio::co_spawn(stop_->strand(),
                   seat::run("127.0.0.1:0", std::move(*tls), backend_, store_, *stop_, std::move(run_options)),
                   [finished](std::exception_ptr e, std::expected<void, license_core::ErrorChain> r) {
                       if (e) {
                           finished->set_exception(e);
                       } else {
                           finished->set_value(std::move(r));
                       }
                   });
    // Started after co_spawn: io_context::run() returns at once when there is no work, and the
    // threads would end before the server began.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    if (listening_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("seat server did not start listening");
    }
    port_ = listening_future.get();
    if (options.metrics) {
        if (metrics_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("metrics port did not open");
        }
        metrics_port_ = metrics_future.get();
    }
    addr_ = "127.0.0.1:" + std::to_string(port_);
}

// The order matters. stop() needs the threads still running to finish the coroutine; io_.stop()
// then makes run() return even if other work is pending, and the joins come before the members the
// threads use are destroyed.
SeatServer::~SeatServer() {
    stop();
    io_.stop();
    for (auto& t : threads_) t.join();
}

std::expected<void, license_core::ErrorChain> SeatServer::stop() {
    // A future gives its value only once, so the outcome is kept and later calls, the destructor's
    // among them, return the same result.
    if (!outcome_) {
        stop_->request();
        outcome_ = done_.get();
    }
    return *outcome_;
}

void SeatServer::add_license(const std::string& license_id, const std::string& product_id, std::uint32_t max_seats) {
    license_core::license::LicenseDocument doc;
    // The customer, the issuer and the signature are fixed texts; the signature is not computed
    // from the payload.
    doc.payload = {1, license_id, product_id, "customer", max_seats, {}, "issuer"};
    doc.signature = "sig";
    if (auto added = store_->add_document(doc); !added) throw std::runtime_error(added.error().message);
}

license_core::tls::ClientTlsConfig SeatServer::client_tls() const {
    auto tls = license_core::tls::ClientTlsConfig::from_pem(identity_.ca_pem, identity_.client_pem, identity_.client_key);
    if (!tls) throw std::runtime_error(tls.error().display());
    return *tls;
}

// Trusts the same CA as client_tls() but presents the administrator's certificate and key.
license_core::tls::ClientTlsConfig SeatServer::admin_tls() const {
    auto tls = license_core::tls::ClientTlsConfig::from_pem(identity_.ca_pem, identity_.admin_pem, identity_.admin_key);
    if (!tls) throw std::runtime_error(tls.error().display());
    return *tls;
}

std::expected<license_core::protocol::ServerMessage, license_core::ErrorChain> SeatServer::send(
    const license_core::protocol::ClientMessage& message, bool as_admin) const {
    // Blocks the caller on a private io_context, so the exchange does not depend on the caller
    // running io_. Failures of the exchange come back in the result, while unusable TLS settings
    // throw.
    return run_sync(license_server::client::send_message(addr_, message, as_admin ? admin_tls() : client_tls()));
}

std::expected<license_core::protocol::ServerMessage, license_core::ErrorChain> SeatServer::send(
    const license_core::protocol::ClientMessage& message, const license_core::tls::ClientTlsConfig& tls) const {
    return run_sync(license_server::client::send_message(addr_, message, tls));
}

}  // namespace test_support
