// Seat sessions shared through Redis: the address syntax, the seat rules on
// the Redis clock, several in-process replicas on one store, and a store that
// goes away and comes back. Each test starts its own redis-server on a free
// loopback port (support/redis_server.hpp) and skips when there is none.
#include "license_core/log.hpp"
#include "license_core/protocol.hpp"
#include "redis_server.hpp"
#include "seat/redis_backend.hpp"
#include "seat/session.hpp"
#include "seat_harness.hpp"
#include "tls_identity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

namespace protocol = license_core::protocol;
namespace session = license_server::seat::session;
using session::Candidate;
using session::RedisBackend;
using test_support::RedisServer;
using test_support::SeatServer;

TEST(RedisUrl, ParsesAddressesAndRefusesTheRest) {
    struct Case {
        std::string_view text;
        bool tls;
        std::string_view host;
        std::uint16_t port;
        unsigned db;
    };
    const Case good[] = {
        {"redis://cache", false, "cache", 6379, 0},
        {"redis://10.0.0.5:6380/2", false, "10.0.0.5", 6380, 2},
        {"rediss://redis.example:6390", true, "redis.example", 6390, 0},
        {"redis://[::1]:7000/1", false, "::1", 7000, 1},
        {"rediss://[fd00::5]/3", true, "fd00::5", 6379, 3},
    };
    for (const auto& c : good) {
        const auto a = session::parse_redis_url(c.text);
        ASSERT_TRUE(a) << c.text << ": " << a.error();
        EXPECT_EQ(a->tls, c.tls) << c.text;
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
        EXPECT_EQ(a->db, c.db) << c.text;
    }
    EXPECT_EQ(session::to_url(*session::parse_redis_url("redis://[::1]")), "redis://[::1]:6379/0");

    const std::pair<std::string_view, std::string_view> bad[] = {
        {"memcached://h", "expected memory, redis://"},
        {"redis://", "the host is missing"},
        {"redis://:6379", "the host is missing"},
        {"redis://h:0", "the port must be a number from 1 to 65535"},
        {"redis://h:65536", "the port must be a number from 1 to 65535"},
        {"redis://h:", "the port must be a number from 1 to 65535"},
        {"redis://h:63x", "the port must be a number from 1 to 65535"},
        {"redis://h/", "the database must be a number"},
        {"redis://h/one", "the database must be a number"},
        {"redis://[::1", "unclosed '['"},
        {"redis://user:secret@h:6379", "a user or password in the URL is not accepted"},
    };
    for (const auto& [text, why] : bad) {
        const auto a = session::parse_redis_url(text);
        ASSERT_FALSE(a) << text;
        EXPECT_NE(a.error().find(why), std::string::npos) << text << ": " << a.error();
        EXPECT_EQ(a.error().find("secret"), std::string::npos) << "the password is echoed: " << a.error();
    }
}

class RedisTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (RedisServer::executable().empty()) GTEST_SKIP() << "no redis-server on PATH (scripts/bootstrap.sh installs it)";
        redis.start();
    }

    // A backend on the test's server, connected.
    std::shared_ptr<RedisBackend> backend(std::string prefix = "test") {
        session::RedisOptions options;
        options.prefix = std::move(prefix);
        return backend(std::move(options));
    }
    // The same with `options` (its address is the test server's).
    std::shared_ptr<RedisBackend> backend(session::RedisOptions options) {
        options.address = *session::parse_redis_url(redis.url());
        auto b = std::make_shared<RedisBackend>(std::move(options));
        EXPECT_TRUE(b->wait_connected(std::chrono::seconds(5)));
        return b;
    }

    // Polls `ok` every 50 ms until it holds, at most `limit`.
    template <typename Pred>
    static bool eventually(Pred ok, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!ok()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Runs one command on the server directly.
    void command(const char* text) {
        redisContext* c = redisConnect("127.0.0.1", redis.port());
        ASSERT_TRUE(c && !c->err);
        auto* reply = static_cast<redisReply*>(redisCommand(c, text));
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->type, REDIS_REPLY_ERROR) << reply->str;
        freeReplyObject(reply);
        redisFree(c);
    }

    RedisServer redis;
};

