/*
 * Drives the in-process session store through checkout, heartbeat, check-in, eviction, snapshot
 * and release, mostly on clocks that the tests set by hand. A typical test grants seats, moves the
 * clock, runs one operation and then reads counts, tokens or log events to learn which sessions
 * survived. Two limits run through the cases: a session more than 90 s past its last heartbeat is
 * stale and can be evicted, and one that reaches 120 s has expired and no longer counts as a seat
 * in use. Clock functions refer back to objects owned by the test, so those objects are declared
 * before the store that reads them.
 */
#include "seat/session.hpp"

#include "license_core/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace license_server::seat::session;
namespace log = license_core::log;

// An arbitrary whole second used as the start of test time; the cases depend on offsets from it,
// not on the date it falls on.
constexpr std::int64_t T0 = 1'700'000'000;

// Time that moves only when the test says so, and that can fail on demand
// to abort an operation while it holds the store's mutex.
struct FakeClock {
    std::atomic<std::int64_t> now{T0};
    // While set, a read of this clock throws. Clearing it makes the clock work again, so a later
    // error must come from state the store has kept.
    std::atomic<bool> fail{false};

    // The returned function holds a pointer to this object rather than a copy of the time, so
    // changes to now and fail reach a store that was built earlier. The FakeClock must therefore
    // outlive the store and stay at the same address.
    Clock clock() {
        return [this] {
            if (fail) throw std::bad_alloc();
            return now.load();
        };
    }
};

// The value of a store result; a store error fails the test.
template <typename T>
T ok(std::expected<T, StoreError> r) {
    // ADD_FAILURE records the error but does not return. The value() call below then throws on an
    // error result, so the test stops there instead of going on with a made-up value.
    if (!r) ADD_FAILURE() << "store error: " << r.error().message;
    return std::move(r).value();
}

// The error text of a store result, or "ok".
template <typename T>
std::string error_of(const std::expected<T, StoreError>& r) {
    // Reads the error without recording a failure, for tests in which a refusal by the store is
    // the expected result.
    return r ? std::string("ok") : r.error().message;
}

// Gives each test a fresh store on one hand-moved clock. With a single clock function passed in,
// moving time shifts both the staleness rules and the times in the replies.
class SessionStoreTest : public ::testing::Test {
protected:
    // Checks out one seat that must be granted and returns its token.
    std::string grant(std::string_view license_id, std::string_view product_id = "prod",
                      std::uint32_t max_seats = 10) {
        const auto r = ok(store.checkout(license_id, product_id, max_seats));
        // A missing grant is reported without ending the test, and the caller gets an empty token.
        // The default of 10 seats is well above what these tests take, so a refusal here means
        // something went wrong.
        if (!r) ADD_FAILURE() << "no seat granted on " << license_id;
        return r ? r->session_token : std::string();
    }

    // Must stay above store: members are built in declaration order and destroyed in reverse, so
    // the clock exists before the store receives its function and outlives it.
    FakeClock time;
    SessionStore store{time.clock()};
};

// Walks one pool of two seats through its whole cycle: 1 in use, 2 in use, refused, back to 1
// after a check-in, then 2 again. The count in each reply includes the session just added, or
// leaves out the one just returned.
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

    // A full pool is an empty optional, not a store error, which is why ok() can unwrap it. The
    // count that follows shows that the refused attempt left no session behind.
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
    // release_all returns how many sessions it ended, so 0 proves that the refused checkout stored
    // nothing.
    EXPECT_EQ(ok(store.release_all()), 0u);
}

// The pool key is the pair of document and product. With one seat per pool, sharing by either half
// alone would have refused one of the three grants.
TEST_F(SessionStoreTest, PoolsAreCountedPerDocumentAndProduct) {
    grant("lic-a", "prod", 1);
    grant("lic-b", "prod", 1);    // same product, another document
    grant("lic-a", "other", 1);   // same document id, another product
    EXPECT_FALSE(ok(store.checkout("lic-a", "prod", 1)));
    EXPECT_FALSE(ok(store.checkout("lic-b", "prod", 1)));
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), 1u);
    EXPECT_EQ(ok(store.active_count("lic-b", "prod")), 1u);
    EXPECT_EQ(ok(store.active_count("lic-a", "other")), 1u);
    // Ids are compared exactly, so a different letter case names another, empty pool and gives 0
    // rather than an error.
    EXPECT_EQ(ok(store.active_count("LIC-A", "prod")), 0u);
}

