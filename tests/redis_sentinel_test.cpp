// Sessions on a Redis that fails over: the sentinel URL, a primary found and
// followed through three sentinels, and writes confirmed by replicas
// (sessions_min_replicas). Each test starts its own servers and sentinels on
// free loopback ports (support/redis_sentinels.hpp) and skips when the
// machine has no redis-server.
#include "license_core/log.hpp"
#include "redis_sentinels.hpp"
#include "seat/redis_backend.hpp"
#include "seat/sessions_url.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

namespace session = license_server::seat::session;
using namespace std::chrono_literals;
using session::Candidate;
using session::RedisBackend;
using test_support::RedisSentinels;
using test_support::RedisServer;
using test_support::redis_command;

// Checks parsing both ways: the fields read from a URL, and the full form to_url writes back.
// Parts left out come back filled in, port 26379 and database 0, so two spellings of one address
// give one text.
TEST(SentinelUrl, ParsesSentinelSetsAndRefusesTheRest) {
    // One list mixes the host forms: a name with a port, an IPv4 address without one, and an IPv6
    // address in brackets. The brackets are dropped in the parsed host and put back by to_url.
    const auto a = session::parse_sentinel_url("redis-sentinel://s1:26380,10.0.0.2,[::1]:26381/seats/2");
    ASSERT_TRUE(a) << a.error();
    EXPECT_FALSE(a->tls);
    const std::vector<session::SentinelHost> hosts{{"s1", 26380}, {"10.0.0.2", 26379}, {"::1", 26381}};
    EXPECT_EQ(a->sentinels, hosts);
    EXPECT_EQ(a->master, "seats");
    EXPECT_EQ(a->db, 2u);
    EXPECT_EQ(session::to_url(*a), "redis-sentinel://s1:26380,10.0.0.2:26379,[::1]:26381/seats/2");
    const auto t = session::parse_sentinel_url("rediss-sentinel://s1/main");
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE(t->tls);
    EXPECT_EQ(session::to_url(*t), "rediss-sentinel://s1:26379/main/0");
    // The one parser of the sessions setting takes it too.
    EXPECT_TRUE(std::holds_alternative<session::SentinelAddress>(*session::parse_sessions_url("redis-sentinel://s/m")));

    // Each row pairs a URL with a piece of the message it must cause. Sentinels are numbered from
    // 1 and empty entries count, so in "s1,,s3" the missing host is sentinel 2.
    const std::pair<std::string_view, std::string_view> bad[] = {
        {"redis-sentinel://s1:26379", "the primary's name is missing"},
        {"redis-sentinel://s1:26379/", "the primary's name is missing"},
        {"redis-sentinel://s1,,s3/main", "sentinel 2: the host is missing"},
        {"redis-sentinel://s1,s2:0/main", "sentinel 2: the port must be a number from 1 to 65535"},
        {"redis-sentinel:///main", "sentinel 1: the host is missing"},
        {"redis-sentinel://s1/main/x", "the database must be a number"},
        {"redis-sentinel://s1/main/", "the database must be a number"},
        {"redis-sentinel://s1/ma in", "must not hold blanks or control characters"},
        {"redis-sentinel://:secret@s1/main", "a user or password in the URL is not accepted"},
    };
    for (const auto& [text, why] : bad) {
        const auto parsed = session::parse_sessions_url(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().find(why), std::string::npos) << text << ": " << parsed.error();
        // Checked for every row, though only the last one holds the word: a refused URL must not
        // have its password repeated in the error.
        EXPECT_EQ(parsed.error().find("secret"), std::string::npos) << parsed.error();
    }
}

TEST(SentinelUrl, ReplicasToWaitForNeedARedisStore) {
    // The in-memory store has no replicas that could confirm a write, so asking for one must fail
    // at opening and not later at the first checkout.
    auto opened = session::open_session_backend({.url = "memory", .prefix = "p", .password_file = {}, .ca_file = {},
                                                 .min_replicas = 1});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().render().find("sessions_min_replicas needs a Redis session store"), std::string::npos)
        << opened.error().render();
}

