#include "seat/session.hpp"

#include "license_core/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <latch>
#include <new>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace license_server::seat::session;
namespace log = license_core::log;

constexpr std::int64_t T0 = 1'700'000'000;

// Time that moves only when the test says so, and that can fail on demand
// to abort an operation while it holds the store's mutex.
struct FakeClock {
    std::atomic<std::int64_t> now{T0};
    std::atomic<bool> fail{false};

    Clock clock() {
        return [this] {
            if (fail) throw std::bad_alloc();
            return now.load();
        };
    }
};

// The value of a store result; a store error fails the test.
template <typename T>
T ok(std::expected<T, std::string> r) {
    if (!r) ADD_FAILURE() << "store error: " << r.error();
    return std::move(r).value();
}

// The error text of a store result, or "ok".
template <typename T>
std::string error_of(const std::expected<T, std::string>& r) {
    return r ? std::string("ok") : r.error();
}

class SessionStoreTest : public ::testing::Test {
protected:
    // Checks out one seat that must be granted and returns its token.
    std::string grant(std::string_view license_id, std::string_view product_id = "prod",
                      std::uint32_t max_seats = 10) {
        const auto r = ok(store.checkout(license_id, product_id, max_seats));
        if (!r) ADD_FAILURE() << "no seat granted on " << license_id;
        return r ? r->session_token : std::string();
    }

    FakeClock time;
    SessionStore store{time.clock()};
};

TEST_F(SessionStoreTest, FillsAndFreesTwoSeats) {
    const auto first = ok(store.checkout("lic-a", "prod", 2));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seats_in_use, 1u);
    EXPECT_EQ(first->max_seats, 2u);
    EXPECT_EQ(first->server_time, T0);
    EXPECT_EQ(first->session_expires_at, T0 + SESSION_TTL_SECS);

    time.now = T0 + 5;
    const auto second = ok(store.checkout("lic-a", "prod", 2));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->seats_in_use, 2u);
    EXPECT_EQ(second->session_expires_at, T0 + 5 + SESSION_TTL_SECS);
    EXPECT_NE(second->session_token, first->session_token);

    EXPECT_FALSE(ok(store.checkout("lic-a", "prod", 2)));
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), 2u);

    const auto returned = ok(store.checkin(first->session_token));
    ASSERT_TRUE(returned);
    EXPECT_EQ(returned->license_id, "lic-a");
    EXPECT_EQ(returned->product_id, "prod");
    EXPECT_EQ(returned->max_seats, 2u);
    EXPECT_EQ(returned->seats_in_use, 1u);

    const auto again = ok(store.checkout("lic-a", "prod", 2));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->seats_in_use, 2u);
}

TEST_F(SessionStoreTest, ZeroSeatsNeverGrants) {
    EXPECT_FALSE(ok(store.checkout("lic-a", "prod", 0)));
    EXPECT_EQ(ok(store.release_all()), 0u);
}

TEST_F(SessionStoreTest, PoolsAreCountedPerDocumentAndProduct) {
    grant("lic-a", "prod", 1);
    grant("lic-b", "prod", 1);    // same product, another document
    grant("lic-a", "other", 1);   // same document id, another product
    EXPECT_FALSE(ok(store.checkout("lic-a", "prod", 1)));
    EXPECT_FALSE(ok(store.checkout("lic-b", "prod", 1)));
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), 1u);
    EXPECT_EQ(ok(store.active_count("lic-b", "prod")), 1u);
    EXPECT_EQ(ok(store.active_count("lic-a", "other")), 1u);
    EXPECT_EQ(ok(store.active_count("LIC-A", "prod")), 0u);
}

TEST_F(SessionStoreTest, HeartbeatRenewsAndCountsTheDocument) {
    const auto a = grant("lic-a");
    time.now = T0 + 10;
    grant("lic-a");
    grant("lic-b");

    time.now = T0 + 80;
    const auto hb = ok(store.heartbeat(a));
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->license_id, "lic-a");
    EXPECT_EQ(hb->product_id, "prod");
    EXPECT_EQ(hb->server_time, T0 + 80);
    EXPECT_EQ(hb->session_expires_at, T0 + 80 + SESSION_TTL_SECS);
    EXPECT_EQ(hb->seats_in_use, 2u);

    // The second lic-a session has gone stale; the renewed one lives on.
    time.now = T0 + 150;
    const auto later = ok(store.heartbeat(a));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->seats_in_use, 1u);
}

