// Replicas as operators run them: built executables started with
// `server --sessions redis://...` on their own loopback ports, sharing one
// data directory (licences and TLS identity) and one redis-server. Skips when
// the machine has no redis-server.
#include "client.hpp"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "license_core/tls.hpp"
#include "process.hpp"
#include "redis_server.hpp"
#include "seat/redis_backend.hpp"
#include "seat_harness.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <barrier>
#include <csignal>
#include <optional>
#include <mutex>
#include <thread>

namespace {

namespace client = license_server::client;
namespace protocol = license_core::protocol;
namespace session = license_server::seat::session;
using test_support::ChildProcess;
using test_support::RedisServer;
using test_support::free_port;
using test_support::run_sync;

// Fixture for tests that run real server processes against one Redis. SetUp prepares only what the
// replicas share: the Redis server, the TLS files and one licence. Each test then starts as many
// replicas as it needs through start_replica, and any change to Redis, the TLS files or
// extra_options must come before that call, because a replica gets its settings at start.
class ReplicaProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so nothing below has
        // to cope with a missing Redis.
        if (RedisServer::executable().empty()) GTEST_SKIP() << "no redis-server on PATH (scripts/bootstrap.sh installs it)";
        redis.start();
        // The identity is kept in memory as well as on disk: the replicas read the files, while
        // tls() builds the client side from the same CA, so the two ends accept each other.
        identity = test_support::make_tls_identity();
        test_support::write_tls_identity(data.path() / "tls", identity);
        auto store = license_core::store::LicenseStore::open(data.path() / "licenses", data.path() / "license.lic");
        ASSERT_TRUE(store) << store.error().message;
        license_core::license::LicenseDocument doc;
        // Five seats of product cad under licence L-1. The tests later ask the store for exactly
        // this pair, L-1 and cad, when they count sessions.
        doc.payload = {1, "L-1", "cad", "customer", 5, {}, "issuer"};
        doc.signature = "sig";
        ASSERT_TRUE(store->add_document(doc));
    }

    // Starts a replica and waits until it listens; its address in `addr`.
    std::unique_ptr<ChildProcess> start_replica(std::string& addr) {
        // The address is set before the process is built, since args() puts it on the command
        // line; the caller uses the same string to connect.
        addr = "127.0.0.1:" + std::to_string(free_port());
        auto p = std::make_unique<ChildProcess>(
            args(addr),
            std::map<std::string, std::optional<std::string>>{{"LICENSE_SERVER_DATA_DIR", data.path().string()},
                                                              {"LICENSE_SERVER_TLS_DIR", std::nullopt},
                                                              {"NO_COLOR", "1"},
                                                              {"SPDLOG_LEVEL", std::nullopt}});
        // Without this wait a client could connect before the port is open. On failure the process
        // gets up to 5 seconds to end so that its status and output can be reported, and the null
        // result must be checked by the caller.
        if (!p->wait_for_line("seat server listening")) {
            const auto r = p->wait(std::chrono::seconds(5));
            ADD_FAILURE() << "replica did not listen; status " << r.status << "\n" << r.out << r.err;
            return nullptr;
        }
        return p;
    }

    std::vector<std::string> args(const std::string& addr) const {
        // Every replica gets the same Redis URL and the same prefix, which is what makes them
        // share sessions. A test that looks into the store itself must also use the prefix "exe",
        // or it would count 0.
        std::vector<std::string> out{"server", "--bind", addr, "--sessions", redis.url(), "--sessions-prefix", "exe"};
        out.insert(out.end(), extra_options.begin(), extra_options.end());
        return out;
    }

    license_core::tls::ClientTlsConfig tls() const {
        return license_core::tls::ClientTlsConfig::from_pem(identity.ca_pem, identity.client_pem, identity.client_key)
            .value();
    }

    RedisServer redis;
    test_support::TempDir data;
    test_support::TlsIdentity identity;
    std::vector<std::string> extra_options;  // more server options
};