// The time from now until `ok` holds, polled every 50 ms; nothing after `limit`.
std::optional<std::chrono::milliseconds> time_until(std::chrono::milliseconds limit, auto ok) {
    const auto start = std::chrono::steady_clock::now();
    while (!ok()) {
        // The limit is looked at only after `ok` has failed, so `ok` runs at least once, and a
        // slow call that succeeds past the limit still counts as success.
        if (std::chrono::steady_clock::now() - start > limit) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Fixture for tests on a whole set of servers and sentinels. SetUp only decides whether to skip;
// each test starts the cluster itself because one of them needs a password. The backends are
// locals of the tests, so they are gone before the cluster member is destroyed.
class Sentinels : public ::testing::Test {
protected:
    void SetUp() override {
        if (RedisServer::executable().empty()) GTEST_SKIP() << "no redis-server on PATH (scripts/bootstrap.sh installs it)";
    }

    // Call this after cluster.start(), as the address comes from the running cluster. It does not
    // wait for a connection, so that tests can also build backends that must fail to connect.
    std::unique_ptr<RedisBackend> backend(unsigned min_replicas, std::string password = {}) {
        session::RedisOptions options;
        auto address = session::parse_sentinel_url(cluster.url()).value();
        options.sentinels = address;
        options.prefix = "sentinel-test";
        options.password = std::move(password);
        options.min_replicas = min_replicas;
        return std::make_unique<RedisBackend>(std::move(options));
    }

    static std::string checkout(RedisBackend& b) {
        // The limit of 100 is far above what the tests take, so an empty token points to a failed
        // store and not to a full licence. Both cases give the same empty string here.
        const Candidate doc{"L-1", 100};
        auto grant = b.checkout_best("cad", std::span(&doc, 1));
        return grant && *grant ? (*grant)->result.session_token : std::string();
    }

    RedisSentinels cluster;
};

TEST_F(Sentinels, AKilledPrimaryIsFollowedAndNoConfirmedSeatIsLost) {
    cluster.start();
    // One replica must confirm each write. That is what lets the test demand that all 20 seats
    // survive the loss of the primary.
    auto b = backend(1);
    ASSERT_TRUE(b->wait_connected(5s));
    EXPECT_EQ(b->describe(), cluster.url());
    std::vector<std::string> tokens;
    for (int i = 0; i < 20; ++i) {
        tokens.push_back(checkout(*b));
        ASSERT_FALSE(tokens.back().empty()) << i;
    }

    // The port is noted before the kill, because primary_port() is expected to name a different
    // server afterwards.
    const auto old_port = cluster.primary_port();
    cluster.server(old_port).send_signal(SIGKILL);
    // A read is used to probe for recovery. A write would go on failing here, since the promoted
    // server has no replica left to confirm it.
    const auto elapsed = time_until(15s, [&] { return b->active_count("L-1", "cad").has_value(); });
    ASSERT_TRUE(elapsed) << "no service through the sentinels after the failover";
    EXPECT_LT(*elapsed, 10s);
    EXPECT_NE(cluster.primary_port(), old_port);
    // Every seat whose checkout was answered was on the replica too.
    EXPECT_EQ(b->active_count("L-1", "cad").value(), tokens.size());
    // Until a replica follows the new primary, no write is confirmed, and a
    // checkout is answered unavailable and taken back.
    EXPECT_EQ(b->checkout_best("cad", std::vector<Candidate>{{"L-1", 100}}).error().kind,
              session::StoreError::Kind::Unavailable);
    // Still 20: the refused checkout was removed again from the new primary and does not occupy a
    // seat.
    EXPECT_EQ(b->active_count("L-1", "cad").value(), tokens.size());
    // The old primary, back empty, is made a replica of the new one.
    cluster.restart_empty(old_port);
    ASSERT_TRUE(cluster.wait_synced_replica(old_port, 30s));
    // A heartbeat is a write and needs a confirmation, so its success shows that the returned
    // server counts as a replica. It is polled because the link may need a moment after the sync.
    EXPECT_TRUE(time_until(5s, [&] { return b->heartbeat(tokens.front()).has_value(); }));
    EXPECT_EQ(b->active_count("L-1", "cad").value(), tokens.size());
}

TEST_F(Sentinels, AnOrderedFailoverIsFollowed) {
    cluster.start();
    // No confirmation is asked for, so this test covers only how the backend follows the move.
    auto b = backend(0);
    ASSERT_TRUE(b->wait_connected(5s));
    const auto token = checkout(*b);
    ASSERT_FALSE(token.empty());
    const auto old_port = cluster.primary_port();
    // With 0 replicas to wait for, the checkout may be answered before the replica has the
    // session. Failing over then could lose the token that is checked in below.
    ASSERT_TRUE(cluster.wait_synced_replica(cluster.other(old_port).port(), 10s));

    auto failover = redis_command(cluster.sentinels[0].port(), {"SENTINEL", "FAILOVER", RedisSentinels::MASTER});
    // An error from Redis still arrives as a reply object, so both a missing reply and an error
    // reply must be ruled out.
    ASSERT_TRUE(failover && failover->type != REDIS_REPLY_ERROR) << (failover ? failover->str : "no reply");
    const auto new_port = cluster.wait_for_new_primary(old_port, 15s);
    ASSERT_NE(new_port, 0) << "the sentinels did not fail over";
    // Once the old primary answers as a replica, every write that succeeds
    // went to the new one: the link left the old one (switch-master
    // message, or READONLY on a write).
    ASSERT_TRUE(time_until(15s, [&] {
        // ROLE answers with an array whose first element names the role. During the change the
        // server may not answer or may still call itself master, hence the polling.
        auto role = redis_command(old_port, {"ROLE"});
        return role && role->type == REDIS_REPLY_ARRAY && std::string(role->element[0]->str) == "slave";
    }));
    // Errors are expected while the connection moves, so the call is repeated. It counts only when
    // the store answers and reports that the session was there to check in.
    const auto followed = time_until(10s, [&] {
        auto done = b->checkin(token);
        return done && *done;
    });
    ASSERT_TRUE(followed) << "the backend did not follow the ordered failover";
    // The new primary is asked directly, past the backend. EXISTS gives 0 once the session's key
    // is gone, which shows that the check-in reached this server and not the old one.
    auto gone = redis_command(new_port, {"EXISTS", "sentinel-test:session:" + token});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->integer, 0);
    EXPECT_FALSE(checkout(*b).empty());
}

TEST_F(Sentinels, ThePasswordAppliesToTheSentinelsAndThePrimary) {
    cluster.start("s3cret-pw");
    auto b = backend(1, "s3cret-pw");
    ASSERT_TRUE(b->wait_connected(5s));
    EXPECT_FALSE(checkout(*b).empty());
    EXPECT_EQ(b->describe().find("s3cret"), std::string::npos);

    // The password guards both the sentinels and the servers behind them, so without it the
    // backend never connects and operations report the store as unavailable.
    auto refused = backend(0);  // no password
    EXPECT_FALSE(refused->wait_connected(3s));
    EXPECT_EQ(refused->evict_stale().error(), session::StoreError::unavailable());

    // A name the sentinels do not monitor.
    session::RedisOptions options;
    options.sentinels = session::parse_sentinel_url(cluster.url()).value();
    // The password is right this time, so the unknown name alone must keep the backend from
    // connecting.
    options.sentinels->master = "elsewhere";
    options.password = "s3cret-pw";
    RedisBackend unknown(options);
    EXPECT_FALSE(unknown.wait_connected(3s));
}

// ---- sessions_min_replicas on a primary and its replica, no sentinels ----

class MinReplicas : public ::testing::Test {
protected:
    void SetUp() override {
        if (RedisServer::executable().empty()) GTEST_SKIP() << "no redis-server on PATH (scripts/bootstrap.sh installs it)";
        // By default a primary waits some seconds for more replicas before it starts a diskless
        // sync; 0 makes it start at once. It must run before the replica, which needs its port.
        primary.start({"--repl-diskless-sync-delay", "0"});
        replica.start({"--replicaof", "127.0.0.1", std::to_string(primary.port())});
        // The link must be up before a test begins, or the first checkout that needs a
        // confirmation would be refused for the wrong reason.
        ASSERT_TRUE(time_until(10s, [&] {
            auto info = redis_command(replica.port(), {"INFO", "replication"});
            return info && std::string(info->str).find("master_link_status:up") != std::string::npos;
        }));
    }

    std::unique_ptr<RedisBackend> backend(unsigned min_replicas) {
        session::RedisOptions options;
        options.address = *session::parse_redis_url(primary.url());
        options.prefix = "confirm";
        options.min_replicas = min_replicas;
        auto b = std::make_unique<RedisBackend>(std::move(options));
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns one.
        EXPECT_TRUE(b->wait_connected(5s));
        return b;
    }

    long long sessions_on(RedisServer& server) {
        // Counts the members of the sorted set that holds the sessions under this prefix. A
        // missing key counts as 0, while -1 stands for no usable answer and so cannot match an
        // expected count.
        auto r = redis_command(server.port(), {"ZCARD", "confirm:all"});
        return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
    }

    RedisServer primary;
    RedisServer replica;
};

TEST_F(MinReplicas, AnUnconfirmedCheckoutIsTakenBackAndAnsweredUnavailable) {
    auto b = backend(1);
    const std::vector<Candidate> doc{{"L-1", 5}};
    auto kept = b->checkout_best("cad", doc);
    ASSERT_TRUE(kept && *kept) << (kept ? "no seat" : kept.error().message);
    const auto token = (*kept)->result.session_token;
    // Read once, without polling: the replica must have the session by the time checkout_best
    // returns.
    EXPECT_EQ(sessions_on(replica), 1);  // confirmed: on the replica before the answer

    // A stopped process keeps its connections open but acknowledges nothing, so the primary
    // carries on while confirmations stay out.
    replica.send_signal(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    auto refused = b->checkout_best("cad", doc);
    // The refusal has to come within the request timeout, with half a second to spare, so a silent
    // replica cannot hold a client for longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, session::REDIS_REQUEST_TIMEOUT + 500ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, session::StoreError::Kind::Unavailable);
    // Other writes are refused alike; reads are not held up.
    EXPECT_EQ(b->heartbeat(token).error().kind, session::StoreError::Kind::Unavailable);
    EXPECT_EQ(b->active_count("L-1", "cad").value(), 1u) << "the refused checkout holds a seat";
    EXPECT_EQ(sessions_on(primary), 1);

    replica.send_signal(SIGCONT);
    // Attempts may fail until the replica has caught up. As each refused one is taken back,
    // repeating them adds no seats, and the count below is exactly 2: the first seat and this one.
    ASSERT_TRUE(time_until(5s, [&] {
        auto again = b->checkout_best("cad", doc);
        return again && *again;
    }));
    EXPECT_EQ(b->active_count("L-1", "cad").value(), 2u);
    EXPECT_TRUE(time_until(5s, [&] { return sessions_on(replica) == 2; }));
}

TEST_F(MinReplicas, ZeroAnswersAtOnceWithoutTheReplicas) {
    auto b = backend(0);
    // The replica is stopped before the checkout, so the grant can only have come from the primary
    // alone.
    replica.send_signal(SIGSTOP);
    const std::vector<Candidate> doc{{"L-1", 5}};
    auto granted = b->checkout_best("cad", doc);
    EXPECT_TRUE(granted && *granted);
    // Lets the replica run again before the fixture takes it down.
    replica.send_signal(SIGCONT);
}

}  // namespace