// Two sessions whose tokens share their first 8 characters, written in the
// layout of a server that kept no token or count index (tokens are random,
// so a checkout cannot make them): the indexes are rebuilt from the
// sessions, and again when such a server writes once more.
TEST_F(RedisTest, AnAmbiguousPrefixReleasesNothingAndIndexesFollowOlderWriters) {
    auto b = backend();
    b->pin_clock(4'000'000'000);
    auto write_unindexed = [&](const char* token) {
        const auto key = fmt::format("test:session:{}", token);
        command(fmt::format("HSET {} license lic product p max_seats 5 heartbeat 4000000000", key).c_str());
        command(fmt::format("ZADD test:all 4000000000 {}", token).c_str());
        command(fmt::format("ZADD test:pool:3:lic:p 4000000000 {}", token).c_str());
    };
    write_unindexed("aaaaaaaa-0000-4000-8000-000000000001");
    write_unindexed("aaaaaaaa-0000-4000-8000-000000000002");
    EXPECT_EQ(b->release_prefix("aaaaaaaa").error().kind, session::ReleaseError::Kind::AmbiguousPrefix);
    EXPECT_EQ(b->active_count("lic", "p").value(), 2u);
    auto one = b->release_prefix("aaaaaaaa-0000-4000-8000-000000000002").value();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->token_prefix, "aaaaaaaa");
    EXPECT_EQ(b->active_count("lic", "p").value(), 1u);

    write_unindexed("bbbbbbbb-0000-4000-8000-000000000003");
    const auto counts = b->pool_counts().value();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].seats_in_use, 2u);
    auto other = b->release_prefix("bbbbbbbb").value();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->license_id, "lic");
    EXPECT_EQ(b->status_snapshot({}).value().pools.at(0).sessions.size(), 1u);
}

// The staleness edges on the store's clock are in session_backends_test. A
// store clock that steps back (a failover to a replica behind by minutes)
// keeps sessions as long as they are not yet expired by it.
TEST_F(RedisTest, AStoreClockThatStepsBackKeepsUnexpiredSessions) {
    auto a = backend();
    auto b = backend();
    constexpr std::int64_t T = 2'000'000'000;
    const Candidate lic[] = {{"lic", 2}};
    a->pin_clock(T);
    b->pin_clock(T);
    ASSERT_TRUE(a->checkout_best("p", lic).value());
    a->pin_clock(T - 200);
    b->pin_clock(T - 200);
    EXPECT_EQ(b->active_count("lic", "p").value(), 1u);
}

TEST_F(RedisTest, ReplicasShareSessionsAndPrefixesSeparateInstallations) {
    auto a = backend();
    auto b = backend();
    auto other = backend("other-installation");
    const Candidate lic[] = {{"lic", 1}};
    auto g = a->checkout_best("p", lic).value();
    ASSERT_TRUE(g);
    EXPECT_EQ(b->checkout_best("p", lic).value(), std::nullopt);     // the one seat is taken, seen from b
    EXPECT_TRUE(other->checkout_best("p", lic).value().has_value());  // another prefix counts apart
    EXPECT_TRUE(b->heartbeat(g->result.session_token).value().has_value());
    EXPECT_TRUE(b->checkin(g->result.session_token).value().has_value());
    EXPECT_EQ(a->active_count("lic", "p").value(), 0u);
}

TEST_F(RedisTest, AFlushedScriptCacheIsLoadedAgain) {
    auto b = backend();
    const Candidate lic[] = {{"lic", 5}};
    ASSERT_TRUE(b->checkout_best("p", lic).value());
    command("SCRIPT FLUSH");
    auto again = b->checkout_best("p", lic);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)->result.seats_in_use, 2u);
    EXPECT_EQ(b->active_count("lic", "p").value(), 2u);  // EVALSHA works again after the reload
}

