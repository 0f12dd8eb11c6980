// The check client: address parsing, the check against the in-process seat
// server, against scripted peers on the loopback interface, and the `check`
// command through the built executable.
#include "client.hpp"
#include "license_core/config.hpp"
#include "license_core/fsutil.hpp"
#include "license_core/protocol.hpp"
#include "license_core/tls.hpp"
#include "license_core/wire.hpp"
#include "seat/session.hpp"
#include "seat_harness.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace protocol = license_core::protocol;
namespace wire = license_core::wire;
using license_core::ErrorChain;
using license_core::tls::ClientTlsConfig;
using license_core::tls::ServerTlsConfig;
using license_server::client::check_product;
using license_server::client::checkout;
using license_server::client::CheckoutSession;
using license_server::client::HostPort;
using license_server::client::parse_addr;
using license_server::client::release_session;
using test_support::run_sync;
using test_support::SeatServer;
using test_support::TempDir;
using test_support::TlsIdentity;
using tcp = asio::ip::tcp;
using asio::experimental::as_tuple;
using asio::use_awaitable;

// Supplies the message streamed into an `EXPECT_TRUE` on a result. The success branch is needed
// because `error()` may only be called on an `expected` that holds an error.
template <typename T>
std::string error_text(const std::expected<T, ErrorChain>& r) {
    return r ? std::string("(success)") : r.error().render();
}

// Turns a failed load into an exception: gtest's fatal assertions work only in functions returning
// void, while a thrown exception still fails the test that called this.
ServerTlsConfig server_tls(const std::string& cert, const std::string& key, const std::string& ca) {
    auto tls = ServerTlsConfig::from_pem(cert, key, ca);
    if (!tls) throw std::runtime_error(tls.error().display());
    return std::move(*tls);
}

// Each call builds a new settings object. TLS sessions for resumption are kept per settings
// object, as the resumption test shows, so checks that get separate results from here have no
// session in common.
ClientTlsConfig client_tls(const TlsIdentity& id) {
    auto tls = ClientTlsConfig::from_pem(id.ca_pem, id.client_pem, id.client_key);
    if (!tls) throw std::runtime_error(tls.error().display());
    return std::move(*tls);
}

// ---- parse_addr ------------------------------------------------------------