// At T0 + 80 the two lic-a sessions are 80 s and 70 s old, so both count, while lic-b's is left
// out. At T0 + 150 the renewed one is 70 s old and the other 140 s, which leaves 1.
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
        // Whether this operation writes the eviction event. Plain checkout evicts as the others do
        // but leaves no such event, so its row expects an empty log even when the session has
        // gone.
        bool logs;
    };
    // Apart from evict_stale, the operations name lic-b or an unknown token, not the probed lic-a
    // session. Its removal therefore shows that eviction covers the whole store and not just the
    // pool or token being asked about.
    const std::vector<Op> ops = {
        {"checkout", [](SessionStore& s) { ASSERT_TRUE(ok(s.checkout("lic-b", "prod", 5))); }, false},
        {"active_count", [](SessionStore& s) { (void)ok(s.active_count("lic-b", "prod")); }, true},
        {"heartbeat", [](SessionStore& s) { EXPECT_FALSE(ok(s.heartbeat("no-such-token"))); }, true},
        {"evict_stale", [](SessionStore& s) { (void)ok(s.evict_stale()); }, true},
    };
    for (const auto& op : ops) {
        // The two ages sit on either side of the edge: 90 s is still allowed and 91 s is not, so
        // the comparison has to be strictly greater than.
        for (const std::int64_t age : {SESSION_STALE_SECS, SESSION_STALE_SECS + 1}) {
            SCOPED_TRACE(testing::Message() << op.name << " after " << age << " s");
            FakeClock time;
            SessionStore store(time.clock());
            const auto r = ok(store.checkout("lic-a", "prod", 5));
            ASSERT_TRUE(r);

            // Starts after the setup checkout, so the events found below belong to the operation
            // under test or to the check-in that probes it.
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
    // Starting the two clocks far apart exposes a mix-up: a reply built from the monotonic clock
    // would show a time near 5,000 instead of one near T0.
    constexpr std::int64_t M0 = 5'000;  // monotonic start, far from the wall clock
    constexpr std::int64_t DAY = 86'400;
    struct Case {
        const char* name;
        std::int64_t wall_step;
        std::int64_t mono_step;
        bool kept;
    };
    // The kept column follows mono_step alone: up to 90 s keeps the session, whatever the wall
    // clock did. In the second row the wall clock jumps a year while 90 s pass, and the session
    // stays; in the fourth it goes back a day while 91 s pass, and the session is gone.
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
        // The first function supplies the times shown in replies, the second the time that
        // staleness and expiry are judged by. Swapping them would still compile, since both have
        // the same type.
        SessionStore store(wall.clock(), mono.clock());

        const auto first = ok(store.checkout("lic-a", "prod", 1));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->server_time, T0);
        EXPECT_EQ(first->session_expires_at, T0 + SESSION_TTL_SECS);

        wall.now = T0 + c.wall_step;
        mono.now = M0 + c.mono_step;
        EXPECT_EQ(ok(store.active_count("lic-a", "prod")), c.kept ? 1u : 0u);
        const auto second = ok(store.checkout("lic-a", "prod", 1));
        // There is one seat, so the second checkout can succeed only if the first session has been
        // removed. Its reply must then show 1 seat in use, not 2.
        EXPECT_EQ(second.has_value(), !c.kept);
        if (second) {
            EXPECT_EQ(second->seats_in_use, 1u);
            EXPECT_EQ(second->server_time, T0 + c.wall_step);
        }

        const auto hb = ok(store.heartbeat(first->session_token));
        // When the first session is gone, its token must find nothing even though the pool is
        // occupied again by the second session: a token names a session, not a seat.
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

// Both sessions start at T0. The heartbeat at 90 s evicts nothing, so lost is still stored at that
// point; at 91 s the heartbeat first evicts stale sessions and only then looks up its token, so a
// session cannot rescue itself.
TEST_F(SessionStoreTest, OwnHeartbeatAfterNinetyOneSecondsFindsNothing) {
    const auto kept = grant("lic-a");
    const auto lost = grant("lic-b");

    time.now = T0 + SESSION_STALE_SECS;
    EXPECT_TRUE(ok(store.heartbeat(kept)));

    // Its expiry still lies ahead, yet the session is gone.
    time.now = T0 + SESSION_STALE_SECS + 1;
    EXPECT_FALSE(ok(store.heartbeat(lost)));
}

// Check-in does not evict, so it can meet sessions that are past the stale edge. It counts those
// whose age is below 120 s: of 130, 120, 119 and 100 s, the last two remain, which gives 2. The
// checkouts stop at T0 + 50, before their own eviction could remove anything.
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
    // The check-in reply repeats the seat limit given at checkout, here the default of grant();
    // checkin itself receives just a token.
    EXPECT_EQ(r->max_seats, 10u);
}

