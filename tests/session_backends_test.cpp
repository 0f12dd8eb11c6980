// One suite of seat-session behaviour, run against every place sessions can
// live: this process's memory and a Redis shared by replicas. Each store runs
// on a clock the test moves by hand (the memory store's clock function, the
// Redis backend's pinned script clock), so the staleness edges are exact to
// the second on both. The Redis cases start their own redis-server on a free
// loopback port and skip when there is none.
#include "license_core/log.hpp"
#include "redis_server.hpp"
#include "seat/policy.hpp"
#include "seat/redis_backend.hpp"
#include "seat/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace log = license_core::log;
namespace session = license_server::seat::session;
using session::Candidate;
using session::SessionBackend;
namespace policy = license_server::seat::policy;

constexpr std::int64_t T0 = 2'000'000'000;

// Sessions in this process, on a clock that moves only when told.
class InMemory {
public:
    std::string start() { return {}; }
    SessionBackend& store() { return store_; }
    void at(std::int64_t t) { now_ = t; }

private:
    std::atomic<std::int64_t> now_{T0};
    session::SessionStore store_{[this] { return now_.load(); }};
};

// Sessions in a redis-server of the test's own, judged by the scripts' clock
// pinned by the test.
class OnRedis {
public:
    std::string start() {
        if (test_support::RedisServer::executable().empty()) {
            return "no redis-server on PATH (scripts/bootstrap.sh installs it)";
        }
        redis_.start();
        session::RedisOptions options;
        options.address = *session::parse_redis_url(redis_.url());
        options.prefix = "suite";
        store_ = std::make_unique<session::RedisBackend>(std::move(options));
        if (!store_->wait_connected(std::chrono::seconds(5))) return "the backend did not connect";
        at(T0);
        return {};
    }
    SessionBackend& store() { return *store_; }
    void at(std::int64_t t) { store_->pin_clock(t); }

private:
    test_support::RedisServer redis_;
    std::unique_ptr<session::RedisBackend> store_;
};

template <typename Place>
class SessionBackends : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = place.start(); !why.empty()) {
            if (std::is_same_v<Place, OnRedis> && why.starts_with("no redis-server")) GTEST_SKIP() << why;
            FAIL() << why;
        }
    }

    SessionBackend& store() { return place.store(); }

    // A seat on one document of `product` that must be granted: its token.
    std::string grant(std::string_view license_id, std::string_view product = "prod", std::uint32_t max_seats = 10) {
        const Candidate doc[] = {{license_id, max_seats}};
        auto g = store().checkout_best(product, doc);
        if (!g) {
            ADD_FAILURE() << "store error: " << g.error().message;
            return {};
        }
        if (!*g) {
            ADD_FAILURE() << "no seat granted on " << license_id;
            return {};
        }
        return (*g)->result.session_token;
    }

    Place place;
};

using Places = ::testing::Types<InMemory, OnRedis>;
class PlaceNames {
public:
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, InMemory> ? "Memory" : "Redis";
    }
};
TYPED_TEST_SUITE(SessionBackends, Places, PlaceNames);

// "license product prefix" of each session named.
std::set<std::string> names(const std::vector<session::Released>& released) {
    std::set<std::string> out;
    for (const auto& r : released) out.insert(r.license_id + " " + r.product_id + " " + r.token_prefix);
    return out;
}