TEST(ParseAddr, SplitsAtTheLastColonAndReadsThePortStrictly) {
    constexpr const char* EMPTY = "cannot parse integer from empty string";
    constexpr const char* INVALID = "invalid digit found in string";
    constexpr const char* TOO_LARGE = "number too large to fit in target type";
    // A row sets exactly one of `expected` and `error`. The loop picks its branch by `expected`,
    // so `error` may be null on the rows that parse.
    struct Case {
        const char* addr;
        std::optional<HostPort> expected;
        const char* error;
    };
    // Without a colon the whole text is the host and the port is 9847. With one, the last colon
    // splits: the unbracketed IPv6 row becomes host ":" and port 1. Digits are read as decimal, so
    // "0080" is 80, and one leading plus is allowed if digits follow. 65535 is the largest port
    // and 65536 the first rejected as too large. A minus sign or a blank counts as an invalid
    // digit.
    const Case cases[] = {
        {"host", HostPort{"host", 9847}, nullptr},
        {"host:+9847", HostPort{"host", 9847}, nullptr},
        {"host:0080", HostPort{"host", 80}, nullptr},
        {"host:65535", HostPort{"host", 65535}, nullptr},
        {"[::1]:9847", HostPort{"[::1]", 9847}, nullptr},
        {"::1", HostPort{":", 1}, nullptr},
        {":9847", HostPort{"", 9847}, nullptr},
        {"host:", std::nullopt, EMPTY},
        {"host:70000", std::nullopt, TOO_LARGE},
        {"host:65536", std::nullopt, TOO_LARGE},
        {"[::1]", std::nullopt, INVALID},  // its last colon is inside the brackets
        {"host:12a", std::nullopt, INVALID},
        {"host:+", std::nullopt, INVALID},
        {"host:-1", std::nullopt, INVALID},
        {"host: 80", std::nullopt, INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        const auto parsed = parse_addr(c.addr);
        if (c.expected) {
            // Fatal, because the next lines dereference `parsed`, which is undefined when it holds
            // an error.
            ASSERT_TRUE(parsed) << parsed.error().render();
            EXPECT_EQ(parsed->host, c.expected->host);
            EXPECT_EQ(parsed->port, c.expected->port);
        } else {
            ASSERT_FALSE(parsed) << parsed->host << " " << parsed->port;
            // The parser's message alone, without a context in front.
            EXPECT_EQ(parsed.error().chain(), std::vector<std::string>{c.error});
        }
    }
}

// ---- scripted peers ------------------------------------------------------------

// What a scripted peer does with one accepted connection.
struct Step {
    // The Tls kinds need a peer built with TLS settings. Without them `serve` closes the
    // connection, just as for Close.
    enum class Kind {
        Close,       // close the TCP connection without reading or writing
        Stall,       // keep the TCP connection open without reading or writing
        TlsNoReply,  // TLS handshake, read the request, close without a reply
        TlsStall,    // TLS handshake, read the request, keep the connection open
        TlsReply,    // TLS handshake, read the request, answer with `reply`
    };
    // Close is the default because `accept_loop` uses a default-built Step for connections beyond
    // the end of the script.
    Kind kind = Kind::Close;
    std::optional<protocol::ServerMessage> reply;
};

// These builders keep `kind` and `reply` in agreement: only `reply_with` fills in a reply, and
// `serve` decides whether to answer by looking at `reply`, not at the kind.
Step close_at_once() { return {Step::Kind::Close, std::nullopt}; }
Step stall() { return {Step::Kind::Stall, std::nullopt}; }
Step no_reply() { return {Step::Kind::TlsNoReply, std::nullopt}; }
Step stall_after_request() { return {Step::Kind::TlsStall, std::nullopt}; }
Step reply_with(protocol::ServerMessage reply) { return {Step::Kind::TlsReply, std::move(reply)}; }

// A peer listening on the loopback interface on an ephemeral port, serving the
// n-th accepted connection with the n-th step of its script (and closing any
// further ones at once) on a thread of its own. It records every connection
// it accepted and every request it read.
class Peer {
public:
    // Binding port 0 lets the system pick a free port, and the acceptor is listening as soon as it
    // is constructed. A client may therefore connect right after the constructor returns, even
    // before the thread has begun to accept; the connection waits in the queue.
    explicit Peer(std::vector<Step> script, std::optional<ServerTlsConfig> tls = std::nullopt,
                  const std::string& host = "127.0.0.1")
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address(host), 0)),
          script_(std::move(script)),
          tls_(std::move(tls)) {
        // Spawned before the thread starts, so that `io_.run()` finds work; with nothing pending
        // it would return at once and no connection would be served.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // `stop()` makes `run()` return even while coroutines wait for a connection or on an endless
    // timer. The join has to come before any member is destroyed, since the thread uses them all.
    // Coroutine frames still suspended are destroyed later, together with `io_`.
    ~Peer() {
        io_.stop();
        thread_.join();
    }
    // The thread and the coroutines hold `this`, so the object must stay at one address. Deleting
    // the copy operations also suppresses the implicit moves.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Names the IPv4 loopback address whatever host the peer was built with. A test that listens
    // on IPv6 has to put its address together from `port()`.
    std::string addr() const { return fmt::format("127.0.0.1:{}", port()); }

    // Counts every accepted connection, including those past the end of the script, so a test can
    // detect a connection it did not expect.
    std::size_t accepted() const {
        std::lock_guard lock(mu_);
        return accepted_;
    }
    // Returns a copy made under the lock, because the serving thread may append to the list while
    // the test looks at it.
    std::vector<protocol::ClientMessage> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // Hands out steps by arrival order, with `accepted_` serving as both index and count. With a
    // one-step script, the first connection gets step 0 and leaves the count at 1; a second finds
    // no step, keeps the default Close and raises the count to 2. The count goes up before the
    // step runs, so a client that has seen the effect of its step is already counted.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
            if (ec) co_return;
            Step step;
            {
                std::lock_guard lock(mu_);
                if (accepted_ < script_.size()) step = script_[accepted_];
                ++accepted_;
            }
            // Each connection gets a coroutine of its own, so one that stalls does not keep the
            // next from being accepted. Socket and step are moved into the coroutine's parameters
            // and so outlive this loop iteration.
            asio::co_spawn(io_, serve(std::move(socket), std::move(step)), asio::detached);
        }
    }

    // Keeps the connection (held by the caller's frame) open until the peer
    // is destroyed.
    asio::awaitable<void> hold_open() {
        // A timer set to the latest possible time point does not expire in practice. The wait ends
        // only when the destructor stops `io_` and the frame is destroyed.
        asio::steady_timer forever(io_, asio::steady_timer::time_point::max());
        (void)co_await forever.async_wait(as_tuple(use_awaitable));
    }

    asio::awaitable<void> serve(tcp::socket socket, Step step) {
        // Handled before the TLS check, so a peer without TLS settings can stall too. The socket
        // is a parameter of this suspended frame and stays open with it.
        if (step.kind == Step::Kind::Stall) {
            co_await hold_open();
            co_return;
        }
        if (step.kind == Step::Kind::Close || !tls_) {
            std::error_code ignored;
            socket.close(ignored);
            co_return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_->context());
        // A failed handshake ends the coroutine. Destroying the stream closes the connection, and
        // nothing is added to `requests_`, so an empty list shows that no request got through.
        if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable)); ec) {
            co_return;
        }
        auto frame = co_await wire::read_frame(stream);
        // A frame that cannot be read or decoded is only left out of the record; the step then
        // carries on as scripted.
        if (frame) {
            if (auto request = wire::decode_client_message(*frame)) {
                // Recorded before the peer replies, closes or stalls. A client that has received
                // its reply, or has seen the connection close, can therefore rely on its request
                // being in `requests()`.
                std::lock_guard lock(mu_);
                requests_.push_back(std::move(*request));
            }
        }
        if (step.kind == Step::Kind::TlsStall) {
            co_await hold_open();
            co_return;
        }
        // TlsReply and TlsNoReply take the same path up to here and differ only in whether a reply
        // is present.
        if (step.reply) {
            auto payload = wire::encode_message(*step.reply);
            // A failed write is ignored: the client may have gone away already, and the test
            // judges the outcome on the client's side.
            if (payload) (void)co_await wire::write_frame(stream, *payload);
        }
        // Close notification without waiting for the client's.
        ::SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
        (void)co_await stream.async_shutdown(as_tuple(use_awaitable));
    }

    asio::io_context io_;  // first member: destroyed last, after the frames it holds
    tcp::acceptor acceptor_;
    const std::vector<Step> script_;
    // Empty for peers that speak plain TCP; every step except Stall then closes the connection.
    const std::optional<ServerTlsConfig> tls_;
    mutable std::mutex mu_;
    std::size_t accepted_ = 0;                        // guarded by mu_
    std::vector<protocol::ClientMessage> requests_;  // guarded by mu_
    // Started in the constructor's body, when all the members it uses have been initialised.
    std::thread thread_;
};