TEST_F(SessionStoreTest, PoolCountsLeaveStaleSessionsOutWithoutEvictingThem) {
    const auto stale = grant("lic-a");  // 91 s old at the count
    grant("lic-c");                      // the pair's only session, stale too
    time.now = T0 + 1;
    grant("lic-a");  // 90 s: still live
    time.now = T0 + 60;
    grant("lic-a");
    grant("lic-b", "other");

    time.now = T0 + 91;
    const auto counts = ok(store.pool_counts());
    std::vector<std::tuple<std::string, std::string, std::uint32_t>> got;
    for (const auto& c : counts) got.emplace_back(c.license_id, c.product_id, c.seats_in_use);
    // The 91 s old session is left out and those of 90 s and 31 s count, giving 2 for lic-a. lic-c
    // has no live session, so its pair is missing from the list instead of appearing with 0. The
    // comparison also fixes the order of the pairs by document id.
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::uint32_t>>{{"lic-a", "prod", 2},
                                                                                     {"lic-b", "other", 1}}));
    // Counting evicted nothing: the stale session can still check in.
    EXPECT_TRUE(ok(store.checkin(stale)));
}

TEST_F(SessionStoreTest, UnknownTokensFindNothingAndChangeNothing) {
    const auto token = grant("lic-a");
    std::string upper = token;
    // The parameter is unsigned char because std::toupper has undefined behaviour for negative
    // values other than EOF, which a plain char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    for (const std::string& unknown : {std::string("never-issued"), std::string(), upper}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(ok(store.heartbeat(unknown)));
        EXPECT_FALSE(ok(store.checkin(unknown)));
    }
    // The heartbeats and check-ins with unknown tokens must not have disturbed the real session,
    // whose token then still works once. After its check-in the same token is as unknown as one
    // that was never issued.
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), 1u);

    EXPECT_TRUE(ok(store.checkin(token)));
    EXPECT_FALSE(ok(store.checkin(token)));
    EXPECT_FALSE(ok(store.heartbeat(token)));
}

TEST_F(SessionStoreTest, EvictLogsOnlyWhenItRemoves) {
    grant("lic-a");
    grant("lic-b");
    // Declared after the grants and alive to the end of the test, so it gathers the output of all
    // three evict_stale calls.
    log::Capture capture;

    time.now = T0 + SESSION_STALE_SECS;
    EXPECT_EQ(ok(store.evict_stale()), 0u);
    EXPECT_TRUE(capture.events().empty());

    time.now = T0 + SESSION_STALE_SECS + 1;
    EXPECT_EQ(ok(store.evict_stale()), 2u);
    EXPECT_EQ(ok(store.evict_stale()), 0u);

    const auto events = capture.events();
    // One event covers both sessions, with the number in its removed field. The calls that removed
    // nothing, at 90 s and the repeat at 91 s, added no event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].target, "license_server::seat::session");
    EXPECT_EQ(events[0].message, "evicted stale sessions");
    EXPECT_EQ(events[0].get("removed"), "2");
}

// The clock is read while the store holds its lock, so a throw there may leave the session data
// half changed. The store turns the exception into an error result and refuses further work from
// then on, rather than serve data it can no longer vouch for.
TEST_F(SessionStoreTest, FailureUnderTheLockBreaksTheStoreForGood) {
    const auto token = grant("lic-a");

    time.fail = true;
    // Not wrapped in ok(), which would fail the test and throw on the very error expected here.
    const auto failed = store.checkout("lic-a", "prod", 10);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), StoreError::broken("poisoned lock: another task failed inside"));

    // With the clock working again, the errors gathered below can come just from the store's
    // memory of the earlier failure. release_all is refused too, so emptying the store is no way
    // to repair it.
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