// A session checked out at T0 is probed, after one evicting operation at
// T0 + age, with checkin: checkin evicts nothing itself, so it tells whether
// the session survived that operation.
TEST(SessionStoreStale, NinetyOneSecondsRemovesNinetyKeeps) {
    struct Op {
        const char* name;
        std::function<void(SessionStore&)> run;
        bool logs;
    };
    const std::vector<Op> ops = {
        {"checkout", [](SessionStore& s) { ASSERT_TRUE(ok(s.checkout("lic-b", "prod", 5))); }, false},
        {"active_count", [](SessionStore& s) { (void)ok(s.active_count("lic-b", "prod")); }, true},
        {"heartbeat", [](SessionStore& s) { EXPECT_FALSE(ok(s.heartbeat("no-such-token"))); }, true},
        {"evict_stale", [](SessionStore& s) { (void)ok(s.evict_stale()); }, true},
    };
    for (const auto& op : ops) {
        for (const std::int64_t age : {SESSION_STALE_SECS, SESSION_STALE_SECS + 1}) {
            SCOPED_TRACE(testing::Message() << op.name << " after " << age << " s");
            FakeClock time;
            SessionStore store(time.clock());
            const auto r = ok(store.checkout("lic-a", "prod", 5));
            ASSERT_TRUE(r);

            log::Capture capture;
            time.now = T0 + age;
            op.run(store);
            const bool stale = age > SESSION_STALE_SECS;
            EXPECT_EQ(ok(store.checkin(r->session_token)).has_value(), !stale);

            const auto events = capture.find("evicted stale sessions");
            if (stale && op.logs) {
                ASSERT_EQ(events.size(), 1u);
                EXPECT_EQ(events[0].get("removed"), "1");
            } else {
                EXPECT_TRUE(events.empty());
            }
        }
    }
}

// The wall clock steps while the monotonic one runs on: the rules follow the
// monotonic clock alone, the results carry the wall clock. A session checked
// out on a one-seat document either still holds the seat (a second checkout
// is refused and its own heartbeat renews it) or has gone (the reverse).
TEST(SessionStoreClockSteps, StalenessFollowsTheMonotonicClockRepliesTheWallClock) {
    constexpr std::int64_t M0 = 5'000;  // monotonic start, far from the wall clock
    constexpr std::int64_t DAY = 86'400;
    struct Case {
        const char* name;
        std::int64_t wall_step;
        std::int64_t mono_step;
        bool kept;
    };
    const Case cases[] = {
        {"wall a day ahead, 10 s passed", DAY, 10, true},
        {"wall a year ahead, 90 s passed", 365 * DAY, SESSION_STALE_SECS, true},
        {"wall a day back, 10 s passed", -DAY, 10, true},
        {"wall a day back, 91 s passed", -DAY, SESSION_STALE_SECS + 1, false},
        {"both clocks 91 s on", SESSION_STALE_SECS + 1, SESSION_STALE_SECS + 1, false},
        {"wall 10 s ahead, 200 s passed", 10, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock wall;
        FakeClock mono;
        mono.now = M0;
        SessionStore store(wall.clock(), mono.clock());

        const auto first = ok(store.checkout("lic-a", "prod", 1));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->server_time, T0);
        EXPECT_EQ(first->session_expires_at, T0 + SESSION_TTL_SECS);

        wall.now = T0 + c.wall_step;
        mono.now = M0 + c.mono_step;
        EXPECT_EQ(ok(store.active_count("lic-a", "prod")), c.kept ? 1u : 0u);
        const auto second = ok(store.checkout("lic-a", "prod", 1));
        EXPECT_EQ(second.has_value(), !c.kept);
        if (second) {
            EXPECT_EQ(second->seats_in_use, 1u);
            EXPECT_EQ(second->server_time, T0 + c.wall_step);
        }

        const auto hb = ok(store.heartbeat(first->session_token));
        ASSERT_EQ(hb.has_value(), c.kept);
        if (hb) {
            EXPECT_EQ(hb->server_time, T0 + c.wall_step);
            EXPECT_EQ(hb->session_expires_at, T0 + c.wall_step + SESSION_TTL_SECS);
            EXPECT_EQ(hb->seats_in_use, 1u);
        }
    }
}