TYPED_TEST(SessionBackends, ChooseCountRenewReturnAndListAlike) {
    auto& b = this->store();
    const Candidate candidates[] = {{"lic-a", 1}, {"lic-b", 3}, {"lic-c", 3}};
    // Most free seats first, the earliest among equals: b, c, b, c, then a and b tie at 1 free.
    std::vector<std::size_t> chosen;
    std::vector<std::string> tokens;
    for (int i = 0; i < 7; ++i) {
        auto g = b.checkout_best("prod", candidates, "10.0.0.1:1000", "cn");
        ASSERT_TRUE(g) << g.error().message;
        if (!*g) {
            chosen.push_back(99);
            continue;
        }
        chosen.push_back((*g)->candidate);
        tokens.push_back((*g)->result.session_token);
        EXPECT_EQ((*g)->result.server_time, T0);
        EXPECT_EQ((*g)->result.session_expires_at, T0 + session::SESSION_TTL_SECS);
    }
    EXPECT_EQ(chosen, (std::vector<std::size_t>{1, 2, 1, 2, 0, 1, 2}));
    EXPECT_EQ(b.checkout_best("prod", candidates).value(), std::nullopt);  // all 7 seats taken
    EXPECT_EQ(b.active_count("lic-b", "prod").value(), 3u);
    EXPECT_EQ(b.active_count("lic-b", "other").value(), 0u);

    this->place.at(T0 + 30);
    auto kept = b.heartbeat(tokens[0], "10.0.0.9:2000").value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->license_id, "lic-b");
    EXPECT_EQ(kept->product_id, "prod");
    EXPECT_EQ(kept->seats_in_use, 3u);
    EXPECT_EQ(kept->server_time, T0 + 30);
    EXPECT_EQ(kept->session_expires_at, T0 + 30 + session::SESSION_TTL_SECS);
    EXPECT_EQ(b.heartbeat("no-such-token").value(), std::nullopt);

    auto returned = b.checkin(tokens[1]).value();
    ASSERT_TRUE(returned);
    EXPECT_EQ(returned->license_id, "lic-c");
    EXPECT_EQ(returned->max_seats, 3u);
    EXPECT_EQ(returned->seats_in_use, 2u);
    EXPECT_EQ(b.checkin(tokens[1]).value(), std::nullopt);

    const auto snap = b.snapshot().value();
    EXPECT_EQ(snap.server_time, T0 + 30);
    ASSERT_EQ(snap.pools.size(), 3u);
    EXPECT_EQ(snap.pools[0].license_id, "lic-a");
    EXPECT_EQ(snap.pools[1].seats_in_use, 3u);
    const auto& sessions = snap.pools[1].sessions;
    const auto it = std::ranges::find(sessions, tokens[0].substr(0, 8), &session::SessionInfo::token_prefix);
    ASSERT_NE(it, sessions.end());
    EXPECT_EQ(it->peer, "10.0.0.1:1000");
    EXPECT_EQ(it->last_peer, "10.0.0.9:2000");
    EXPECT_EQ(it->subject, "cn");
    EXPECT_EQ(it->checked_out_at, T0);
    EXPECT_EQ(it->last_heartbeat, T0 + 30);

    const auto counts = b.pool_counts().value();
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[2].license_id, "lic-c");
    EXPECT_EQ(counts[2].seats_in_use, 2u);
}

// A session checked out at T0 and probed, after one operation at T0 + age,
// with checkin (which evicts nothing itself): 90 s without a heartbeat keep
// it, 91 s lose it, whichever operation looks first, and the loss is logged
// once with the number removed.
TYPED_TEST(SessionBackends, NinetyOneSecondsRemoveNinetyKeep) {
    auto& b = this->store();
    struct Op {
        const char* name;
        std::function<void(SessionBackend&)> run;
    };
    const std::vector<Op> ops = {
        {"checkout_best",
         [](SessionBackend& s) {
             const Candidate other[] = {{"lic-b", 5}};
             ASSERT_TRUE(s.checkout_best("prod", other).value());
         }},
        {"active_count", [](SessionBackend& s) { (void)s.active_count("lic-b", "prod").value(); }},
        {"heartbeat", [](SessionBackend& s) { EXPECT_FALSE(s.heartbeat("no-such-token").value()); }},
        {"snapshot", [](SessionBackend& s) { (void)s.snapshot().value(); }},
        {"status_snapshot", [](SessionBackend& s) { (void)s.status_snapshot({.license_id = "x"}).value(); }},
        {"evict_stale", [](SessionBackend& s) { (void)s.evict_stale().value(); }},
    };
    for (const auto& op : ops) {
        for (const std::int64_t age : {session::SESSION_STALE_SECS, session::SESSION_STALE_SECS + 1}) {
            SCOPED_TRACE(testing::Message() << op.name << " after " << age << " s");
            this->place.at(T0);
            ASSERT_TRUE(b.release_all());
            const auto token = this->grant("lic-a", "prod", 5);

            log::Capture capture;
            this->place.at(T0 + age);
            op.run(b);
            const bool stale = age > session::SESSION_STALE_SECS;
            EXPECT_EQ(b.checkin(token).value().has_value(), !stale);

            const auto events = capture.find("evicted stale sessions");
            if (stale) {
                ASSERT_EQ(events.size(), 1u);
                EXPECT_EQ(events[0].get("removed"), "1");
            } else {
                EXPECT_TRUE(events.empty());
            }
        }
    }
}