// 32 threads making 4 attempts each give 128 tries for 10 seats. If counting and inserting did not
// happen under one hold of the lock, two threads could both see 9 in use and both take the last
// seat.
TEST(SessionStoreConcurrency, RacingCheckoutsGrantExactlyMaxSeats) {
    constexpr std::uint32_t max_seats = 10;
    constexpr int threads = 32;
    constexpr int attempts = 4;
    SessionStore store;

    std::mutex mu;
    std::vector<CheckoutResult> grants;
    std::vector<std::string> errors;
    // Holds the threads back until all 32 have arrived, so that their first checkouts overlap
    // instead of running in the order the threads were created.
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            start.arrive_and_wait();
            for (int n = 0; n < attempts; ++n) {
                auto r = store.checkout("lic-a", "prod", max_seats);
                // Taken after the checkout has returned. Locking before it would make the attempts
                // run one at a time and hide the race this test looks for. The lock guards the two
                // result vectors, which the threads share.
                std::lock_guard lock(mu);
                if (!r) {
                    errors.push_back(r.error().message);
                } else if (*r) {
                    grants.push_back(**r);
                }
            }
        });
    }
    // The vectors are read without the mutex below, which is sound once every thread has been
    // joined.
    for (auto& t : pool) t.join();

    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(grants.size(), max_seats);
    // No seat is returned during the race, so the counts in the replies must be 1 to 10 without
    // repeats. Two grants reporting the same number would shrink the set below 10.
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
    // The fixed 4 is the version digit, and [89ab] is the variant digit, whose top two bits are
    // 10. The classes hold lower-case hex alone, which matters because tokens are matched by exact
    // text.
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        // The limit of 1000 is far above the 200 sessions the loop holds at once, so a refusal
        // cannot end the test early.
        const auto r = ok(store.checkout("lic-a", "prod", 1000));
        ASSERT_TRUE(r);
        EXPECT_TRUE(std::regex_match(r->session_token, uuid_v4)) << r->session_token;
        seen.insert(r->session_token);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionStoreClock, DefaultsToWholeUnixSecondsInResults) {
    SessionStore store;
    // The precise clock, as the store reads it: time() reads a coarse one
    // that can still show the previous second just after a boundary.
    const auto unix_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The two readings enclose the checkout. Both sides cut to whole seconds, so the reply must
    // lie between them, ends included, even when a second boundary passes during the call.
    const std::int64_t before = unix_now();
    const auto r = ok(store.checkout("lic-a", "prod", 1));
    const std::int64_t after = unix_now();
    ASSERT_TRUE(r);
    EXPECT_GE(r->server_time, before);
    EXPECT_LE(r->server_time, after);
}