// The fixed values that tests look for further on: "tok-1" has to come back in the check-in
// request, and "lic-9", 1 of 5 seats and 1120 have to appear unchanged in the status, 1120 as its
// `expires_at`.
protocol::CheckoutResponse granted_seat() {
    return {.session_token = "tok-1",
            .server_time = 1000,
            .session_expires_at = 1120,
            .seats_in_use = 1,
            .max_seats = 5,
            .license_id = "lic-9",
            .oauth_config = std::nullopt};
}

// Only the product is set and the other fields keep their defaults. Tests compare this with the
// request a peer recorded, so a change in what the client fills in for a checkout has to be
// matched here.
protocol::ClientMessage checkout_request(std::string product) {
    protocol::CheckoutRequest request;
    request.product_id = std::move(product);
    return request;
}

// ---- against the in-process seat server ----------------------------------------

class CheckAgainstSeatServer : public ::testing::Test {
protected:
    // Asks the session store of the server in this process directly, without a connection, so
    // counting does not disturb the seats. Throws on failure because the function returns a value.
    std::uint32_t active(const std::string& license_id, const std::string& product) {
        auto count = server.sessions().active_count(license_id, product);
        if (!count) throw std::runtime_error(count.error().message);
        return *count;
    }
    // A seat held by another client for the rest of the test.
    void hold_seat(const std::string& product) {
        // The session is dropped without `release_session`, and that is what keeps the seat taken:
        // the object going out of scope does not give it back. A failed assertion here leaves only
        // this helper, not the test that called it.
        auto held = run_sync(checkout(server.addr(), product, server.client_tls()));
        ASSERT_TRUE(held) << held.error().render();
    }

    // gtest builds a new fixture for each test, so every test starts with its own server and no
    // seats taken.
    SeatServer server;
};

TEST_F(CheckAgainstSeatServer, ReportsTheSeatItHeldAndGivesItBack) {
    server.add_license("lic-1", "zantu", 3);
    // The clock is read on both sides of the check because the server sets the expiry somewhere in
    // between. If `before` is 1000 and `after` is 1002, the expiry must lie between 1000 and 1002
    // plus the session lifetime. The server runs in this process, so both use the same clock.
    const auto before = license_server::seat::session::system_now();
    auto status = run_sync(check_product(server.addr(), "zantu", server.client_tls()));
    const auto after = license_server::seat::session::system_now();
    ASSERT_TRUE(status) << status.error().render();

    EXPECT_TRUE(status->valid);
    EXPECT_EQ(status->product_id, "zantu");
    EXPECT_EQ(status->license_id, "lic-1");
    EXPECT_EQ(status->seats_in_use, 1u);  // the check's own seat on an idle server
    EXPECT_EQ(status->max_seats, 3u);
    ASSERT_TRUE(status->expires_at);
    EXPECT_GE(*status->expires_at, before + license_server::seat::session::SESSION_TTL_SECS);
    EXPECT_LE(*status->expires_at, after + license_server::seat::session::SESSION_TTL_SECS);
    EXPECT_EQ(status->error, std::nullopt);
    // The count is read right after the check returns, without waiting: the seat has to be back by
    // then.
    EXPECT_EQ(active("lic-1", "zantu"), 0u);
}