TEST_F(RedisTest, AStoreThatGoesAwayIsUnavailableUntilItComesBack) {
    license_core::log::Capture capture;
    session::RedisOptions options;
    options.restore_window = std::chrono::milliseconds(0);  // the emptied store's window has its own test
    auto b = backend(options);
    const Candidate lic[] = {{"lic", 5}};
    ASSERT_TRUE(b->checkout_best("p", lic).value());

    redis.stop();
    for (int i = 0; i < 5; ++i) {
        auto refused = b->checkout_best("p", lic);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), session::StoreError::unavailable());
    }
    EXPECT_EQ(b->heartbeat("t").error(), session::StoreError::unavailable());

    redis.start();  // empty: no persistence
    ASSERT_TRUE(capture.wait_for("session store available again", std::chrono::seconds(15)));
    auto back = b->checkout_best("p", lic);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ((*back)->result.seats_in_use, 1u);
    EXPECT_EQ(capture.find("session store unavailable").size(), 1u);
    EXPECT_EQ(capture.find("session store available again").size(), 1u);
}

// A checkout whose caller was told "unavailable" during a stall must not
// hold a seat once the store resumes: its script refuses to insert after the
// caller's deadline. A short stall keeps the connection; a long one (beyond
// twice the wait) ends it, with the request already in the server's buffer.
TEST_F(RedisTest, ACheckoutRefusedDuringAStallTakesNoSeatWhenTheStoreResumes) {
    for (const auto stall : {std::chrono::milliseconds(900), std::chrono::milliseconds(1600)}) {
        SCOPED_TRACE(stall.count());
        license_core::log::Capture capture;
        session::RedisOptions options;
        options.request_timeout = std::chrono::milliseconds(500);
        auto b = backend(options);
        auto look = backend(session::RedisOptions{});  // the same key prefix
        const Candidate lic[] = {{"lic", 1}};

        redis.pause();
        const auto started = std::chrono::steady_clock::now();
        auto refused = b->checkout_best("p", lic);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), session::StoreError::unavailable());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
        std::this_thread::sleep_for(stall - std::chrono::milliseconds(500));
        redis.resume();

        ASSERT_TRUE(eventually([&] { return look->active_count("lic", "p").has_value(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the refused script has run by now
        EXPECT_EQ(look->active_count("lic", "p").value(), 0u);
        EXPECT_TRUE(capture.find("refused checkout undone").empty()) << "the seat was taken, then given back";
        EXPECT_TRUE(look->checkout_best("p", lic).value().has_value());
        ASSERT_TRUE(look->release_all());
    }
}

// A store that refuses writes (read-only after a failover, out of memory)
// reads fine: every refused write must say "unavailable", never "no seat" or
// "unknown session"; a refused check-in waits in the queue and is applied
// once the store takes writes again (out of memory, Redis still deletes); the
// probe behind /healthz fails meanwhile; the outage is logged once.
TEST_F(RedisTest, AStoreThatRefusesWritesIsUnavailableAndItsCheckinsWait) {
    struct Case {
        const char* refuse;
        const char* accept;
        const char* error;
        bool deletes;  // a check-in goes through
    };
    RedisServer elsewhere;  // never started: a primary that cannot be reached
    const auto replica_of = fmt::format("REPLICAOF 127.0.0.1 {}", elsewhere.port());
    const Case cases[] = {
        {replica_of.c_str(), "REPLICAOF NO ONE", "READONLY", false},
        {"CONFIG SET maxmemory 1", "CONFIG SET maxmemory 0", "OOM", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refuse);
        license_core::log::Capture capture;
        auto b = backend();
        const Candidate lic[] = {{"lic", 5}};
        auto held = b->checkout_best("p", lic).value();
        ASSERT_TRUE(held);
        auto leaving = b->checkout_best("p", lic).value();
        ASSERT_TRUE(leaving);

        command(c.refuse);
        EXPECT_EQ(b->checkout_best("p", lic).error(), session::StoreError::unavailable());
        EXPECT_EQ(b->heartbeat(held->result.session_token).error(), session::StoreError::unavailable());
        EXPECT_EQ(b->probe_writes().error(), session::StoreError::unavailable());
        auto returned = b->checkin(leaving->result.session_token).value();
        ASSERT_TRUE(returned);
        EXPECT_EQ(returned->queued, !c.deletes);
        EXPECT_EQ(b->active_count("lic", "p").value(), c.deletes ? 1u : 2u);  // reads still work
        const auto warned = capture.find("session store unavailable");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_TRUE(warned[0].get("error").value_or("").starts_with(c.error)) << warned[0].get("error").value_or("");

        command(c.accept);
        ASSERT_TRUE(eventually([&] { return b->active_count("lic", "p").value_or(9) == 1u; }));
        EXPECT_EQ(b->queued_checkins(), 0u);
        EXPECT_EQ(capture.find("queued checkin recorded").size(), c.deletes ? 0u : 1u);
        EXPECT_TRUE(b->probe_writes());
        EXPECT_TRUE(b->heartbeat(held->result.session_token).value().has_value());
        EXPECT_TRUE(capture.find("checkin not recorded").empty());
        ASSERT_TRUE(b->release_all());
    }
}

// The check-in queue's bounds: beyond its length the oldest goes (but not
// the one being tried: it may pass yet), and what waited longer than its age
// goes; each logged as "checkin not recorded".
TEST_F(RedisTest, CheckinsBeyondTheQueuesBoundsAreDroppedAndLogged) {
    struct Case {
        std::size_t limit;
        std::chrono::milliseconds age;
        std::chrono::milliseconds outage;
        std::size_t dropped;
        const char* reason;
    };
    const Case cases[] = {
        {2, std::chrono::seconds(60), std::chrono::milliseconds(0), 1, "queue full"},
        {10, std::chrono::milliseconds(300), std::chrono::milliseconds(800), 3, "the store was away too long"},
    };
    RedisServer elsewhere;  // never started: a primary that cannot be reached
    const auto replica_of = fmt::format("REPLICAOF 127.0.0.1 {}", elsewhere.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        license_core::log::Capture capture;
        session::RedisOptions options;
        options.checkin_queue_limit = c.limit;
        options.checkin_queue_age = c.age;
        auto b = backend(options);
        const Candidate lic[] = {{"lic", 5}};
        std::vector<std::string> tokens;
        for (int i = 0; i < 3; ++i) tokens.push_back(b->checkout_best("p", lic).value()->result.session_token);

        command(replica_of.c_str());  // read only
        for (const auto& t : tokens) EXPECT_TRUE(b->checkin(t).value()->queued);
        std::this_thread::sleep_for(c.outage);
        command("REPLICAOF NO ONE");

        ASSERT_TRUE(eventually([&] { return b->queued_checkins() == 0; }));
        EXPECT_EQ(b->active_count("lic", "p").value(), c.dropped);
        const auto lines = capture.find("checkin not recorded");
        ASSERT_EQ(lines.size(), c.dropped);
        EXPECT_EQ(lines[0].get("reason"), c.reason);
        // Exactly the sessions logged as not recorded still hold their seats.
        const auto logged = [&](const std::string& token) {
            return std::ranges::any_of(lines, [&](const auto& e) { return token.starts_with(*e.get("token_prefix")); });
        };
        for (const auto& t : tokens) EXPECT_EQ(b->heartbeat(t).value().has_value(), logged(t)) << t;
        ASSERT_TRUE(b->release_all());
    }
}

// A store restarted empty: each backend notices at its next connection (the
// epoch is gone) and logs it once. For the restore window, checkouts wait and
// the old holders' sessions come back, while seats remain; then checkouts
// resume.
TEST_F(RedisTest, AStoreRestartedEmptyLetsTheOldHoldersBackFirst) {
    license_core::log::Capture capture;
    session::RedisOptions options;
    options.restore_window = std::chrono::seconds(2);
    auto a = backend(options);
    auto b = backend(options);
    const Candidate lic[] = {{"lic", 2}};
    const auto first = a->checkout_best("p", lic).value()->result.session_token;
    const auto second = b->checkout_best("p", lic).value()->result.session_token;
    EXPECT_FALSE(a->restoring());

    redis.stop();
    redis.start();
    ASSERT_TRUE(eventually([&] { return capture.find("session store was emptied").size() == 2; }));
    const auto emptied_at = std::chrono::steady_clock::now();
    EXPECT_EQ(capture.find("session store was emptied")[0].level, license_core::log::Level::Error);

    EXPECT_TRUE(a->restoring());
    EXPECT_EQ(b->heartbeat(first).value(), std::nullopt);  // unknown until restored
    EXPECT_EQ(a->checkout_best("p", lic).error(), session::StoreError::unavailable());
    auto back = b->restore(first, "p", lic).value();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->result.session_token, first);
    EXPECT_TRUE(a->restore(second, "p", lic).value().has_value());
    EXPECT_EQ(a->restore("a-third-token-that-never-held-a-seat", "p", lic).value(), std::nullopt);  // full
    EXPECT_TRUE(a->heartbeat(first).value().has_value());
    EXPECT_TRUE(a->probe_writes());  // the same epoch: nothing new
    EXPECT_EQ(capture.find("session store was emptied").size(), 2u);

    ASSERT_TRUE(eventually([&] { return !a->restoring() && !b->restoring(); }, std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - emptied_at, std::chrono::milliseconds(1500));
    ASSERT_TRUE(b->checkin(first).value());
    EXPECT_TRUE(a->checkout_best("p", lic).value().has_value());
    EXPECT_EQ(a->restore("another-token", "p", lic).value(), std::nullopt);  // the window is over
}

// rediss://: the server's certificate must chain to the CA given and name
// the host dialled.
TEST_F(RedisTest, TlsConnectsOnlyToAVerifiedServer) {
    redis.stop();
    const test_support::TestCa ca;
    const test_support::TestCa stranger("another CA");
    test_support::TempDir dir;
    const auto server = ca.issue(test_support::LeafOptions{"redis", {"localhost"}, {"127.0.0.1"}, true, false,
                                                           test_support::KeyType::EcP256});
    test_support::write_file(dir / "server.pem", server.cert_pem);
    test_support::write_file(dir / "server.key", server.key_pem);
    test_support::write_file(dir / "ca.pem", ca.cert_pem());
    test_support::write_file(dir / "stranger.pem", stranger.cert_pem());
    redis.start({"--port", "0", "--tls-port", std::to_string(redis.port()), "--tls-cert-file",
                 (dir / "server.pem").string(), "--tls-key-file", (dir / "server.key").string(),
                 "--tls-ca-cert-file", (dir / "ca.pem").string(), "--tls-auth-clients", "no"});

    struct Case {
        std::string host;
        std::string ca_file;
        bool connects;
    };
    const Case cases[] = {
        {"127.0.0.1", "ca.pem", true},
        {"localhost", "ca.pem", true},
        {"127.0.0.1", "stranger.pem", false},  // not our CA
    };
    for (const auto& c : cases) {
        session::RedisOptions options;
        options.address = session::RedisAddress{true, c.host, redis.port(), 0};
        options.ca_file = dir / c.ca_file;
        RedisBackend b(options);
        EXPECT_EQ(b.wait_connected(std::chrono::seconds(5)), c.connects) << c.host << " " << c.ca_file;
        EXPECT_EQ(b.evict_stale().has_value(), c.connects) << c.host << " " << c.ca_file;
    }

    // A certificate for another name, from the right CA.
    redis.stop();
    const auto other = ca.issue(test_support::LeafOptions{"redis", {"elsewhere"}, {}, true, false,
                                                          test_support::KeyType::EcP256});
    test_support::write_file(dir / "server.pem", other.cert_pem);
    test_support::write_file(dir / "server.key", other.key_pem);
    redis.start({"--port", "0", "--tls-port", std::to_string(redis.port()), "--tls-cert-file",
                 (dir / "server.pem").string(), "--tls-key-file", (dir / "server.key").string(),
                 "--tls-ca-cert-file", (dir / "ca.pem").string(), "--tls-auth-clients", "no"});
    session::RedisOptions options;
    options.address = session::RedisAddress{true, "127.0.0.1", redis.port(), 0};
    options.ca_file = dir / "ca.pem";
    RedisBackend b(options);
    EXPECT_FALSE(b.wait_connected(std::chrono::seconds(5)));
}

// ---- replicas: in-process seat servers on one store ----------------------

class Replicas : public RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        if (IsSkipped()) return;
        auto identity = test_support::make_tls_identity();
        for (int i = 0; i < 3; ++i) {
            test_support::SeatServerOptions options;
            options.backend = backend();
            servers.push_back(std::make_unique<SeatServer>(options, identity));
            servers.back()->add_license("L-1", "cad", 20);
        }
    }

    static std::string token_of(const protocol::ServerMessage& m) {
        const auto* ok = std::get_if<protocol::CheckoutResponse>(&m);
        return ok ? ok->session_token : std::string();
    }

    std::vector<std::unique_ptr<SeatServer>> servers;
};