TEST(SessionStoreHash, SipHashMatchesReferenceVectors) {
    // Key 00 01 .. 0f, read as two little-endian words.
    const std::uint64_t k0 = 0x0706050403020100ULL;
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string fifteen;
    // Builds the bytes 00 to 0e. The first is a zero byte, so the text must be passed with its
    // length; treated as a C string it would look empty.
    for (char c = 0; c < 15; ++c) fifteen += c;
    // The three lengths reach different paths of a hash that reads 8 bytes at a time: no full
    // block, one block with 7 bytes left over, and one block with nothing left over.
    EXPECT_EQ(detail::siphash24(k0, k1, ""), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(detail::siphash24(k0, k1, fifteen), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(detail::siphash24(k0, k1, fifteen.substr(0, 8)), 0x93f5f5799a932462ULL);
}

}  // namespace

namespace {

// ---- checkout_best ----------------------------------------------------------

TEST(SessionStoreCheckoutBest, MostFreeSeatsFirstTiesInListingOrderFullDocumentsSkipped) {
    // One candidate document and its starting load. Free seats are max_seats minus active, so
    // {"b", 5, 2} enters the choice with 3 free.
    struct Doc {
        std::string id;
        std::uint32_t max_seats;
        std::uint32_t active;  // sessions already held
    };
    struct Case {
        const char* name;
        std::vector<Doc> docs;  // in listing order
        std::optional<std::string> granted;
    };
    // In "mixed" the free seats are 1, 3, 4 and 3, so c wins. In the over-full row c holds 3
    // sessions against a limit of 1; an unsigned 1 - 3 would wrap to billions of free seats, so
    // such a document has to be skipped before subtracting, and d wins with 1 free.
    const std::vector<Case> cases = {
        {"no documents", {}, std::nullopt},
        {"more free seats win", {{"a", 3, 0}, {"b", 5, 0}}, "b"},
        {"tie keeps listing order", {{"a", 3, 0}, {"b", 5, 2}}, "a"},
        {"three-way tie", {{"a", 2, 1}, {"b", 4, 3}, {"c", 9, 8}}, "a"},
        {"mixed", {{"a", 1, 0}, {"b", 4, 1}, {"c", 4, 0}, {"d", 3, 0}}, "c"},
        {"no seats, full, over-full skipped", {{"a", 0, 0}, {"b", 2, 2}, {"c", 1, 3}, {"d", 2, 1}}, "d"},
        {"all full", {{"a", 0, 0}, {"b", 2, 2}, {"c", 1, 3}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock time;
        SessionStore store(time.clock());
        std::vector<Candidate> candidates;
        for (const auto& d : c.docs) {
            // Fills the pool using d.active as the limit, not d.max_seats. That is how a document
            // can start with more sessions than its own limit allows, as when the limit was
            // lowered while seats were out.
            for (std::uint32_t i = 0; i < d.active; ++i) ASSERT_TRUE(ok(store.checkout(d.id, "prod", d.active)));
            candidates.push_back({d.id, d.max_seats});
        }
        const auto grant = ok(store.checkout_best("prod", candidates, "10.0.0.1:4000", "license-client"));
        ASSERT_EQ(grant.has_value(), c.granted.has_value());
        if (!grant) continue;
        // candidate is an index into the list passed in, and candidates was filled in the order of
        // docs, so the same index finds the document here.
        const auto& chosen = c.docs.at(grant->candidate);
        EXPECT_EQ(chosen.id, *c.granted);
        EXPECT_EQ(grant->result.seats_in_use, chosen.active + 1);
        EXPECT_EQ(grant->result.max_seats, chosen.max_seats);
        EXPECT_EQ(grant->result.server_time, T0);
        EXPECT_EQ(grant->result.session_expires_at, T0 + SESSION_TTL_SECS);
        EXPECT_EQ(ok(store.active_count(chosen.id, "prod")), chosen.active + 1);
    }
}

// Stale sessions leave before counting, in the same hold of the lock, and the
// eviction is logged once.
TEST(SessionStoreCheckoutBest, EvictsStaleSessionsFirstAndLogsOnce) {
    for (const std::int64_t age : {SESSION_STALE_SECS, SESSION_STALE_SECS + 1}) {
        SCOPED_TRACE(testing::Message() << "after " << age << " s");
        FakeClock time;
        SessionStore store(time.clock());
        ASSERT_TRUE(ok(store.checkout("lic-a", "prod", 1)));
        ASSERT_TRUE(ok(store.checkout("lic-b", "prod", 1)));
        // A third session under another product, which is not among the candidates. It is still
        // evicted with the rest, and so the removed field below reads 3 rather than 2.
        ASSERT_TRUE(ok(store.checkout("lic-c", "other", 1)));

        log::Capture capture;
        time.now = T0 + age;
        const Candidate candidates[] = {{"lic-a", 1}, {"lic-b", 1}};
        const auto grant = ok(store.checkout_best("prod", candidates));
        const bool stale = age > SESSION_STALE_SECS;
        // Both candidates are full with one seat each. At 90 s nothing leaves and there is no
        // grant; at 91 s both are emptied and tie at 1 free, so the first in the list is chosen.
        ASSERT_EQ(grant.has_value(), stale);
        const auto events = capture.find("evicted stale sessions");
        if (stale) {
            EXPECT_EQ(grant->candidate, 0u);
            EXPECT_EQ(grant->result.seats_in_use, 1u);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].get("removed"), "3");
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

// ---- the heartbeat order ----------------------------------------------------

// The store keeps sessions in heartbeat order to evict from the oldest; a
// clock that steps back must not let a stale session hide behind a newer one.
TEST_F(SessionStoreTest, EvictionFollowsHeartbeatsEvenWhenTheClockStepsBack) {
    // After the heartbeat below, the last signs of life are early at T0 + 10, middle at T0 + 20
    // and late at T0 + 30, although late was checked out first. If sessions were kept in order of
    // arrival, a scan from the front that stops at the first live one would halt at late and miss
    // the others.
    time.now = T0 + 30;
    const auto late = grant("lic-a");
    time.now = T0;
    const auto early = grant("lic-a");
    time.now = T0 + 20;
    const auto middle = grant("lic-b");
    time.now = T0 + 10;
    ASSERT_TRUE(ok(store.heartbeat(early)));  // now the second oldest, at T0 + 10

    // Now T0 + 101: early is 91 s old and goes, middle is 81 s and late 71 s. Ten seconds later
    // middle reaches 91 s and goes, while late, at 81 s, still holds its seat.
    time.now = T0 + 10 + SESSION_STALE_SECS + 1;
    EXPECT_EQ(ok(store.evict_stale()), 1u);
    EXPECT_FALSE(ok(store.checkin(early)));
    time.now = T0 + 20 + SESSION_STALE_SECS + 1;
    EXPECT_EQ(ok(store.evict_stale()), 1u);
    EXPECT_FALSE(ok(store.checkin(middle)));
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), 1u);
    EXPECT_TRUE(ok(store.checkin(late)));
}

// heartbeat and active_count read the clock twice, after evicting and for
// their own work; sessions that expire in between are no longer counted,
// although they are still stored.
TEST(SessionStoreCounting, SessionsExpiringBetweenEvictionAndCountAreNotCounted) {
    std::int64_t mono = T0;
    std::int64_t step = 0;
    // The wall clock stands still, and the second function moves mono on by step after each read,
    // which lets time pass inside a single store call. It captures both variables by reference, so
    // they are declared before the store.
    SessionStore store([] { return T0; }, [&] {
        const auto now = mono;
        mono += step;  // each read moves the clock on
        return now;
    });
    const auto mine = ok(store.checkout("lic-a", "prod", 5));
    ASSERT_TRUE(mine);
    mono = T0 + 60;
    ASSERT_TRUE(ok(store.checkout("lic-a", "prod", 5)));
    mono = T0 + 85;
    ASSERT_TRUE(ok(store.checkout("lic-a", "prod", 5)));

    // Evicts at T0 + 140 (the first goes), counts at T0 + 185: the session
    // renewed at T0 + 60 has expired by then, the one from T0 + 85 has not.
    mono = T0 + 140;
    // The first read returns T0 + 140 and the next T0 + 185. By then the session from T0 + 60 is
    // 125 s old and expired, while the one from T0 + 85 is 100 s old: stale, yet counted because
    // it is still under 120 s.
    step = 45;
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), 1u);
    step = 0;
    // Two sessions were still stored, although active_count reported 1. release_all counts what it
    // removes without evicting first, which makes it usable here to see the difference.
    EXPECT_EQ(ok(store.release_all()), 2u);
}

// ---- same token twice -------------------------------------------------------

TEST(SessionStoreTokens, ARepeatedTokenReplacesTheOldSession) {
    FakeClock time;
    // The third argument supplies the tokens. Returning the same text each time forces a collision
    // that random tokens would practically not produce.
    SessionStore store(time.clock(), time.clock(), [] { return std::string("11111111-1111-4111-8111-111111111111"); });
    const auto first = ok(store.checkout("lic-a", "prod", 5));
    ASSERT_TRUE(first);
    const auto second = ok(store.checkout("lic-b", "prod", 5));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->session_token, first->session_token);
    // The replaced session must leave its old pool's count as well as the token index; otherwise
    // lic-a would keep a seat that no token could return. The final release_all of 0 confirms that
    // nothing was left over.
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), 0u);
    EXPECT_EQ(ok(store.active_count("lic-b", "prod")), 1u);
    const auto returned = ok(store.checkin(first->session_token));
    ASSERT_TRUE(returned);
    EXPECT_EQ(returned->license_id, "lic-b");
    EXPECT_EQ(ok(store.release_all()), 0u);
}