// A heartbeat at the last moment renews the session for a full period.
TYPED_TEST(SessionBackends, AHeartbeatAtNinetySecondsRenewsForAFullPeriod) {
    auto& b = this->store();
    const auto token = this->grant("lic", "p", 2);
    this->place.at(T0 + 90);
    auto kept = b.heartbeat(token).value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->session_expires_at, T0 + 90 + session::SESSION_TTL_SECS);
    this->place.at(T0 + 180);
    EXPECT_EQ(b.active_count("lic", "p").value(), 1u);
    EXPECT_EQ(b.evict_stale().value(), 0u);
    this->place.at(T0 + 181);
    EXPECT_EQ(b.active_count("lic", "p").value(), 0u);
    EXPECT_EQ(b.heartbeat(token).value(), std::nullopt);
}

TYPED_TEST(SessionBackends, TheEvictionObserverHearsOfEveryReclaimedSession) {
    auto& b = this->store();
    std::vector<std::string> heard;  // "license product prefix", in the order told
    b.set_eviction_observer([&heard](std::span<const session::Released> evicted) {
        for (const auto& r : evicted) heard.push_back(r.license_id + " " + r.product_id + " " + r.token_prefix);
    });
    const auto a = this->grant("lic-a");
    const auto o = this->grant("lic-b", "other");
    this->place.at(T0 + session::SESSION_STALE_SECS + 1);
    const auto c = this->grant("lic-a");  // the checkout evicts both first, and tells
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(std::set<std::string>(heard.begin(), heard.end()),
              (std::set<std::string>{"lic-a prod " + a.substr(0, 8), "lic-b other " + o.substr(0, 8)}));
    this->place.at(T0 + 2 * (session::SESSION_STALE_SECS + 1));
    EXPECT_EQ(b.evict_stale().value(), 1u);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2], "lic-a prod " + c.substr(0, 8));
    EXPECT_EQ(b.evict_stale().value(), 0u);
    EXPECT_EQ(heard.size(), 3u) << "told only when something went";
    b.set_eviction_observer({});
}

// "license product seats_in_use: listed token prefixes" per pool.
std::vector<std::string> shown(const session::Snapshot& snap) {
    std::vector<std::string> out;
    for (const auto& p : snap.pools) {
        auto line = p.license_id + " " + p.product_id + " " + std::to_string(p.seats_in_use) + ":";
        for (const auto& s : p.sessions) line += " " + s.token_prefix;
        out.push_back(line);
    }
    return out;
}