TEST_F(Replicas, FiftyClientsRacingForTheLastTenSeatsGetExactlyTen) {
    for (int i = 0; i < 10; ++i) {
        const auto r = servers[i % 3]->send(protocol::CheckoutRequest{"cad", {}, {}});
        ASSERT_TRUE(r && !token_of(*r).empty());
    }
    std::atomic<int> granted = 0;
    std::atomic<int> no_seats = 0;
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&, i] {
            const auto r = servers[i % 3]->send(protocol::CheckoutRequest{"cad", {}, {}});
            if (!r) return;
            if (!token_of(*r).empty()) ++granted;
            if (const auto* e = std::get_if<protocol::ErrorResponse>(&*r); e && e->code == "no_seats") ++no_seats;
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(granted, 10);
    EXPECT_EQ(no_seats, 40);
    EXPECT_EQ(servers[0]->backend().active_count("L-1", "cad").value(), 20u);
}

TEST_F(Replicas, ASessionIsKeptAndReturnedThroughAnyReplica) {
    const auto r = servers[0]->send(protocol::CheckoutRequest{"cad", {}, {}});
    ASSERT_TRUE(r);
    const auto token = token_of(*r);
    ASSERT_FALSE(token.empty());

    const auto kept = servers[1]->send(protocol::HeartbeatRequest{token, "cad"});
    ASSERT_TRUE(kept);
    const auto* hb = std::get_if<protocol::HeartbeatResponse>(&*kept);
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->seats_in_use, 1u);

    ASSERT_TRUE(servers[2]->send(protocol::CheckinRequest{token}));
    const auto gone = servers[0]->send(protocol::HeartbeatRequest{token, "cad"});
    ASSERT_TRUE(gone);
    const auto* e = std::get_if<protocol::ErrorResponse>(&*gone);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "unknown_session");
}