// ---- the admin view ---------------------------------------------------------

// Tokens from a list, so that tests know and can share prefixes.
TokenSource tokens_from(std::vector<std::string> list) {
    // Shared, so copies of the returned function continue from the same position. A counter stored
    // inside the function would be duplicated with it, and a copy could hand out the same tokens
    // again.
    auto next = std::make_shared<std::size_t>(0);
    return [list = std::move(list), next]() -> std::expected<std::string, std::string> {
        // Running out gives an error result instead of reading past the end of the list.
        if (*next >= list.size()) return std::unexpected(std::string("test: out of tokens"));
        return list[(*next)++];
    };
}

// Sets up a store with separate wall and monotonic clocks and five known tokens, handed out in
// order. The first and third differ in their last character alone, so they share both the
// 8-character prefix that is shown and a much longer one. A test can make at most five checkouts
// before the source runs dry.
class SessionAdmin : public ::testing::Test {
protected:
    FakeClock wall;
    FakeClock mono;  // starts at T0 too, but moves on its own
    SessionStore store{wall.clock(), mono.clock(),
                       tokens_from({"aaaaaaaa-0000-4000-8000-000000000001", "bbbbbbbb-0000-4000-8000-000000000002",
                                    "aaaaaaaa-0000-4000-8000-000000000003", "cccccccc-0000-4000-8000-000000000004",
                                    "dddddddd-0000-4000-8000-000000000005"})};
};