// With a limit of 2, one held seat plus the check's own makes 2 during the check and 1 after it. A
// second held seat fills the pool, the next check is refused, and the count stays at 2, so a
// refused check neither takes a seat nor frees someone else's.
TEST_F(CheckAgainstSeatServer, CountsItsSeatAmongOthersAndTakesNoneFromAFullPool) {
    server.add_license("lic-1", "zantu", 2);
    hold_seat("zantu");

    auto status = run_sync(check_product(server.addr(), "zantu", server.client_tls()));
    ASSERT_TRUE(status) << status.error().render();
    EXPECT_EQ(status->seats_in_use, 2u);
    EXPECT_EQ(active("lic-1", "zantu"), 1u);  // only the other client's seat is left

    hold_seat("zantu");
    auto refused = run_sync(check_product(server.addr(), "zantu", server.client_tls()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "no_seats: all seats in use");
    EXPECT_EQ(active("lic-1", "zantu"), 2u);
}

TEST_F(CheckAgainstSeatServer, FailsWithoutALicenceForTheProduct) {
    // The server does hold a licence, but for another product. The check must not fall back to it,
    // and the final count confirms that no seat of it was used.
    server.add_license("lic-1", "other-product", 3);
    auto refused = run_sync(check_product(server.addr(), "zantu", server.client_tls()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "invalid_license: no valid license for this product");
    EXPECT_EQ(active("lic-1", "other-product"), 0u);
}

// ---- session resumption -----------------------------------------------------------

// One checkout on a connection prepared as the client code prepares it, with
// the session `tls` keeps for `resume_key` offered: whether the server resumed
// it, and the reply.
struct RawExchange {
    bool resumed = false;
    std::string client_cert_cn;
    // Stays empty when any step of the exchange failed, so callers check it before they look at
    // the reply.
    std::optional<protocol::ServerMessage> reply;
};

// Performs the checkout by hand because the SSL handle is needed after the handshake to ask
// whether the session was resumed. A step that fails returns the result as filled so far:
// `resumed` remains false if the handshake was not completed, and `reply` remains empty if no
// valid message arrived.
RawExchange raw_checkout(std::uint16_t port, const ClientTlsConfig& tls, const std::string& resume_key) {
    // The coroutine reaches `port`, `tls` and `resume_key` through the lambda object, which must
    // outlive it. It does, because the temporary lives until the end of this full expression and
    // `run_sync` has the result by then.
    return run_sync([&]() -> asio::awaitable<RawExchange> {
        RawExchange out;
        asio::ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, tls.context());
        auto [cec] = co_await stream.next_layer().async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), as_tuple(use_awaitable));
        if (cec) co_return out;
        // Must come before the handshake, since a client offers its old session in the first
        // message it sends. `resume_key` selects which session that is and plays no part in where
        // the connection goes.
        if (!license_core::tls::prepare_client_stream(stream, resume_key)) co_return out;
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
        if (hec) co_return out;
        // Meaningful only after a completed handshake, when it is settled whether the server
        // accepted the offered session.
        out.resumed = SSL_session_reused(stream.native_handle()) == 1;
        // Nothing checks this seat in again, so every call of the helper that succeeds uses up
        // one.
        const auto payload = wire::encode_message(checkout_request("zantu"));
        if (!payload || !co_await wire::write_frame(stream, *payload)) co_return out;
        auto frame = co_await wire::read_frame(stream);
        if (!frame) co_return out;
        if (auto reply = wire::decode_server_message(*frame)) out.reply = std::move(*reply);
        co_return out;
    }());
}

TEST(ClientResumption, ExchangesWithAServerResumeTheSessionOfThePreviousOne) {
    struct Case {
        const char* name;
        test_support::KeyType key_type;
        bool resumption;
    };
    // `resumption` is both the server's setting and the expected outcome. The last row shows that
    // a client offering itself to a server without resumption still completes a full handshake and
    // gets its seat.
    for (const auto& c : {Case{"EC identity", test_support::KeyType::EcP256, true},
                          Case{"RSA identity", test_support::KeyType::Rsa2048, true},
                          Case{"server without resumption", test_support::KeyType::EcP256, false}}) {
        SCOPED_TRACE(c.name);
        test_support::SeatServerOptions options;
        options.identity.key_type = c.key_type;
        options.tls.resumption = c.resumption;
        SeatServer server(options);
        // Five seats are enough for one round: the check returns its own, and the three raw
        // checkouts that follow keep one each.
        server.add_license("lic-1", "zantu", 5);
        // The check and the first raw checkout have to share this object, as it is where the
        // session is kept between the two connections.
        const auto tls = server.client_tls();
        // The check: its checkout keeps the server's session in `tls`...
        auto status = run_sync(check_product(server.addr(), "zantu", tls));
        ASSERT_TRUE(status) << status.error().render();
        // ...so the next connection to that address resumes, and is served as
        // any other.
        const auto resumed = raw_checkout(server.port(), tls, server.addr());
        EXPECT_EQ(resumed.resumed, c.resumption);
        ASSERT_TRUE(resumed.reply.has_value());
        const auto* granted = std::get_if<protocol::CheckoutResponse>(&*resumed.reply);
        ASSERT_NE(granted, nullptr) << protocol::debug(*resumed.reply);
        EXPECT_EQ(granted->license_id, "lic-1");
        // Sessions are kept per address and settings object.
        EXPECT_FALSE(raw_checkout(server.port(), tls, "127.0.0.1:1").resumed);
        // The previous call used another key but dialled the same port; this one uses the right
        // key with new settings. Either difference alone is enough to prevent resumption.
        EXPECT_FALSE(raw_checkout(server.port(), server.client_tls(), server.addr()).resumed);
    }
}

// ---- against scripted peers ------------------------------------------------------