TEST_F(Replicas, AnUnreachableStoreIsAnsweredWithUnavailable) {
    const auto r = servers[0]->send(protocol::CheckoutRequest{"cad", {}, {}});
    ASSERT_TRUE(r);
    const auto token = token_of(*r);
    redis.stop();

    const protocol::ClientMessage requests[] = {protocol::CheckoutRequest{"cad", {}, {}},
                                                protocol::HeartbeatRequest{token, "cad"}};
    for (const auto& request : requests) {
        const auto reply = servers[1]->send(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(protocol::to_json(*reply).value(),
                  R"({"type":"error","code":"unavailable","message":"session store unavailable"})");
    }
    // A check-in is acknowledged all the same, and waits for the store.
    const auto ack = servers[2]->send(protocol::CheckinRequest{token});
    ASSERT_TRUE(ack);
    EXPECT_TRUE(std::holds_alternative<protocol::CheckinResponse>(*ack));
}

// A stalled store: every reply comes within the store's 2 s wait of the
// request's arrival, however many requests queue for the handler threads.
TEST_F(Replicas, AStalledStoreIsAnsweredWithinTheWait) {
    const auto clients = 3 * std::max(2u, std::thread::hardware_concurrency()) + 2;
    redis.pause();
    std::vector<std::chrono::steady_clock::duration> took(clients);
    std::vector<std::string> replies(clients);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            const auto started = std::chrono::steady_clock::now();
            const auto r = servers[0]->send(protocol::CheckoutRequest{"cad", {}, {}});
            took[i] = std::chrono::steady_clock::now() - started;
            replies[i] = r ? protocol::to_json(*r).value_or("?") : r.error().render();
        });
    }
    for (auto& t : threads) t.join();
    redis.resume();
    for (unsigned i = 0; i < clients; ++i) {
        EXPECT_EQ(replies[i], R"({"type":"error","code":"unavailable","message":"session store unavailable"})");
        EXPECT_LT(took[i], std::chrono::milliseconds(3000)) << "client " << i;
    }
    ASSERT_TRUE(eventually([&] { return servers[1]->backend().active_count("L-1", "cad").has_value(); }));
    EXPECT_EQ(servers[1]->backend().active_count("L-1", "cad").value(), 0u);
}