// Mono time decides who is listed, wall time is what the list shows. The first session is checked
// out at wall T0 and renewed at wall T0 + 1050, and must show exactly those times even though the
// wall clock jumped by 1000 s in between.
TEST_F(SessionAdmin, SnapshotListsLiveSessionsByDocumentWithWallClockTimes) {
    ASSERT_TRUE(ok(store.checkout("lic-b", "prod", 5, "10.0.0.1:5000", "alice")));  // aaaaaaaa..01
    wall.now = T0 + 1000;  // the wall clock steps; the rules do not see it
    mono.now = T0 + 10;
    ASSERT_TRUE(ok(store.checkout("lic-a", "prod", 5, "[::1]:6000", "")));           // bbbbbbbb
    mono.now = T0 + 20;
    ASSERT_TRUE(ok(store.checkout("lic-b", "prod", 5, "10.0.0.2:5001", "bob")));    // aaaaaaaa..03
    mono.now = T0 + 25;
    ASSERT_TRUE(ok(store.checkout("lic-a", "other", 5)));                            // cccccccc

    wall.now = T0 + 1050;
    mono.now = T0 + 60;
    ASSERT_TRUE(ok(store.heartbeat("aaaaaaaa-0000-4000-8000-000000000001", "10.0.0.9:7000")));

    // At mono T0 + 111 the session checked out at T0 + 20 is stale; the
    // others are not (T0 + 60 renewed, T0 + 25 is 86 s old).
    wall.now = T0 + 1100;
    // Mono T0 + 111 makes the ages 51 s for the renewed session, 101 s and 91 s for the two that
    // go, and 86 s for the last. Document lic-a loses its prod session, so its remaining pool is
    // the one for "other".
    mono.now = T0 + 20 + SESSION_STALE_SECS + 1;
    log::Capture capture;
    const auto snap = ok(store.snapshot());
    const auto evicted = capture.find("evicted stale sessions");
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0].get("removed"), "2");  // T0 + 10 went as well

    EXPECT_EQ(snap.server_time, T0 + 1100);
    ASSERT_EQ(snap.pools.size(), 2u);
    EXPECT_EQ(snap.pools[0].license_id, "lic-a");
    EXPECT_EQ(snap.pools[0].product_id, "other");
    EXPECT_EQ(snap.pools[0].seats_in_use, 1u);
    ASSERT_EQ(snap.pools[0].sessions.size(), 1u);
    const auto& anonymous = snap.pools[0].sessions[0];
    EXPECT_EQ(anonymous.token_prefix, "cccccccc");
    EXPECT_EQ(anonymous.peer, "");
    EXPECT_EQ(anonymous.subject, "");
    // The wall time when this session was checked out. Mono time stood at T0 + 25 then, so a value
    // near T0 would mean the wrong clock had been stored.
    EXPECT_EQ(anonymous.checked_out_at, T0 + 1000);

    EXPECT_EQ(snap.pools[1].license_id, "lic-b");
    EXPECT_EQ(snap.pools[1].product_id, "prod");
    EXPECT_EQ(snap.pools[1].seats_in_use, 1u);
    ASSERT_EQ(snap.pools[1].sessions.size(), 1u);
    const auto& alice = snap.pools[1].sessions[0];
    EXPECT_EQ(alice.token_prefix, "aaaaaaaa");
    EXPECT_EQ(alice.peer, "10.0.0.1:5000");
    // A heartbeat replaces last_peer and leaves peer as it was at checkout, so a client that moved
    // to another address shows both.
    EXPECT_EQ(alice.last_peer, "10.0.0.9:7000");
    EXPECT_EQ(alice.subject, "alice");
    EXPECT_EQ(alice.checked_out_at, T0);
    EXPECT_EQ(alice.last_heartbeat, T0 + 1050);
    EXPECT_EQ(alice.expires_at, T0 + 1050 + SESSION_TTL_SECS);
}

TEST_F(SessionAdmin, SnapshotOrdersPoolsByIdAndSessionsByCheckout) {
    ASSERT_TRUE(ok(store.checkout("lic-b", "prod", 5, "p1")));
    // The order within a pool follows the recorded wall time, not the order of the calls: p2 at T0
    // - 50 is listed before p1 at T0.
    wall.now = T0 - 50;  // a later checkout with an earlier wall time sorts first
    ASSERT_TRUE(ok(store.checkout("lic-b", "prod", 5, "p2")));
    ASSERT_TRUE(ok(store.checkout("lic-a", "prod", 5, "p3")));
    const auto snap = ok(store.snapshot());
    ASSERT_EQ(snap.pools.size(), 2u);
    EXPECT_EQ(snap.pools[0].license_id, "lic-a");
    ASSERT_EQ(snap.pools[1].sessions.size(), 2u);
    EXPECT_EQ(snap.pools[1].seats_in_use, 2u);
    EXPECT_EQ(snap.pools[1].sessions[0].peer, "p2");
    EXPECT_EQ(snap.pools[1].sessions[0].last_peer, "p2");  // no heartbeat yet
    EXPECT_EQ(snap.pools[1].sessions[1].peer, "p1");
    // A store without sessions gives an empty list of pools, not an error.
    EXPECT_TRUE(ok(SessionStore(wall.clock()).snapshot()).pools.empty());
}