// A status picks its pairs and lists at most its limit of sessions (oldest
// heartbeats first, shown by checkout), with every pair's count complete;
// the metrics' counts leave stale sessions out without evicting them.
TYPED_TEST(SessionBackends, StatusListsUpToItsLimitAndCountsEverything) {
    auto& b = this->store();
    std::vector<std::string> tokens;  // lic-a/prod, checked out at T0 + 0, 1, 2
    std::vector<std::string> ap;      // their prefixes
    for (int i = 0; i < 3; ++i) {
        this->place.at(T0 + i);
        tokens.push_back(this->grant("lic-a"));
        ap.push_back(tokens.back().substr(0, 8));
    }
    this->place.at(T0 + 3);
    const auto ao = this->grant("lic-a", "other").substr(0, 8);
    const auto bp = this->grant("lic-b").substr(0, 8);
    this->place.at(T0 + 4);

    struct Case {
        session::SnapshotQuery query;
        std::vector<std::string> expected;
        std::uint64_t omitted;
    };
    const std::vector<Case> cases = {
        {{}, {"lic-a other 1: " + ao, "lic-a prod 3: " + ap[0] + " " + ap[1] + " " + ap[2], "lic-b prod 1: " + bp}, 0},
        {{.limit = 3}, {"lic-a other 1: " + ao, "lic-a prod 3: " + ap[0] + " " + ap[1], "lic-b prod 1:"}, 2},
        {{.limit = 0}, {"lic-a other 1:", "lic-a prod 3:", "lic-b prod 1:"}, 5},
        {{.license_id = "lic-a", .limit = 2}, {"lic-a other 1: " + ao, "lic-a prod 3: " + ap[0]}, 2},
        {{.product_id = "prod"}, {"lic-a prod 3: " + ap[0] + " " + ap[1] + " " + ap[2], "lic-b prod 1: " + bp}, 0},
        {{.license_id = "lic-b", .product_id = "prod"}, {"lic-b prod 1: " + bp}, 0},
        {{.license_id = "lic-"}, {}, 0},
        {{.license_id = "lic-a", .product_id = "none"}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "license " << c.query.license_id.value_or("-") << " product "
                                        << c.query.product_id.value_or("-") << " limit " << c.query.limit);
        const auto snap = b.status_snapshot(c.query).value();
        EXPECT_EQ(snap.server_time, T0 + 4);
        EXPECT_EQ(shown(snap), c.expected);
        EXPECT_EQ(snap.sessions_omitted, c.omitted);
    }

    // A heartbeat makes the first the newest: a limit of 2 on its pair now
    // lists the two that have waited longest, still by checkout.
    this->place.at(T0 + 60);
    ASSERT_TRUE(b.heartbeat(tokens[0]).value());
    EXPECT_EQ(shown(b.status_snapshot({.license_id = "lic-a", .product_id = "prod", .limit = 2}).value()),
              (std::vector<std::string>{"lic-a prod 3: " + ap[1] + " " + ap[2]}));

    // Past the stale edge of everything but the renewed one: counted out,
    // yet still stored (the counts evict nothing).
    this->place.at(T0 + 3 + session::SESSION_STALE_SECS + 1);
    const auto late = b.pool_counts().value();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].license_id, "lic-a");
    EXPECT_EQ(late[0].seats_in_use, 1u);
    this->place.at(T0 + 60);
    const auto counts = b.pool_counts().value();
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[1].product_id, "prod");
    EXPECT_EQ(counts[1].seats_in_use, 3u);
}

TYPED_TEST(SessionBackends, ReleasesEndExactlyWhatTheyName) {
    auto& b = this->store();
    const auto a1 = this->grant("lic-a");
    const auto a2 = this->grant("lic-a", "other");
    const auto b1 = this->grant("lic-b");

    // By token prefix: too short is refused, unknown is nothing, one ends one.
    EXPECT_EQ(b.release_prefix("short").error().kind, session::ReleaseError::Kind::ShortPrefix);
    EXPECT_EQ(b.release_prefix("zzzzzzzz").value(), std::nullopt);
    auto one = b.release_prefix(b1.substr(0, 8)).value();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->license_id, "lic-b");
    EXPECT_EQ(one->product_id, "prod");
    EXPECT_EQ(one->token_prefix, b1.substr(0, 8));
    EXPECT_EQ(b.heartbeat(b1).value(), std::nullopt);

    // By document: every product of it, nothing of the others.
    const auto b2 = this->grant("lic-b");
    EXPECT_EQ(names(b.release_license("lic-a").value()),
              (std::set<std::string>{"lic-a prod " + a1.substr(0, 8), "lic-a other " + a2.substr(0, 8)}));
    EXPECT_TRUE(b.release_license("lic-a").value().empty());
    EXPECT_EQ(b.active_count("lic-b", "prod").value(), 1u);

    // Everything, listed; then everything, silently.
    const auto b3 = this->grant("lic-b", "other");
    EXPECT_EQ(names(b.release_all_listed().value()),
              (std::set<std::string>{"lic-b prod " + b2.substr(0, 8), "lic-b other " + b3.substr(0, 8)}));
    this->grant("lic-c");
    this->grant("lic-c");
    log::Capture capture;
    EXPECT_EQ(b.release_all().value(), 2u);
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(b.release_all().value(), 0u);
    EXPECT_TRUE(b.snapshot().value().pools.empty());
}

}  // namespace