// Expiry, as check-in counts it, lies on the monotonic timeline too: a wall
// clock stepped a day back does not keep an expired session counted.
TEST(SessionStoreClockSteps, CheckinCountsExpiryOnTheMonotonicClock) {
    FakeClock wall;
    FakeClock mono;
    SessionStore store(wall.clock(), mono.clock());
    ASSERT_TRUE(ok(store.checkout("lic-a", "prod", 5)));                  // expires at mono T0 + 120
    mono.now = T0 + 10;
    ASSERT_TRUE(ok(store.checkout("lic-a", "prod", 5)));                  // expires at mono T0 + 130
    mono.now = T0 + 60;
    const auto mine = ok(store.checkout("lic-a", "prod", 5));
    ASSERT_TRUE(mine);

    wall.now = T0 - 86'400;
    mono.now = T0 + SESSION_TTL_SECS + 5;  // the first has expired, the second is stale but active
    const auto r = ok(store.checkin(mine->session_token));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seats_in_use, 1u);
}

TEST_F(SessionStoreTest, OwnHeartbeatAfterNinetyOneSecondsFindsNothing) {
    const auto kept = grant("lic-a");
    const auto lost = grant("lic-b");

    time.now = T0 + SESSION_STALE_SECS;
    EXPECT_TRUE(ok(store.heartbeat(kept)));

    // Its expiry still lies ahead, yet the session is gone.
    time.now = T0 + SESSION_STALE_SECS + 1;
    EXPECT_FALSE(ok(store.heartbeat(lost)));
}

TEST_F(SessionStoreTest, CheckinCountsStaleButUnexpiredSessions) {
    // Ages at check-in time T0 + 130.
    grant("lic-a");  // 130 s: expired
    time.now = T0 + 10;
    grant("lic-a");  // 120 s: expires this very second, so no longer active
    time.now = T0 + 11;
    grant("lic-a");  // 119 s: stale, still active
    time.now = T0 + 30;
    grant("lic-a");  // 100 s: stale, still active
    time.now = T0 + 50;
    const auto mine = grant("lic-a");
    grant("lic-b");  // another document: not counted

    time.now = T0 + 130;
    const auto r = ok(store.checkin(mine));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seats_in_use, 2u);
    EXPECT_EQ(r->max_seats, 10u);
}

TEST_F(SessionStoreTest, UnknownTokensFindNothingAndChangeNothing) {
    const auto token = grant("lic-a");
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    for (const std::string& unknown : {std::string("never-issued"), std::string(), upper}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(ok(store.heartbeat(unknown)));
        EXPECT_FALSE(ok(store.checkin(unknown)));
    }
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), 1u);

    EXPECT_TRUE(ok(store.checkin(token)));
    EXPECT_FALSE(ok(store.checkin(token)));
    EXPECT_FALSE(ok(store.heartbeat(token)));
}

TEST_F(SessionStoreTest, ReleaseAllRemovesEverySessionSilently) {
    EXPECT_EQ(ok(store.release_all()), 0u);

    const std::vector<std::string> tokens = {grant("lic-a"), grant("lic-a"), grant("lic-b", "other")};
    log::Capture capture;
    EXPECT_EQ(ok(store.release_all()), 3u);
    EXPECT_TRUE(capture.events().empty());

    for (const auto& t : tokens) EXPECT_FALSE(ok(store.heartbeat(t)));
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), 0u);
    EXPECT_EQ(ok(store.release_all()), 0u);
}