TEST(CheckProduct, SucceedsWhateverBecomesOfTheCheckIn) {
    const auto id = test_support::make_tls_identity();
    struct Case {
        const char* name;
        Step checkin;
        bool checkin_read;  // whether the peer gets to read the check-in request
    };
    // The check-in always gets its own connection, so each row scripts the second connection. In
    // the last row the peer closes before TLS, so it sees the connection but not the request.
    const Case cases[] = {
        {"error reply", reply_with(protocol::ErrorResponse{"unknown_session", "no such session"}), true},
        {"closed without reply", no_reply(), true},
        {"closed before the handshake", close_at_once(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first step answers the checkout and the second meets the check-in; the order of the
        // script has to follow the order in which the client connects.
        Peer peer({reply_with(granted_seat()), c.checkin}, server_tls(id.server_pem, id.server_key, id.ca_pem));

        auto status = run_sync(check_product(peer.addr(), "zantu", client_tls(id)));
        ASSERT_TRUE(status) << status.error().render();
        // Identical for all rows: the status is made from the checkout's reply, and a failed
        // check-in leaves no trace in it, not even in `error`.
        const protocol::IpcStatus expected{.valid = true,
                                           .product_id = "zantu",
                                           .license_id = "lic-9",
                                           .seats_in_use = 1,
                                           .max_seats = 5,
                                           .expires_at = 1120,
                                           .error = std::nullopt};
        EXPECT_EQ(*status, expected) << protocol::debug(*status);

        // Two in every row, since the peer counts a connection before it acts on it. This shows
        // that the check-in was attempted even where it could not be read.
        EXPECT_EQ(peer.accepted(), 2u);
        std::vector<protocol::ClientMessage> requests{checkout_request("zantu")};
        if (c.checkin_read) requests.emplace_back(protocol::CheckinRequest{"tok-1"});
        EXPECT_EQ(peer.requests(), requests);
    }
}

TEST(ReleaseSession, FailsOnlyOnAnErrorReply) {
    const auto id = test_support::make_tls_identity();
    // The first release meets an error reply and the second a check-in reply with `ok` false; only
    // the first counts as a failure.
    Peer peer({reply_with(protocol::ErrorResponse{"unknown_session", "no such session"}),
               reply_with(protocol::CheckinResponse{.ok = false})},
              server_tls(id.server_pem, id.server_key, id.ca_pem));
    // Built by hand, without a checkout before it: releasing needs only the token, and the peer's
    // record below contains nothing else from the session.
    const CheckoutSession session{.session_token = "tok-1",
                                  .license_id = "lic-9",
                                  .session_expires_at = 1120,
                                  .seats_in_use = 1,
                                  .max_seats = 5};

    auto rejected = run_sync(release_session(peer.addr(), session, client_tls(id)));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().render(), "unknown_session: no such session");
    // The reply's content is not inspected, not even `ok`.
    auto released = run_sync(release_session(peer.addr(), session, client_tls(id)));
    EXPECT_TRUE(released) << error_text(released);
    // The vector is built with parentheses, which means two copies of the request. The extra pair
    // around it keeps the comma in the template and constructor arguments from splitting the
    // macro's arguments.
    EXPECT_EQ(peer.requests(), (std::vector<protocol::ClientMessage>(2, protocol::CheckinRequest{"tok-1"})));
}

TEST(CheckProduct, NothingListeningFailsToConnect) {
    // A bound socket that does not listen refuses connections, and keeps its
    // port from being taken by anyone else meanwhile.
    asio::io_context io;
    tcp::acceptor bound(io);
    bound.open(tcp::v4());
    // Port 0 again, so the system picks a free one; the address is read back from the socket after
    // binding.
    bound.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto addr = fmt::format("127.0.0.1:{}", bound.local_endpoint().port());

    auto result = run_sync(check_product(addr, "zantu", client_tls(test_support::make_tls_identity())));
    ASSERT_FALSE(result);
    // The system's text for a refused connection is looked up, not written out, so the test does
    // not depend on how the platform words it.
    EXPECT_EQ(result.error().render(), "connect to license-server: " + license_core::fsutil::os_error_text(ECONNREFUSED));
}

TEST(CheckProduct, PlainTcpListenerThatClosesAtOnceFailsTheHandshake) {
    // Built without TLS settings: it accepts the TCP connection, so connecting succeeds and the
    // failure falls in the handshake.
    Peer peer({close_at_once()});
    auto result = run_sync(check_product(peer.addr(), "zantu", client_tls(test_support::make_tls_identity())));
    ASSERT_FALSE(result);
    // The chain must have the context and one cause. The cause's text is not compared, as it
    // depends on how the closed connection shows up in the TLS library.
    ASSERT_EQ(result.error().chain().size(), 2u) << result.error().render();
    EXPECT_EQ(result.error().message(), "tls handshake");
    // A single connection: after a failed handshake the client neither retries nor attempts a
    // check-in.
    EXPECT_EQ(peer.accepted(), 1u);
}

TEST(CheckProduct, ServerIsVerifiedAsLicenseServerWhateverHostWasDialled) {
    // One authority signs both server certificates and the client's, so the two blocks differ only
    // in the name on the server's certificate, not in whether its issuer is accepted.
    const test_support::TestCa ca;
    const auto client_cert = ca.issue_client();
    auto client = ClientTlsConfig::from_pem(ca.cert_pem(), client_cert.cert_pem, client_cert.key_pem);
    ASSERT_TRUE(client) << client.error().display();

    {
        SCOPED_TRACE("certificate for localhost");
        const auto cert = ca.issue_server({"localhost"});
        Peer peer({reply_with(granted_seat())}, server_tls(cert.cert_pem, cert.key_pem, ca.cert_pem()));
        // The dialled host and the certificate's name are both "localhost", so a client that
        // checked the name it dialled would succeed here. The failure shows that it expects
        // "license-server" instead.
        auto result = run_sync(check_product(fmt::format("localhost:{}", peer.port()), "zantu", *client));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "tls handshake");
        EXPECT_NE(result.error().render().find("certificate verify failed"), std::string::npos)
            << result.error().render();
        // The certificate is rejected before the client sends anything, so the product name does
        // not reach this server.
        EXPECT_EQ(peer.requests(), std::vector<protocol::ClientMessage>{});
    }
    {
        SCOPED_TRACE("certificate for license-server");
        const auto cert = ca.issue_server({"license-server"});
        // A check that succeeds makes two connections, so the script needs a step for the check-in
        // as well.
        Peer peer({reply_with(granted_seat()), reply_with(protocol::CheckinResponse{})},
                  server_tls(cert.cert_pem, cert.key_pem, ca.cert_pem()));
        auto result = run_sync(check_product(fmt::format("localhost:{}", peer.port()), "zantu", *client));
        EXPECT_TRUE(result) << error_text(result);
    }
}

