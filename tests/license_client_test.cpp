// liblicense-client against the built server executable: seats held through
// heartbeats, replicas that die, a peer that never answers, sessions ended
// by an administrator or a restart, and client.toml. Heartbeats run every few
// hundred milliseconds through the library's internal timing override.
#include "client.hpp"
#include "internal.hpp"
#include "license_client.h"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "license_core/tls.hpp"
#include "process.hpp"
#include "redis_server.hpp"
#include "seat_harness.hpp"
#include "settings.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace client = license_server::client;
namespace protocol = license_core::protocol;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::RedisServer;
using test_support::free_port;
using test_support::run_sync;

// Drives the C interface of the licence client against server processes and compares what the
// library says with what the server counts. The fixture writes one data directory, starts servers
// on it and builds clients that by default report state changes to one shared log. A test calls
// add_license, then start_server, then make_client and checkout, because the later steps read the
// identity files and address the earlier ones set up. The owning pointers below let a test that
// stops early still release its handles. The settings tests at the end need no server.
struct OptionsFree {
    void operator()(lc_options* o) const { lc_options_free(o); }
};
// Freeing a client also checks in the seats it still holds, so letting a ClientPtr go out of scope
// talks to the server as well as releasing memory.
struct ClientFree {
    void operator()(lc_client* c) const { lc_client_free(c); }
};
// The null error argument drops the outcome of the release. Tests that care about the result call
// lc_seat_release themselves on the pointer given up by the SeatPtr, which also keeps this deleter
// from releasing the seat twice.
struct SeatFree {
    void operator()(lc_seat* s) const { lc_seat_release(s, nullptr); }
};
using ClientPtr = std::unique_ptr<lc_client, ClientFree>;
using SeatPtr = std::unique_ptr<lc_seat, SeatFree>;

// Every state change the callback heard, in order.
class StateLog {
public:
    // Static, so that it fits the C callback type; the StateLog itself arrives through the user
    // pointer given to lc_set_state_callback. It can run on the library's own thread while the
    // test reads the log, hence the lock around both vectors.
    static void record(lc_seat*, lc_state state, const lc_error* reason, void* self) {
        auto* log = static_cast<StateLog*>(self);
        std::lock_guard lock(log->mu_);
        log->states_.push_back(state);
        // A null reason is stored as LC_OK, which keeps reasons_ the same length as states_ and
        // lets index i in both describe the same change.
        log->reasons_.push_back(reason != nullptr ? reason->code : LC_OK);
        log->cv_.notify_all();
    }
    // Waits until `state` was heard (after the first `from` changes).
    bool wait_for(lc_state state, std::chrono::milliseconds timeout, std::size_t from = 0) {
        std::unique_lock lock(mu_);
        // The predicate is checked before the first sleep, so a state heard before the call
        // returns true at once. The result is false only when the timeout passes without a match.
        return cv_.wait_for(lock, timeout, [&] {
            // Scans the history rather than the latest entry, so a state that was quickly followed
            // by another is still found. With {LC_RECONNECTING, LC_HELD} heard, from = 2 skips
            // both and waits for a new change.
            for (std::size_t i = from; i < states_.size(); ++i) {
                if (states_[i] == state) return true;
            }
            return false;
        });
    }
    // Returns a copy made under the lock, so the caller can compare it while further changes
    // arrive.
    std::vector<lc_state> states() {
        std::lock_guard lock(mu_);
        return states_;
    }
    lc_code last_reason() {
        std::lock_guard lock(mu_);
        return reasons_.empty() ? LC_OK : reasons_.back();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<lc_state> states_;
    std::vector<lc_code> reasons_;
};

// A data directory with a TLS identity and one licence document ("L-1", product
// "cad"), served by server executables started on loopback ports.
class ClientLibrary : public ::testing::Test {
protected:
    // Must run before start_server and make_client: it fills the identity that admin_tls reads and
    // writes the files both sides load. The ASSERT macros leave only this function, not the
    // calling test.
    void add_license(std::uint32_t seats) {
        identity = test_support::make_tls_identity();
        test_support::write_tls_identity(data.path() / "tls", identity);
        auto store = license_core::store::LicenseStore::open(data.path() / "licenses", data.path() / "license.lic");
        ASSERT_TRUE(store) << store.error().message;
        license_core::license::LicenseDocument doc;
        // The fifth value is the seat limit the tests vary. The empty braces are the feature list,
        // and L-1 and cad are the names the other helpers and tests ask for.
        doc.payload = {1, "L-1", "cad", "customer", seats, {}, "issuer"};
        doc.signature = "sig";
        ASSERT_TRUE(store->add_document(doc));
    }