TEST_F(ReplicaProcesses, ClientsOfAKilledReplicaCarryOnThroughAnother) {
    std::string addr_a, addr_b;
    auto a = start_replica(addr_a);
    auto b = start_replica(addr_b);
    ASSERT_TRUE(a && b);

    // The seat is taken through the first replica only; the second one has not seen this token in
    // any request.
    auto seat = run_sync(client::checkout(addr_a, "cad", tls()));
    ASSERT_TRUE(seat) << seat.error().render();
    // SIGKILL leaves the process no chance to hand over or clean up, so the session can survive
    // only in Redis. The expected status is 128 + 9 = 137.
    a->send_signal(SIGKILL);
    EXPECT_EQ(a->wait().status, 128 + SIGKILL);

    // The heartbeat carries the token issued by the dead replica. One seat in use in the answer
    // shows that the second replica found that session and did not count it as a new one.
    auto kept = run_sync(client::send_message(addr_b, protocol::HeartbeatRequest{seat->session_token, "cad"}, tls()));
    ASSERT_TRUE(kept) << kept.error().render();
    const auto* hb = std::get_if<protocol::HeartbeatResponse>(&*kept);
    ASSERT_TRUE(hb) << protocol::to_json(*kept).value_or("?");
    EXPECT_EQ(hb->seats_in_use, 1u);

    // An ordered stop of the last replica leaves the session in the store.
    b->send_signal(SIGTERM);
    const auto r = b->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    // The URL is parsed and written out again so that the comparison uses the same normal form as
    // to_url gives, not the raw text from the fixture.
    EXPECT_NE(r.out.find("sessions=" + session::to_url(*session::parse_redis_url(redis.url())) + " evicted=0"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("leaving seat sessions to the other replicas"), std::string::npos) << r.out;

    // Both replicas have ended by now, so a backend of the test's own reads the count straight
    // from Redis. A count of 1 means that the ordered stop removed nothing.
    session::RedisOptions options;
    options.address = *session::parse_redis_url(redis.url());
    options.prefix = "exe";
    session::RedisBackend look(options);
    ASSERT_TRUE(look.wait_connected(std::chrono::seconds(5)));
    EXPECT_EQ(look.active_count("L-1", "cad").value(), 1u);
}

// An ordered stop answers the requests in flight before the replica exits:
// a checkout waiting on a stalled store gets its "unavailable", not a cut
// connection.
TEST_F(ReplicaProcesses, AnOrderedStopAnswersTheRequestsInFlight) {
    std::string addr;
    auto replica = start_replica(addr);
    ASSERT_TRUE(replica);
    // Redis is paused only after the replica listens, so the start is not affected and the stall
    // hits just the checkout below.
    redis.pause();
    std::optional<std::expected<protocol::ServerMessage, license_core::ErrorChain>> reply;
    // The request blocks until it is answered, so it needs a thread of its own while this one
    // sends the signal. The thread writes `reply`, which is read only after the join.
    std::thread client([&] { reply = run_sync(client::send_message(addr, protocol::CheckoutRequest{"cad", {}, {}}, tls())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the request waits on the store
    replica->send_signal(SIGTERM);
    client.join();
    // Redis resumes only after the client has its answer, so that answer cannot have come from a
    // store that recovered in time.
    redis.resume();
    const auto r = replica->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    // Two layers are checked: the optional is empty if no reply was stored, and the expected holds
    // an error if the connection failed. Only a real server message passes both.
    ASSERT_TRUE(reply && *reply) << (reply ? reply->error().render() : "no reply");
    EXPECT_EQ(protocol::to_json(**reply).value(),
              R"({"type":"error","code":"unavailable","message":"session store unavailable"})");
    EXPECT_EQ(r.out.find("stopped with requests unanswered"), std::string::npos) << r.out;
}

TEST_F(ReplicaProcesses, APasswordComesFromAFileAndNeverShows) {
    // SetUp has already started Redis without a password, so it is stopped and started again with
    // one. The replica started below takes its URL from the fixture after this restart.
    redis.stop();
    redis.start({"--requirepass", "s3cret-pw"});
    // The file ends with a newline that is not part of the password Redis was given. The
    // successful checkout below shows that the newline does no harm.
    test_support::write_file(data.path() / "redis-password", "s3cret-pw\n");
    extra_options = {"--sessions-password-file", (data.path() / "redis-password").string()};

    std::string addr;
    auto replica = start_replica(addr);
    ASSERT_TRUE(replica);
    auto seat = run_sync(client::checkout(addr, "cad", tls()));
    EXPECT_TRUE(seat) << seat.error().render();
    replica->send_signal(SIGTERM);
    const auto r = replica->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    // Searching for a part of the password also catches output that shows it cut short.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("session store unavailable"), std::string::npos) << r.out;

    // Without the password the store refuses every operation.
    session::RedisOptions options;
    options.address = *session::parse_redis_url(redis.url());
    session::RedisBackend refused(options);
    EXPECT_FALSE(refused.wait_connected(std::chrono::seconds(5)));
    EXPECT_EQ(refused.evict_stale().error(), session::StoreError::unavailable());
}

}  // namespace

namespace {

// Three replicas on one Redis enforce one reservation exactly: 30 clients of
// two groups race through them for 10 seats, 4 of which are kept for the 4
// clients of one group. Each of the 4 gets its seat, the crowd the other 6,
// and no more than 10 are ever granted.
TEST_F(ReplicaProcesses, ThreeReplicasHoldOneReservationExactly) {
    // Replaces the identity that SetUp wrote with one whose CA can issue a certificate per client
    // name. The fixture's own copy stays as it was, so tls() does not fit these replicas and each
    // client brings its own configuration.
    test_support::TestCa ca;
    auto server = ca.issue_server();
    test_support::TlsIdentity id;
    id.ca_pem = ca.cert_pem();
    id.server_pem = server.cert_pem;
    id.server_key = server.key_pem;
    const auto plain = ca.issue_client();
    id.client_pem = plain.cert_pem;
    id.client_key = plain.key_pem;
    test_support::write_tls_identity(data.path() / "tls", id);
    {
        // The block closes the store before any replica opens the same directory. The new licence
        // has 10 seats of another product, so the cad licence from SetUp plays no part in the
        // counts.
        auto store = license_core::store::LicenseStore::open(data.path() / "licenses", data.path() / "license.lic");
        ASSERT_TRUE(store);
        license_core::license::LicenseDocument doc;
        doc.payload = {1, "Z-1", "zantu", "customer", 10, {}, "issuer"};
        doc.signature = "sig";
        ASSERT_TRUE(store->add_document(doc));
    }
    // The policy sorts clients by the names in their certificates: design-3 falls under design-*,
    // stud-0 under stud-*. With 4 of 10 seats reserved, clients outside the group can get at most
    // 10 - 4 = 6.
    test_support::write_file(data.path() / "policy.toml", R"toml(
[groups]
design = ["design-*"]
students = ["stud-*"]

[[rule]]
product = "zantu"
reserve = 4
for     = "group:design"
)toml");

    std::string addrs[3];
    std::unique_ptr<ChildProcess> replicas[3];
    for (int i = 0; i < 3; ++i) {
        replicas[i] = start_replica(addrs[i]);
        ASSERT_TRUE(replicas[i]);
    }
    struct Client {
        std::string cn;
        license_core::tls::ClientTlsConfig tls;
    };
    std::vector<Client> clients;
    for (int i = 0; i < 30; ++i) {
        // Interleaved, so that the group's clients are spread through the crowd.
        const auto cn = i % 7 == 3 && i < 28 ? "design-" + std::to_string(i) : "stud-" + std::to_string(i);
        const auto pair = ca.issue_client(cn);
        clients.push_back(
            {cn, license_core::tls::ClientTlsConfig::from_pem(ca.cert_pem(), pair.cert_pem, pair.key_pem).value()});
    }
    ASSERT_EQ(std::ranges::count_if(clients, [](const Client& c) { return c.cn.starts_with("design-"); }), 4);

    std::mutex mu;
    std::vector<std::string> granted, refusals;
    // The count must equal the number of client threads: with fewer arrivals every thread would
    // wait for ever.
    std::barrier start(30);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto reply = run_sync(client::send_message(addrs[i % 3], protocol::CheckoutRequest{"zantu", {}, {}}, clients[i].tls));
            // The lock is taken after the request has finished. Taken earlier, it would make the
            // checkouts run one after another and end the race.
            std::lock_guard lock(mu);
            if (!reply) {
                refusals.push_back(clients[i].cn + ": " + reply.error().render());
            } else if (std::holds_alternative<protocol::CheckoutResponse>(*reply)) {
                granted.push_back(clients[i].cn);
            } else if (const auto* e = std::get_if<protocol::ErrorResponse>(&*reply); e && e->code == "no_seats") {
                // An expected refusal is stored as its bare message. The other failures get the
                // client's name in front, so they cannot match the texts allowed below and show up
                // with their cause.
                refusals.push_back(e->message);
            } else {
                refusals.push_back(clients[i].cn + ": " + protocol::to_json(*reply).value_or("?"));
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(granted.size(), 10u);
    EXPECT_EQ(std::ranges::count_if(granted, [](const std::string& cn) { return cn.starts_with("design-"); }), 4);
    EXPECT_EQ(refusals.size(), 20u);
    for (const auto& r : refusals) {
        // Two texts are allowed because the reason depends on arrival order: the seats left may be
        // held for the group, or all 10 may be taken already.
        EXPECT_TRUE(r == "all seats in use" || r.starts_with("4 seats of product zantu reserved for group design"))
            << r;
    }
    session::RedisOptions options;
    options.address = *session::parse_redis_url(redis.url());
    options.prefix = "exe";
    session::RedisBackend look(options);
    ASSERT_TRUE(look.wait_connected(std::chrono::seconds(5)));
    // The store must agree with what the clients were told: 10 sessions for 10 grants, with
    // nothing left behind by the 20 refusals.
    EXPECT_EQ(look.active_count("Z-1", "zantu").value(), 10u);
}

}  // namespace