// A store refusing writes: unavailable on the wire (never no_seats or
// unknown_session), 503 on /healthz.
TEST_F(Replicas, AStoreRefusingWritesIsUnavailableOnTheWireAndUnhealthy) {
    test_support::SeatServerOptions options;
    options.backend = backend();
    options.metrics = license_server::seat::MetricsLimits{};
    SeatServer watched(options, servers[0]->identity());
    watched.add_license("L-1", "cad", 20);
    const auto token = token_of(*watched.send(protocol::CheckoutRequest{"cad", {}, {}}));
    ASSERT_FALSE(token.empty());
    auto health = [&] {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::address_v4::loopback(), watched.metrics_port()});
        asio::write(socket, asio::buffer(std::string_view("GET /healthz HTTP/1.1\r\n\r\n")));
        std::string out;
        std::error_code ec;
        asio::read(socket, asio::dynamic_buffer(out), ec);
        return out.substr(0, out.find("\r\n"));
    };
    EXPECT_TRUE(health().starts_with("HTTP/1.1 200 "));

    command("CONFIG SET maxmemory 1");
    const protocol::ClientMessage requests[] = {protocol::CheckoutRequest{"cad", {}, {}},
                                                protocol::HeartbeatRequest{token, "cad"}};
    for (const auto& request : requests) {
        const auto reply = watched.send(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(protocol::to_json(*reply).value(),
                  R"({"type":"error","code":"unavailable","message":"session store unavailable"})");
    }
    EXPECT_TRUE(health().starts_with("HTTP/1.1 503"));
    command("CONFIG SET maxmemory 0");
    EXPECT_TRUE(health().starts_with("HTTP/1.1 200 "));
}