// The seat policy decided by the store, atomically with the insert: allow
// and deny, a group's max, per_client, and a reservation that holds seats
// back from everyone else until its group uses them. Two documents, 5 seats.
TYPED_TEST(SessionBackends, APolicyIsEnforcedAtCheckout) {
    auto& b = this->store();
    const auto rules = policy::parse_policy(R"toml(
[groups]
design = ["alice", "bob"]
students = ["stud-*"]

[[rule]]
product = "prod"
reserve = 2
for = "group:design"

[[rule]]
product = "prod"
max = 2
for = "group:students"

[[rule]]
product = "prod"
per_client = 1
for = "user:carol"

[[rule]]
product = "prod"
deny = ["user:mallory", "net:10.20.0.0/16"]
)toml", "policy.toml");
    ASSERT_TRUE(rules) << rules.error();
    const Candidate docs[] = {{"lic-a", 3}, {"lic-b", 2}};
    using Outcome = session::Checkout::Outcome;
    struct Step {
        std::string subject;
        std::string peer;
        Outcome outcome;
        std::string message;  // of a refusal; empty: plain "all seats in use"
    };
    const std::string here = "127.0.0.1:5000";
    const std::vector<Step> steps = {
        {"mallory", here, Outcome::NotPermitted, "client mallory is denied product prod"},
        {"eve", "10.20.1.5:4000", Outcome::NotPermitted, "client eve is denied product prod"},
        {"stud-1", here, Outcome::Grant, ""},
        {"stud-2", "[::1]:6000", Outcome::Grant, ""},
        {"stud-3", here, Outcome::NoSeats, "2 of 2 seats of group students in use on product prod"},
        {"carol", here, Outcome::Grant, ""},
        {"carol", here, Outcome::NoSeats, "1 of 1 seats per client in use by carol on product prod"},
        // Two seats are left, both reserved for design.
        {"dave", here, Outcome::NoSeats, "2 seats of product prod reserved for group design, 2 of them unused"},
        {"alice", here, Outcome::Grant, ""},
        {"dave", here, Outcome::NoSeats, "2 seats of product prod reserved for group design, 1 of them unused"},
        {"bob", here, Outcome::Grant, ""},
        {"alice", here, Outcome::NoSeats, ""},
    };
    std::vector<std::string> held;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.subject + " after " + std::to_string(held.size()) + " grants");
        auto c = b.checkout_best("prod", docs, step.peer, step.subject, &*rules);
        ASSERT_TRUE(c) << c.error().message;
        EXPECT_EQ(c->outcome, step.outcome);
        EXPECT_EQ(c->message, step.message);
        EXPECT_EQ(c->grant.has_value(), step.outcome == Outcome::Grant);
        if (c->grant) held.push_back(c->grant->result.session_token);
    }
    auto counts = b.pool_counts();
    ASSERT_TRUE(counts);
    std::uint32_t total = 0;
    for (const auto& p : *counts) total += p.seats_in_use;
    EXPECT_EQ(total, 5u);

    // A returned design seat is kept for design: only design may take it.
    ASSERT_TRUE(b.checkin(held[3]));  // alice's
    auto other = b.checkout_best("prod", docs, here, "dave", &*rules);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->outcome, Outcome::NoSeats);
    auto mate = b.checkout_best("prod", docs, here, "alice", &*rules);
    ASSERT_TRUE(mate);
    EXPECT_EQ(mate->outcome, Outcome::Grant);

    // Without a policy the same call is today's checkout: every seat taken.
    auto plain = b.checkout_best("prod", docs, here, "dave", nullptr);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->outcome, Outcome::NoSeats);
    EXPECT_EQ(plain->message, "");
}