    // Every server of a test shares the fixture's data directory, so a restarted server or a
    // second replica serves the same licence and TLS identity. Options in extra follow the bind
    // address on the command line.
    std::unique_ptr<ChildProcess> start_server(const std::string& addr, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"server", "--bind", addr};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<ChildProcess>(
            args, std::map<std::string, std::optional<std::string>>{{"LICENSE_SERVER_DATA_DIR", data.path().string()},
                                                                    {"LICENSE_SERVER_TLS_DIR", std::nullopt},
                                                                    {"NO_COLOR", "1"},
                                                                    {"SPDLOG_LEVEL", std::nullopt}});
        // Returning only after this line has been printed means that a client may connect straight
        // away. On failure the process output goes into the test report and the caller gets null,
        // which is why callers assert the pointer; ASSERT macros cannot be used in a function that
        // returns a value.
        if (!p->wait_for_line("seat server listening")) {
            const auto r = p->wait(5s);
            ADD_FAILURE() << "server did not listen; status " << r.status << "\n" << r.out << r.err;
            return nullptr;
        }
        return p;
    }

    // The address is chosen before a server exists, so a test can hand it to a client and later
    // start another server on the same one.
    static std::string loopback() { return "127.0.0.1:" + std::to_string(free_port()); }

    // Status and release requests are sent with the administrator's certificate, separate from the
    // one the library client uses. Reading identity at call time picks up an identity that a test
    // has replaced.
    license_core::tls::ClientTlsConfig admin_tls() const {
        return license_core::tls::ClientTlsConfig::from_pem(identity.ca_pem, identity.admin_pem, identity.admin_key)
            .value();
    }

    // Seats of L-1 in use, as the server at `addr` counts them.
    std::optional<std::uint32_t> seats_in_use(const std::string& addr) const {
        // An empty result means that the exchange failed, the reply was of another type or no
        // licence was listed. It never equals a number, so a comparison with 0u fails instead of
        // taking an unreachable server for a free seat.
        auto reply = run_sync(client::send_message(addr, protocol::StatusRequest{}, admin_tls()));
        if (!reply) return std::nullopt;
        const auto* status = std::get_if<protocol::StatusResponse>(&*reply);
        if (status == nullptr || status->licenses.empty()) return std::nullopt;
        // The first entry is enough because the store holds a single licence.
        return status->licenses.front().seats_in_use;
    }

    // Names only the licence, no session, and returns how many sessions the server says it ended.
    // A failed exchange also gives 0, so tests that need the release to have happened compare the
    // result with 1.
    std::uint32_t release_all(const std::string& addr) const {
        protocol::ReleaseRequest request;
        request.license_id = "L-1";
        auto reply = run_sync(client::send_message(addr, request, admin_tls()));
        const auto* released = reply ? std::get_if<protocol::ReleaseResponse>(&*reply) : nullptr;
        return released != nullptr ? released->released : 0;
    }