TEST(CheckProduct, ServerThatClosesAfterTheHandshakeWithoutReplying) {
    const auto id = test_support::make_tls_identity();
    Peer peer({no_reply()}, server_tls(id.server_pem, id.server_key, id.ca_pem));
    auto result = run_sync(check_product(peer.addr(), "zantu", client_tls(id)));
    ASSERT_FALSE(result);
    // The message stands without a context, unlike failures while connecting or in the handshake.
    EXPECT_EQ(result.error().render(), "connection closed");
    // The peer did read the request, which places the failure at the wait for the reply.
    EXPECT_EQ(peer.requests(), std::vector<protocol::ClientMessage>{checkout_request("zantu")});
}

TEST(CheckProduct, WrongReplyKindFailsAndReturnsNothing) {
    const auto id = test_support::make_tls_identity();
    // A well-formed server message that decodes correctly but does not answer a checkout, so the
    // failure comes from its kind and not from its encoding.
    const protocol::ServerMessage heartbeat =
        protocol::HeartbeatResponse{.server_time = 1, .session_expires_at = 121, .seats_in_use = 1, .oauth_config = {}};
    Peer peer({reply_with(heartbeat)}, server_tls(id.server_pem, id.server_key, id.ca_pem));
    auto result = run_sync(check_product(peer.addr(), "zantu", client_tls(id)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "unexpected response: " + protocol::debug(heartbeat));
    // `rfind` with position 0 matches only at the start, so this is a prefix test. The comparison
    // before it has `protocol::debug` on both sides and would hold for any text that function
    // gives; this one fixes how the text begins.
    EXPECT_EQ(result.error().render().rfind("unexpected response: ServerMessage::Heartbeat(", 0), 0u);
    EXPECT_EQ(peer.accepted(), 1u);  // no check-in follows a failed checkout
}

// A listener on the loopback interface whose accept queue is full: nothing
// accepts, so a further connection attempt gets no answer to its SYN and
// stays pending. Empty when the kernel answers anyway.
class FullBacklog {
public:
    FullBacklog() : acceptor_(io_) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // Asks for the shortest queue, but the kernel may still complete a few connections beyond
        // it. How many is not assumed; the loop finds out by trying.
        acceptor_.listen(0);
        const tcp::endpoint endpoint = acceptor_.local_endpoint();
        // Fill the queue until an attempt stays pending.
        for (int i = 0; i < 16 && !full_; ++i) {
            auto& socket = fillers_.emplace_back(io_);
            // Shared with the handler because the last attempt is still pending when the
            // constructor ends, so its handler can outlive this scope.
            auto done = std::make_shared<bool>(false);
            socket.async_connect(endpoint, [done](std::error_code) { *done = true; });
            // Once `run_for` has run out of work, the context counts as stopped and would return
            // at once on the next round; `restart` clears that.
            io_.restart();
            // Returns early when the connection completes, as no other work is left, so only the
            // attempt that stays pending takes the full 300 ms.
            io_.run_for(std::chrono::milliseconds(300));
            full_ = !*done;
        }
    }
    bool full() const { return full_; }
    std::string addr() const { return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port()); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    // The sockets are kept because closing them could free places in the queue. A list leaves
    // existing elements where they are when it grows, so `socket` and the pending operation stay
    // valid.
    std::list<tcp::socket> fillers_;
    bool full_ = false;
};