TEST_F(SessionStoreTest, EvictLogsOnlyWhenItRemoves) {
    grant("lic-a");
    grant("lic-b");
    log::Capture capture;

    time.now = T0 + SESSION_STALE_SECS;
    EXPECT_EQ(ok(store.evict_stale()), 0u);
    EXPECT_TRUE(capture.events().empty());

    time.now = T0 + SESSION_STALE_SECS + 1;
    EXPECT_EQ(ok(store.evict_stale()), 2u);
    EXPECT_EQ(ok(store.evict_stale()), 0u);

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].target, "license_server::seat::session");
    EXPECT_EQ(events[0].message, "evicted stale sessions");
    EXPECT_EQ(events[0].get("removed"), "2");
}

TEST_F(SessionStoreTest, FailureUnderTheLockBreaksTheStoreForGood) {
    const auto token = grant("lic-a");

    time.fail = true;
    const auto failed = store.checkout("lic-a", "prod", 10);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "poisoned lock: another task failed inside");

    time.fail = false;
    const std::vector<std::pair<const char*, std::string>> errors = {
        {"checkout", error_of(store.checkout("lic-b", "prod", 10))},
        {"heartbeat", error_of(store.heartbeat(token))},
        {"checkin", error_of(store.checkin(token))},
        {"active_count", error_of(store.active_count("lic-a", "prod"))},
        {"evict_stale", error_of(store.evict_stale())},
        {"release_all", error_of(store.release_all())},
    };
    for (const auto& [op, error] : errors) {
        EXPECT_EQ(error, POISONED_LOCK_ERROR) << op;
    }
}

TEST(SessionStoreConcurrency, RacingCheckoutsGrantExactlyMaxSeats) {
    constexpr std::uint32_t max_seats = 10;
    constexpr int threads = 32;
    constexpr int attempts = 4;
    SessionStore store;

    std::mutex mu;
    std::vector<CheckoutResult> grants;
    std::vector<std::string> errors;
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            start.arrive_and_wait();
            for (int n = 0; n < attempts; ++n) {
                auto r = store.checkout("lic-a", "prod", max_seats);
                std::lock_guard lock(mu);
                if (!r) {
                    errors.push_back(r.error());
                } else if (*r) {
                    grants.push_back(**r);
                }
            }
        });
    }
    for (auto& t : pool) t.join();

    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(grants.size(), max_seats);
    std::set<std::uint32_t> counts;
    std::set<std::string> tokens;
    for (const auto& g : grants) {
        counts.insert(g.seats_in_use);
        tokens.insert(g.session_token);
    }
    EXPECT_EQ(counts.size(), max_seats);  // 1 .. max_seats, each once
    EXPECT_EQ(*counts.begin(), 1u);
    EXPECT_EQ(*counts.rbegin(), max_seats);
    EXPECT_EQ(tokens.size(), max_seats);
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), max_seats);
}

TEST(SessionStoreTokens, AreDistinctLowerCaseVersionFourUuids) {
    SessionStore store;
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto r = ok(store.checkout("lic-a", "prod", 1000));
        ASSERT_TRUE(r);
        EXPECT_TRUE(std::regex_match(r->session_token, uuid_v4)) << r->session_token;
        seen.insert(r->session_token);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionStoreClock, DefaultsToWholeUnixSecondsInResults) {
    SessionStore store;
    const std::int64_t before = std::time(nullptr);
    const auto r = ok(store.checkout("lic-a", "prod", 1));
    const std::int64_t after = std::time(nullptr);
    ASSERT_TRUE(r);
    EXPECT_GE(r->server_time, before);
    EXPECT_LE(r->server_time, after);
}

TEST(SessionStoreHash, SipHashMatchesReferenceVectors) {
    // Key 00 01 .. 0f, read as two little-endian words.
    const std::uint64_t k0 = 0x0706050403020100ULL;
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string fifteen;
    for (char c = 0; c < 15; ++c) fifteen += c;
    EXPECT_EQ(detail::siphash24(k0, k1, ""), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(detail::siphash24(k0, k1, fifteen), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(detail::siphash24(k0, k1, fifteen.substr(0, 8)), 0x93f5f5799a932462ULL);
}

}  // namespace