    // `pair`: the client certificate's files in the identity's directory, without ".pem" and ".key".
    ClientPtr make_client(const std::vector<std::string>& servers, std::chrono::milliseconds heartbeat = 300ms,
                          const std::string& pair = "client") {
        // The options are freed when this function returns, while the client made from them goes
        // on running.
        std::unique_ptr<lc_options, OptionsFree> o(lc_options_new());
        const auto tls = data.path() / "tls";
        EXPECT_EQ(lc_options_set_tls_files(o.get(), (tls / "ca.pem").c_str(), (tls / (pair + ".pem")).c_str(),
                                           (tls / (pair + ".key")).c_str(), nullptr),
                  LC_OK);
        // The order of servers matters to the tests: a stalled or soon to be killed peer is put
        // ahead of the one expected to answer.
        for (const auto& s : servers) EXPECT_EQ(lc_options_add_server(o.get(), s.c_str(), nullptr), LC_OK);
        EXPECT_EQ(lc_options_set_limits(o.get(), 2000, 700, 3000, nullptr), LC_OK);
        // The public setter refuses heartbeats under 5 seconds, so the period is set through the
        // internal hook; 300 ms lets a test see several heartbeats within a second or two.
        license_client::internal::set_timing(o.get(), heartbeat, license_client::SESSION_STALE_AFTER);
        lc_error err{};
        ClientPtr c(lc_client_new(o.get(), &err));
        EXPECT_TRUE(c) << err.message;
        // Installed before any checkout, so no change is missed. The log is a fixture member and
        // outlives the clients and seats local to a test body, which keeps the pointer valid for
        // late callbacks.
        if (c) lc_set_state_callback(c.get(), StateLog::record, &log);
        return c;
    }

    // Failure is recorded with EXPECT and gives back a null SeatPtr, so callers assert the result
    // before using the seat.
    SeatPtr checkout(lc_client* c, const char* product = "cad") {
        lc_seat* seat = nullptr;
        lc_error err{};
        EXPECT_EQ(lc_checkout(c, product, &seat, &err), LC_OK) << err.message;
        return SeatPtr(seat);
    }

    test_support::TempDir data;
    test_support::TlsIdentity identity;
    StateLog log;
};

TEST_F(ClientLibrary, HoldsASeatThroughHeartbeatsAndChecksItIn) {
    add_license(1);
    const auto addr = loopback();
    auto server = start_server(addr);
    ASSERT_TRUE(server);
    auto c = make_client({addr});
    auto seat = checkout(c.get());
    ASSERT_TRUE(seat);

    lc_info first{};
    ASSERT_EQ(lc_seat_info(seat.get(), &first, nullptr), LC_OK);
    EXPECT_STREQ(first.license_id, "L-1");
    EXPECT_STREQ(first.product_id, "cad");
    EXPECT_EQ(first.seats_in_use, 1u);
    EXPECT_EQ(first.max_seats, 1u);
    EXPECT_EQ(first.oauth_config, nullptr);
    EXPECT_EQ(first.state, LC_HELD);

    // Heartbeats move the expiry on; the server counts one seat throughout.
    lc_info later{};
    // Polls for up to 5 seconds (50 rounds of 100 ms) instead of sleeping for a fixed time. The
    // info is cleared before each refill; on success the break skips that, so the values are still
    // there for the comparison below.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(lc_seat_info(seat.get(), &later, nullptr), LC_OK);
        if (later.expires_at > first.expires_at) break;
        lc_info_clear(&later);
    }
    EXPECT_GT(later.expires_at, first.expires_at);
    lc_info_clear(&first);
    lc_info_clear(&later);
    EXPECT_EQ(seats_in_use(addr), 1u);

    // The only seat is held: a second checkout is refused at once, and waiting runs out.
    lc_seat* other = nullptr;
    lc_error err{};
    EXPECT_EQ(lc_checkout(c.get(), "cad", &other, &err), LC_ERR_NO_SEATS);
    EXPECT_STREQ(err.message, "no seat free for product cad");
    EXPECT_EQ(other, nullptr);
    // With a wait of 1500 ms, the bounds of 1400 and 2900 ms show that the call did wait and that
    // it did not run on for long past the caller's limit.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(lc_checkout_wait(c.get(), "cad", 1500, &other, &err), LC_ERR_NO_SEATS);
    // The wait ends with the caller's time, not the server's retry interval.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms);
    EXPECT_STREQ(err.message, "no seat free for product cad: waiting in line, position 1 of 1");
    // An unknown product and an empty one fail differently: the first as an invalid licence, the
    // second as a bad argument.
    EXPECT_EQ(lc_checkout(c.get(), "nothing", &other, &err), LC_ERR_INVALID_LICENSE);
    EXPECT_EQ(lc_checkout(c.get(), "", &other, &err), LC_ERR_ARGUMENT);

    // release() hands over the raw pointer, so the check-in happens once and its code can be
    // tested.
    ASSERT_EQ(lc_seat_release(seat.release(), &err), LC_OK) << err.message;
    EXPECT_EQ(seats_in_use(addr), 0u);
    // Checkout, heartbeats, refused checkouts and the caller's own release make no callback; the
    // log is for changes the caller did not ask for.
    EXPECT_TRUE(log.states().empty());

    // lc_client_free checks in what is still held; the handle outlives the client.
    auto kept = checkout(c.get());
    ASSERT_TRUE(kept);
    EXPECT_EQ(seats_in_use(addr), 1u);
    // The client goes first on purpose. The kept handle must still answer lc_seat_state
    // afterwards, and its deleter still runs on it at the end of the test.
    c.reset();
    EXPECT_EQ(seats_in_use(addr), 0u);
    EXPECT_EQ(lc_seat_state(kept.get()), LC_RELEASED);
}