TEST(CheckProduct, EveryStepHasATimeLimit) {
    using namespace std::chrono_literals;
    const auto id = test_support::make_tls_identity();
    // Three different durations, so that the number in the error message tells which limit
    // expired.
    const license_server::client::Limits limits{.connect = 300ms, .handshake = 400ms, .reply = 500ms};
    FullBacklog backlog;
    // Without a full queue the first case has no connection that stays pending, so the whole test
    // is skipped.
    if (!backlog.full()) GTEST_SKIP() << "the kernel answers connections beyond a full accept queue";
    // Each peer lets the client get one stage further: `silent` accepts TCP but does not start
    // TLS, while `mute` completes the handshake and reads the request but does not answer.
    Peer silent({stall()});
    Peer mute({stall_after_request()}, server_tls(id.server_pem, id.server_key, id.ca_pem));
    struct Case {
        const char* name;
        std::string addr;
        const char* error;
    };
    const Case cases[] = {
        {"connection never accepted", backlog.addr(), "connect to license-server: timed out after 300 ms"},
        {"no TLS handshake", silent.addr(), "tls handshake: timed out after 400 ms"},
        {"no reply", mute.addr(), "reply from license-server: timed out after 500 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        auto result = run_sync(check_product(c.addr, "zantu", client_tls(id), limits));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().render(), c.error);
        EXPECT_LT(took, 5s);  // generous: a missing limit waits for ever
    }
    // The request arrived at `mute`, so its case really timed out waiting for the reply and not
    // earlier.
    EXPECT_EQ(mute.requests(), std::vector<protocol::ClientMessage>{checkout_request("zantu")});
}

TEST(CheckProduct, BracketedIpv6AddressIsDialledDirectly) {
    {
        // Tries to bind the IPv6 loopback first and skips the test on machines without it. The
        // inner scope closes the probe before the peer is created.
        asio::io_context io;
        tcp::acceptor probe(io);
        std::error_code ec;
        probe.open(tcp::v6(), ec);
        if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
        if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
    }
    const auto id = test_support::make_tls_identity();
    Peer peer({reply_with(granted_seat()), reply_with(protocol::CheckinResponse{})},
              server_tls(id.server_pem, id.server_key, id.ca_pem), "::1");
    // Uses `port()` since `addr()` would give the IPv4 address. `parse_addr` leaves the brackets
    // in the host, so this only connects if they are removed before dialling.
    auto result = run_sync(check_product(fmt::format("[::1]:{}", peer.port()), "zantu", client_tls(id)));
    EXPECT_TRUE(result) << error_text(result);
    EXPECT_EQ(peer.accepted(), 2u);
}

TEST(CheckProduct, EmptyHostDoesNotResolve) {
    // Listens on the very port being dialled, so a client that took an empty host for the local
    // machine would be noticed as an accepted connection.
    Peer peer({close_at_once()});
    auto result = run_sync(check_product(fmt::format(":{}", peer.port()), "zantu",
                                         client_tls(test_support::make_tls_identity())));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "connect to license-server");
    EXPECT_EQ(result.error().chain().size(), 2u) << result.error().render();
    EXPECT_EQ(peer.accepted(), 0u);
}

// ---- the check command ---------------------------------------------------------------

std::map<std::string, std::optional<std::string>> exe_env(const std::filesystem::path& data_dir) {
    // The TLS directory lies inside the data directory, so that directory must already contain the
    // identity the command is to use. `NO_COLOR` keeps escape sequences out of the output, which
    // the tests compare character by character.
    return {{"LICENSE_SERVER_DATA_DIR", data_dir.string()},
            {"LICENSE_SERVER_TLS_DIR", (data_dir / "tls").string()},
            {"NO_COLOR", "1"}};
}

// Extends the seat server fixture so that the command runs as a separate process while the test
// counts the seats on a server in its own.
class CheckCommand : public CheckAgainstSeatServer {
protected:
    test_support::RunResult check(std::vector<std::string> args) {
        // The subcommand goes in front of the given arguments. Options that belong before it, such
        // as `--config`, cannot be passed this way, so tests that need them call `run_exe`
        // directly.
        args.insert(args.begin(), "check");
        return test_support::run_exe(args, exe_env(server.data_dir()));
    }
};

TEST_F(CheckCommand, PrintsTheTextLineWithTheInputsAsGiven) {
    server.add_license("lic-1", "zantu", 3);
    server.add_license("lic-2", "other", 3);

    // No product is given, so the command checks its default, "zantu".
    auto r = check({"--server", server.addr()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "License valid for zantu via " + server.addr() + "\n");
    EXPECT_EQ(r.err, "");

    // The plus sign is accepted by the port parser, and the printed line must show the address as
    // typed, not one rebuilt from the parsed host and port.
    const auto signed_port = fmt::format("127.0.0.1:+{}", server.port());
    r = check({"--product", "other", "--server", signed_port});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "License valid for other via " + signed_port + "\n");

    EXPECT_EQ(active("lic-1", "zantu"), 0u);
    EXPECT_EQ(active("lic-2", "other"), 0u);
}