// A heartbeat into a store restarted empty restores its session (on the
// heartbeat's product) instead of dropping it; new checkouts wait.
TEST_F(Replicas, AHeartbeatIntoAnEmptiedStoreRestoresItsSession) {
    license_core::log::Capture capture;
    const auto token = token_of(*servers[0]->send(protocol::CheckoutRequest{"cad", {}, {}}));
    ASSERT_FALSE(token.empty());
    redis.stop();
    redis.start();
    ASSERT_TRUE(eventually([&] { return capture.find("session store was emptied").size() == 3; }));

    const auto kept = servers[1]->send(protocol::HeartbeatRequest{token, "cad"});
    ASSERT_TRUE(kept);
    const auto* hb = std::get_if<protocol::HeartbeatResponse>(&*kept);
    ASSERT_TRUE(hb) << protocol::to_json(*kept).value_or("?");
    EXPECT_EQ(hb->seats_in_use, 1u);
    EXPECT_EQ(servers[2]->backend().active_count("L-1", "cad").value(), 1u);
    const auto refused = servers[2]->send(protocol::CheckoutRequest{"cad", {}, {}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(protocol::to_json(*refused).value(),
              R"({"type":"error","code":"unavailable","message":"session store unavailable"})");
}

// An ordered stop of one replica leaves the shared sessions to the others.
TEST_F(Replicas, AStoppedReplicaLeavesItsSessionsInTheStore) {
    const auto r = servers[0]->send(protocol::CheckoutRequest{"cad", {}, {}});
    ASSERT_TRUE(r);
    license_core::log::Capture capture;
    ASSERT_TRUE(servers[0]->stop());
    EXPECT_EQ(capture.find("shutdown signal received, leaving seat sessions to the other replicas").size(), 1u);
    EXPECT_TRUE(capture.find("shutdown signal received, releasing active seat sessions").empty());
    EXPECT_EQ(servers[1]->backend().active_count("L-1", "cad").value(), 1u);
    const auto kept = servers[1]->send(protocol::HeartbeatRequest{token_of(*r), "cad"});
    ASSERT_TRUE(kept);
    EXPECT_TRUE(std::holds_alternative<protocol::HeartbeatResponse>(*kept));
}

}  // namespace