TEST_F(ClientLibrary, AWaitingCheckoutQueuesAndTheFreedSeatIsItsBeforeAPlainCheckout) {
    add_license(1);
    // An identity whose CA also signs a second client's certificate.
    const test_support::TestCa ca;
    const auto server_pair = ca.issue_server();
    const auto client_pair = ca.issue_client();
    const auto admin_pair = ca.issue_client("license-admin");
    const auto waiter_pair = ca.issue_client("waiter");
    // Replaces the identity made by add_license before the server starts, so that server, holder,
    // waiter and administrator share one CA. The member has to change along with the files, since
    // admin_tls reads the member and make_client the files.
    identity = {ca.cert_pem(),         server_pair.cert_pem, server_pair.key_pem, client_pair.cert_pem,
                client_pair.key_pem,   admin_pair.cert_pem,  admin_pair.key_pem};
    const auto tls = data.path() / "tls";
    test_support::write_tls_identity(tls, identity);
    test_support::write_file(tls / "waiter.pem", waiter_pair.cert_pem);
    test_support::write_file(tls / "waiter.key", waiter_pair.key_pem);
    std::filesystem::permissions(tls / "waiter.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto addr = loopback();
    auto server = start_server(addr);
    ASSERT_TRUE(server);

    auto holder = make_client({addr});
    auto held = checkout(holder.get());
    ASSERT_TRUE(held);
    // A certificate of its own makes the waiter a different client from the holder, which the
    // later refusal depends on.
    auto waiter = make_client({addr}, 300ms, "waiter");
    // Both variables are written by the thread and read only after join(), so they need no lock.
    // The code starts as LC_ERR_INTERNAL so that only a completed checkout can turn it into LC_OK.
    lc_seat* waited = nullptr;
    lc_code waited_code = LC_ERR_INTERNAL;
    std::thread waiting([&] {
        lc_error err{};
        waited_code = lc_checkout_wait(waiter.get(), "cad", 20000, &waited, &err);
    });
    // The waiter has asked once and been queued; the seat frees meanwhile.
    std::this_thread::sleep_for(700ms);
    lc_error err{};
    ASSERT_EQ(lc_seat_release(held.release(), &err), LC_OK) << err.message;
    // The freed seat is the waiter's until its next ask: another client's
    // plain checkout is refused, where without the line it would win.
    lc_seat* other = nullptr;
    // Asked straight after the release, before the waiter is expected to ask again. The seat is
    // free by count but kept for the head of the line, so the answer is LC_ERR_NO_SEATS.
    EXPECT_EQ(lc_checkout(holder.get(), "cad", &other, &err), LC_ERR_NO_SEATS);
    EXPECT_EQ(other, nullptr);
    waiting.join();
    EXPECT_EQ(waited_code, LC_OK);
    // Declared after the waiter client, so the seat is released before that client is freed.
    SeatPtr kept(waited);
    EXPECT_EQ(seats_in_use(addr), 1u);
}

TEST_F(ClientLibrary, CheckoutPassesOverAPeerThatNeverAnswers) {
    add_license(2);
    // Accepts connections (the kernel completes them) and never says a word.
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor listens from construction on, but
    // nothing accepts or runs the io_context, so a client can connect and then gets no handshake
    // reply.
    asio::ip::tcp::acceptor stalled(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto stalled_addr = "127.0.0.1:" + std::to_string(stalled.local_endpoint().port());
    const auto addr = loopback();
    auto server = start_server(addr);
    ASSERT_TRUE(server);

    // The stalled address comes first so that the checkout has to get past it to reach the real
    // server.
    auto c = make_client({stalled_addr, addr});
    const auto started = std::chrono::steady_clock::now();
    auto seat = checkout(c.get());
    ASSERT_TRUE(seat);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // one handshake limit, not forever
    // The next checkout starts with the server that answered.
    auto second = checkout(c.get());
    ASSERT_TRUE(second);
    // Five heartbeat periods of 300 ms. The empty log shows that the stalled peer in the list does
    // not disturb seats already held.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(lc_seat_state(seat.get()), LC_HELD);
    EXPECT_TRUE(log.states().empty());
    EXPECT_EQ(seats_in_use(addr), 2u);
}

TEST_F(ClientLibrary, AReleasedSessionIsCheckedOutAgainOrLost) {
    add_license(1);
    const auto addr = loopback();
    auto server = start_server(addr);
    ASSERT_TRUE(server);
    auto c = make_client({addr});
    auto seat = checkout(c.get());
    ASSERT_TRUE(seat);

    // Released by the administrator while the seat is free: the next heartbeat
    // hears unknown_session and checks out anew.
    ASSERT_EQ(release_all(addr), 1u);
    ASSERT_TRUE(log.wait_for(LC_HELD, 10s));
    // The exact list matters: one reconnect and one new hold, with no passing LC_LOST and no
    // repeated attempts in between.
    EXPECT_EQ(log.states(), (std::vector<lc_state>{LC_RECONNECTING, LC_HELD}));
    EXPECT_EQ(seats_in_use(addr), 1u);

    // Released again, and another client takes the seat first: lost.
    const auto tls = license_core::tls::ClientTlsConfig::from_pem(identity.ca_pem, identity.client_pem,
                                                                  identity.client_key)
                         .value();
    bool taken = false;
    // A race with the library, whose heartbeat may check the seat out again between the two calls.
    // A lost round is repeated with a new release, up to 20 times, until the direct checkout gets
    // the only seat.
    for (int i = 0; i < 20 && !taken; ++i) {
        release_all(addr);
        taken = run_sync(client::checkout(addr, "cad", tls)).has_value();
    }
    ASSERT_TRUE(taken);
    ASSERT_TRUE(log.wait_for(LC_LOST, 10s));
    EXPECT_EQ(log.last_reason(), LC_ERR_NO_SEATS);
    EXPECT_EQ(lc_seat_state(seat.get()), LC_LOST);
    std::this_thread::sleep_for(1s);  // no more heartbeats, no more checkouts
    EXPECT_EQ(log.states().back(), LC_LOST);
    // The one seat counted now belongs to the direct checkout, not to the lost handle.
    EXPECT_EQ(seats_in_use(addr), 1u);
}

TEST_F(ClientLibrary, ARestartedServerGivesTheSeatBackWithinOneHeartbeatPeriod) {
    add_license(1);
    const auto addr = loopback();
    auto server = start_server(addr);
    ASSERT_TRUE(server);
    constexpr auto period = 1s;
    auto c = make_client({addr}, period);
    auto seat = checkout(c.get());
    ASSERT_TRUE(seat);

    server->send_signal(SIGTERM);  // the memory store goes with it
    EXPECT_EQ(server->wait().status, 0);
    // Restarting only after the client has noticed the outage makes the next LC_HELD the result of
    // the restart. The first checkout logs nothing, so there is no earlier LC_HELD to match.
    ASSERT_TRUE(log.wait_for(LC_RECONNECTING, 10s));
    server = start_server(addr);
    ASSERT_TRUE(server);
    // Timing starts once the new server listens, so its start-up does not count towards the
    // period.
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.wait_for(LC_HELD, 10s));
    // One period, plus the exchanges themselves on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - back, period + 2s);
    EXPECT_EQ(seats_in_use(addr), 1u);
    EXPECT_EQ(lc_seat_state(seat.get()), LC_HELD);
}

TEST_F(ClientLibrary, AKilledReplicaLeavesTheSeatHeldThroughAnotherAndNeverCountsTwo) {
    if (RedisServer::executable().empty()) GTEST_SKIP() << "no redis-server on PATH (scripts/bootstrap.sh installs it)";
    RedisServer redis;
    redis.start();
    // Three seats leave room for a wrongly doubled session to show up; with a limit of one, a
    // second could not be counted.
    add_license(3);
    // Both replicas keep their sessions in the same Redis under the same prefix, so either can
    // renew or count a seat checked out through the other.
    const std::vector<std::string> shared{"--sessions", redis.url(), "--sessions-prefix", "lib"};
    const auto addr_a = loopback();
    const auto addr_b = loopback();
    auto a = start_server(addr_a, shared);
    auto b = start_server(addr_b, shared);
    ASSERT_TRUE(a && b);
    asio::io_context io;
    asio::ip::tcp::acceptor stalled(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto stalled_addr = "127.0.0.1:" + std::to_string(stalled.local_endpoint().port());

    // A serves the checkout; after it dies, heartbeats pass the stalled peer and reach B.
    auto c = make_client({addr_a, stalled_addr, addr_b});
    auto seat = checkout(c.get());
    ASSERT_TRUE(seat);
    // Asked of B although A served the checkout, which shows that the session is shared before A
    // is killed.
    EXPECT_EQ(seats_in_use(addr_b), 1u);
    a->send_signal(SIGKILL);
    // ChildProcess reports death by a signal as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(a->wait().status, 128 + SIGKILL);

    std::uint32_t most = 0;
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        // Keeps the highest count seen, so even a short spell with two sessions fails the test. A
        // failed query counts as 0 and cannot raise it.
        most = std::max(most, seats_in_use(addr_b).value_or(0));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(most, 1u);
    EXPECT_EQ(lc_seat_state(seat.get()), LC_HELD);
    // Stricter than the state check above: a seat that was lost for a moment and regained would be
    // LC_HELD again but leave entries here.
    EXPECT_TRUE(log.states().empty()) << "state changes: " << log.states().size();
    lc_info info{};
    ASSERT_EQ(lc_seat_info(seat.get(), &info, nullptr), LC_OK);
    EXPECT_EQ(info.seats_in_use, 1u);
    lc_info_clear(&info);

    ASSERT_EQ(lc_seat_release(seat.release(), nullptr), LC_OK);
    EXPECT_EQ(seats_in_use(addr_b), 0u);
}

TEST_F(ClientLibrary, CallbacksMayReleaseTheirSeatAndFreeTheirClient) {
    add_license(2);
    const auto addr = loopback();
    auto server = start_server(addr);
    ASSERT_TRUE(server);
    auto c = make_client({addr});
    // Lost for want of a licence: the callback releases the seat and frees the
    // client on the library's own thread.
    struct Ctx {
        lc_client* client;
        // Set on the library's thread and polled by the test, hence atomic.
        std::atomic<bool> done{false};
    } ctx{c.get()};
    // Takes the place of the StateLog callback that make_client installed, so log hears nothing in
    // this test.
    lc_set_state_callback(
        c.get(),
        [](lc_seat* seat, lc_state state, const lc_error*, void* user) {
            auto* ctx = static_cast<Ctx*>(user);
            if (state != LC_RECONNECTING) return;
            // The seat goes before its client, and done is set last, so the test goes on only
            // after both calls have returned inside the callback.
            lc_seat_release(seat, nullptr);
            lc_client_free(ctx->client);
            ctx->done = true;
        },
        &ctx);
    // A raw pointer, because the callback releases the seat and a SeatPtr would release it again.
    lc_seat* seat = nullptr;
    ASSERT_EQ(lc_checkout(c.get(), "cad", &seat, nullptr), LC_OK);
    ASSERT_EQ(release_all(addr), 1u);
    for (int i = 0; i < 100 && !ctx.done; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(ctx.done);
    (void)c.release();  // freed by the callback
    // Longer than one 300 ms heartbeat period, so a heartbeat or new checkout surviving the freed
    // client would show up in the count.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(seats_in_use(addr), 0u);
}

TEST(ClientSettings, FileKeysAndTheirErrors) {
    license_client::Settings s = license_client::default_settings();
    ASSERT_TRUE(license_client::apply_settings_text(R"(servers = ["10.0.0.5:9847", "10.0.0.6"]
ca = "ca.pem"
cert = "/etc/client.pem"
heartbeat_seconds = 5
connect_timeout_seconds = 3
)",
                                                    "client.toml", "/base", s));
    EXPECT_EQ(s.servers, (std::vector<std::string>{"10.0.0.5:9847", "10.0.0.6"}));
    // A relative path is joined to the base directory passed in, while an absolute one, as in the
    // next check, is kept unchanged.
    EXPECT_EQ(s.ca, "/base/ca.pem");
    EXPECT_EQ(s.cert, "/etc/client.pem");
    EXPECT_EQ(s.heartbeat, 5s);
    EXPECT_EQ(s.limits.connect, 3s);
    // The text does not set this limit, so the value from default_settings stays.
    EXPECT_EQ(s.limits.handshake, 10s);

    const struct {
        const char* text;
        // Only the start of the message is compared. That lets the last row check just the file
        // and line and leave the parser's own wording open.
        const char* error;
    } bad[] = {
        {"heartbeat_seconds = 4", "client.toml:1: heartbeat_seconds: expected a whole number of seconds from 5 to 80"},
        {"\nheartbeat_seconds = 81", "client.toml:2: heartbeat_seconds: expected a whole number of seconds from 5 to 80"},
        {"heartbeat_seconds = \"30\"", "client.toml:1: heartbeat_seconds: expected a whole number of seconds from 5 to 80"},
        {"servers = \"a:1\"", "client.toml:1: servers: expected an array of \"host:port\" strings"},
        {"servers = []", "client.toml:1: servers: expected at least one server"},
        {"servers = [\"a:70000\"]", "client.toml:1: servers: a:70000: number too large to fit in target type"},
        {"reply_timeout_seconds = 0", "client.toml:1: reply_timeout_seconds: expected a whole number of seconds from 1 to 300"},
        {"key = \"\"", "client.toml:1: key: expected a non-empty path"},
        {"heartbeat = 30", "client.toml:1: heartbeat: unknown key (known keys: servers, ca, cert, key, heartbeat_seconds, "
                           "connect_timeout_seconds, handshake_timeout_seconds, reply_timeout_seconds)"},
        {"servers = [", "client.toml:1: "},
    };
    for (const auto& c : bad) {
        // s still holds the two servers from the valid text, so a rejected text that changed them
        // would differ from this copy.
        auto before = s;
        auto r = license_client::apply_settings_text(c.text, "client.toml", "/base", s);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
        EXPECT_EQ(s.servers, before.servers) << c.text;  // nothing applied
    }
}

TEST(ClientSettings, OptionsAndClientsRefuseBadValuesWithTheirCode) {
    std::unique_ptr<lc_options, OptionsFree> o(lc_options_new());
    lc_error err{};
    // 4 lies just below the accepted range and 80 is its upper end, the same bounds as for the
    // file key.
    EXPECT_EQ(lc_options_set_heartbeat_seconds(o.get(), 4, &err), LC_ERR_ARGUMENT);
    EXPECT_STREQ(err.message, "heartbeat_seconds: expected 5 to 80, got 4");
    EXPECT_EQ(lc_options_set_heartbeat_seconds(o.get(), 80, &err), LC_OK);
    EXPECT_EQ(lc_options_add_server(o.get(), "host:x", &err), LC_ERR_ARGUMENT);
    EXPECT_EQ(lc_options_load_file(o.get(), "/nonexistent/client.toml", &err), LC_ERR_CONFIG);
    // Setting paths succeeds even for a missing file. The failure appears in lc_client_new, which
    // returns null and reports LC_ERR_TLS with the path in the message.
    EXPECT_EQ(lc_options_set_tls_files(o.get(), "/nonexistent/ca.pem", nullptr, nullptr, &err), LC_OK);
    EXPECT_EQ(lc_client_new(o.get(), &err), nullptr);
    EXPECT_EQ(err.code, LC_ERR_TLS);
    EXPECT_NE(std::string(err.message).find("/nonexistent/ca.pem"), std::string::npos) << err.message;
    EXPECT_STREQ(lc_strerror(LC_ERR_NO_SEATS), "no seat free");
    EXPECT_STREQ(lc_state_name(LC_RECONNECTING), "reconnecting");
}

}  // namespace