TEST_F(CheckCommand, JsonReportIsThePrettyStatusRecord) {
    server.add_license("lic-1", "zantu", 3);
    auto r = check({"--server", server.addr(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The last argument turns exceptions off: malformed output then gives a discarded value, and
    // the assertion can print what the command wrote.
    const auto parsed = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << r.out;
    ASSERT_TRUE(parsed.contains("expires_at") && parsed["expires_at"].is_number_integer()) << r.out;
    // The expiry cannot be known in advance, so it is taken from the output and put into the
    // expected text. Everything else is compared literally, including key order, two-space
    // indentation and the final newline.
    const auto expires_at = parsed["expires_at"].get<std::int64_t>();
    EXPECT_GT(expires_at, license_server::seat::session::system_now());
    // Doubled braces are fmt's escape for literal ones; the single pair `{}` is where the expiry
    // goes.
    EXPECT_EQ(r.out, fmt::format("{{\n"
                                 "  \"valid\": true,\n"
                                 "  \"product_id\": \"zantu\",\n"
                                 "  \"license_id\": \"lic-1\",\n"
                                 "  \"seats_in_use\": 1,\n"
                                 "  \"max_seats\": 3,\n"
                                 "  \"expires_at\": {},\n"
                                 "  \"error\": null\n"
                                 "}}\n",
                                 expires_at));
    EXPECT_EQ(active("lic-1", "zantu"), 0u);
}

TEST_F(CheckCommand, FailurePrintsOneLineOnStderrOnly) {
    server.add_license("lic-1", "zantu", 1);
    hold_seat("zantu");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The first two rows reach the server and are refused there; the last two fail while the
    // address is parsed. `--json` does not change how a failure is reported: standard output stays
    // empty.
    const Case cases[] = {
        {{"--server", server.addr(), "--json"}, "no_seats: all seats in use"},
        {{"--server", server.addr(), "--product", "none", "--json"},
         "invalid_license: no valid license for this product"},
        {{"--server", "127.0.0.1:70000"}, "number too large to fit in target type"},
        {{"--server", "127.0.0.1:"}, "cannot parse integer from empty string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = check(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error + "\n");
    }
    // One seat is still the one taken by `hold_seat`; none of the failed commands released it or
    // added to it.
    EXPECT_EQ(active("lic-1", "zantu"), 1u);
}

TEST_F(CheckCommand, MissingConfigFileIsSilent) {
    server.add_license("lic-1", "zantu", 3);
    const TempDir elsewhere;
    // `--config` stands before the subcommand, so the arguments are passed in full instead of
    // through `check`. A named file that does not exist must neither fail the command nor produce
    // a warning.
    auto r = test_support::run_exe(
        {"--config", (elsewhere / "absent.toml").string(), "check", "--server", server.addr()},
        exe_env(server.data_dir()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "License valid for zantu via " + server.addr() + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(CheckCommandConfig, BadConfigFileFailsBeforeAnyConnection) {
    const TempDir dir;
    // A usable identity is in place, so the failures in the loop come from the configuration file
    // and not from missing certificates.
    test_support::write_tls_identity(dir / "tls", test_support::make_tls_identity());
    test_support::write_file(dir / "syntax.toml", "licenses_dir = \n");
    // Valid TOML that lacks `licenses_dir`, so it gets past the syntax stage and is rejected for
    // its content.
    test_support::write_file(dir / "no_licenses_dir.toml", "license_path = \"/x/license.lic\"\n");
    test_support::write_file(dir / "good.toml", "licenses_dir = \"/x/licenses\"\n");
    std::filesystem::create_directory(dir / "a_directory.toml");

    // Records every connection, and closes it so that a client that got this
    // far ends with a handshake failure instead of waiting.
    Peer listener(std::vector<Step>{});
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> config;  // none: the data directory's license.toml
        // The file whose loading error the command is expected to print; in the last row it is the
        // default file, which is not named on the command line.
        std::filesystem::path loaded;
    };
    const Case cases[] = {
        {"syntax error", dir / "syntax.toml", dir / "syntax.toml"},
        {"no licenses_dir", dir / "no_licenses_dir.toml", dir / "no_licenses_dir.toml"},
        {"a directory", dir / "a_directory.toml", dir / "a_directory.toml"},
        {"default location", std::nullopt, dir / "license.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        if (c.config) {
            args = {"--config", c.config->string()};
        } else {
            // Written only for this row, so the earlier rows run without a default file. It stays
            // in place afterwards, and the final run still gets through because it names a good
            // file.
            test_support::write_file(dir / "license.toml", "licenses_dir = [\n");
        }
        args.insert(args.end(), {"check", "--server", listener.addr()});
        // The expected message comes from loading the same file in this process, so the test
        // follows the loader's wording and checks only that the command prints it unchanged with a
        // newline.
        const auto expected = license_core::config::load_agent_config(c.loaded);
        ASSERT_FALSE(expected);

        auto r = test_support::run_exe(args, exe_env(dir.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expected.error() + "\n");
        // Checked after every row, since one listener serves them all and its count only grows.
        EXPECT_EQ(listener.accepted(), 0u);
    }

    // A good file lets the check go on to connect.
    auto r = test_support::run_exe({"--config", (dir / "good.toml").string(), "check", "--server", listener.addr()},
                                   exe_env(dir.path()));
    EXPECT_EQ(r.status, 1);
    // Only the prefix is compared. It shows that the command got past the configuration and
    // connected; the rest depends on how the closed connection is reported.
    EXPECT_EQ(r.err.rfind("tls handshake: ", 0), 0u) << r.err;
    // The first connection of the whole test: the rows with bad files contributed none.
    EXPECT_EQ(listener.accepted(), 1u);
}

}  // namespace