TEST_F(SessionAdmin, ReleaseByPrefixEndsExactlyOneSession) {
    const auto a1 = ok(store.checkout("lic-a", "prod", 5));
    const auto b = ok(store.checkout("lic-a", "prod", 5));
    const auto a3 = ok(store.checkout("lic-b", "prod", 5));
    ASSERT_TRUE(a1 && b && a3);

    struct Case {
        std::string prefix;
        std::optional<ReleaseError::Kind> refused;
        std::string message;
    };
    // Length is checked even when a prefix would be unique: seven b's match one token but are
    // refused. The last row gives 35 of 36 characters, which still fits both the first and the
    // third token, so a long prefix is no guarantee of a single match.
    const std::vector<Case> refusals = {
        {"", ReleaseError::Kind::ShortPrefix, "release: token prefix shorter than 8 characters"},
        {"bbbbbbb", ReleaseError::Kind::ShortPrefix, "release: token prefix shorter than 8 characters"},
        {"aaaaaaaa", ReleaseError::Kind::AmbiguousPrefix, "release: token prefix matches more than one session"},
        {"aaaaaaaa-0000-4000-8000-00000000000",
         ReleaseError::Kind::AmbiguousPrefix, "release: token prefix matches more than one session"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.prefix);
        const auto r = store.release_prefix(c.prefix);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.refused);
        EXPECT_EQ(r.error().message, c.message);
    }
    // A refused release must end nothing, not even one of the sessions an ambiguous prefix
    // matched.
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), 2u);

    // Long enough but matching no token: an unused prefix, one in the wrong letter case, and a
    // whole token with one character too many. These give an empty optional, kept apart from the
    // refusals above, which are errors.
    for (const std::string nothing : {"eeeeeeee", "BBBBBBBB", "bbbbbbbb-0000-4000-8000-0000000000020"}) {
        SCOPED_TRACE(nothing);
        const auto r = store.release_prefix(nothing);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }

    // A full token is accepted as a prefix and is the way to tell the twins apart. The reply still
    // shows just its first 8 characters.
    const auto released = store.release_prefix("aaaaaaaa-0000-4000-8000-000000000003");
    ASSERT_TRUE(released && *released);
    EXPECT_EQ((*released)->license_id, "lic-b");
    EXPECT_EQ((*released)->product_id, "prod");
    EXPECT_EQ((*released)->token_prefix, "aaaaaaaa");
    EXPECT_FALSE(ok(store.heartbeat(a3->session_token)));

    const auto by_eight = store.release_prefix("bbbbbbbb");
    ASSERT_TRUE(by_eight && *by_eight);
    EXPECT_EQ((*by_eight)->license_id, "lic-a");
    // With its twin gone, the short prefix names one session.
    const auto last = store.release_prefix("aaaaaaaa");
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(ok(store.release_all()), 0u);
}

TEST_F(SessionAdmin, ReleaseByLicenceEndsItsSessionsOfEveryProduct) {
    ASSERT_TRUE(ok(store.checkout("lic-a", "prod", 5)));
    ASSERT_TRUE(ok(store.checkout("lic-b", "prod", 5)));
    ASSERT_TRUE(ok(store.checkout("lic-a", "other", 5)));
    ASSERT_TRUE(ok(store.checkout("lic-a", "prod", 5)));
    ASSERT_TRUE(ok(store.checkout("lic-ab", "prod", 5)));

    // The id must match as a whole: "lic" ends nothing, and releasing lic-a later leaves lic-ab
    // alone.
    EXPECT_TRUE(ok(store.release_license("lic")).empty());
    const auto released = ok(store.release_license("lic-a"));
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (const auto& r : released) got.emplace_back(r.license_id, r.product_id, r.token_prefix);
    // Tokens go out in checkout order, so lic-a holds the first, third and fourth. The result is
    // ordered by product, which puts "other" ahead of "prod" although it was checked out later.
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                       {"lic-a", "other", "aaaaaaaa"}, {"lic-a", "prod", "aaaaaaaa"}, {"lic-a", "prod", "cccccccc"}}));
    EXPECT_EQ(ok(store.active_count("lic-a", "prod")), 0u);
    EXPECT_EQ(ok(store.active_count("lic-b", "prod")), 1u);
    EXPECT_EQ(ok(store.active_count("lic-ab", "prod")), 1u);
    EXPECT_TRUE(ok(store.release_license("lic-a")).empty());
    EXPECT_EQ(ok(store.release_all()), 2u);
}

TEST_F(SessionAdmin, ABrokenStoreRefusesTheAdminOperationsToo) {
    ASSERT_TRUE(ok(store.checkout("lic-a", "prod", 5)));
    // evict_stale reads the monotonic clock under the lock, so failing that clock breaks the
    // store. Clearing the flag afterwards shows that the refusals below do not depend on the
    // clock.
    mono.fail = true;
    EXPECT_FALSE(store.evict_stale());
    mono.fail = false;

    const Candidate candidates[] = {{"lic-a", 5}};
    EXPECT_EQ(error_of(store.checkout_best("prod", candidates)), POISONED_LOCK_ERROR);
    EXPECT_EQ(error_of(store.snapshot()), POISONED_LOCK_ERROR);
    EXPECT_EQ(error_of(store.release_license("lic-a")), POISONED_LOCK_ERROR);
    // release_prefix has an error type of its own, which error_of() does not accept. A store
    // failure arrives there as Kind::Store with the store's message unchanged, so callers can tell
    // it from a bad prefix.
    const auto r = store.release_prefix("aaaaaaaa");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReleaseError::Kind::Store);
    EXPECT_EQ(r.error().message, POISONED_LOCK_ERROR);
}

}  // namespace
