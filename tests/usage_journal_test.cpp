// The usage journal's database: what it writes and reads back, a full queue,
// databases it cannot use, retention; and the seat server's events in it.
#include "license_core/log.hpp"
#include "license_core/protocol.hpp"
#include "seat/server.hpp"
#include "seat/usage_journal.hpp"
#include "seat_harness.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <sys/stat.h>
#include <functional>
#include <tuple>

namespace {

namespace fs = std::filesystem;
namespace journal = license_server::seat::usage_journal;
namespace protocol = license_core::protocol;
using journal::Event;
using journal::Kind;
using test_support::TempDir;

// Milliseconds in a day, the unit of at_ms. The 64-bit type matters: 401 * DAY_MS is
// 34,646,400,000, which would overflow a 32-bit int.
constexpr std::int64_t DAY_MS = 86'400'000;

// A failed open is reported with the journal's own error text but does not end the test. The
// caller gets nullptr, so it must check the result with ASSERT_TRUE before using it.
std::unique_ptr<journal::Journal> open_ok(const fs::path& path, journal::Options options = {}) {
    auto j = journal::Journal::open(path, std::move(options));
    EXPECT_TRUE(j) << (j ? "" : j.error());
    return j ? std::move(*j) : nullptr;
}

// The bound is exclusive, so INT64_MAX takes in every row these tests write. A failed read marks
// the test as failed and yields an empty list, so callers should assert the size before they
// index.
std::vector<Event> read_all(const fs::path& path) {
    auto events = journal::read_events(path, INT64_MAX);
    EXPECT_TRUE(events) << (events ? "" : events.error());
    return events ? *events : std::vector<Event>{};
}

protocol::CheckoutRequest checkout(std::string product) {
    protocol::CheckoutRequest request;
    request.product_id = std::move(product);
    return request;
}

// Only a grant carries a seat limit, here 25; other kinds get 0. Peer, subject and code stay empty
// and product_bytes has no value.
Event session_event(Kind kind, std::int64_t at_ms, std::string prefix = "0badc0de") {
    return Event{at_ms, kind, std::move(prefix), "ACME-2027", "zantu", kind == Kind::Grant ? 25u : 0u, "", "", "", {}};
}

// Another connection holding the database's write lock while it lives.
class WriteLock {
public:
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
    // write. Nothing is written under it, so its only effect is to hold up other writers.
    explicit WriteLock(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~WriteLock() { sqlite3_close(db_); }  // rolls back
    // A copy would close the same connection twice.
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    sqlite3* db_ = nullptr;
};

TEST(UsageJournal, WritesEveryFieldAndReadsItBackReadOnly) {
    TempDir dir;
    const auto path = dir / "usage.db";
    {
        auto j = open_ok(path);
        ASSERT_TRUE(j);
        j->record(Event{1'000, Kind::Grant, "1a2b3c4d", "ACME-2027", "zantu", 25, "10.0.0.7:51234", "license-client", "",
                        {}});
        j->record(Event{2'000, Kind::Denial, "", "", "zantu", 0, "", "", "no_seats", {}});
        j->record(session_event(Kind::Reclaim, 3'000, "1a2b3c4d"));
        // Recording only queues an event for the writer. Without the flush, the read below could
        // run before the rows are committed.
        j->flush();
        // Read while the writer still has the database open.
        const auto events = read_all(path);
        ASSERT_EQ(events.size(), 3u);
        const Event& g = events[0];
        EXPECT_EQ(std::tie(g.at_ms, g.kind, g.token_prefix, g.license_id, g.product_id, g.max_seats, g.peer, g.subject),
                  std::make_tuple(std::int64_t{1'000}, Kind::Grant, std::string("1a2b3c4d"), std::string("ACME-2027"),
                                  std::string("zantu"), 25u, std::string("10.0.0.7:51234"),
                                  std::string("license-client")));
        EXPECT_EQ(events[1].kind, Kind::Denial);
        EXPECT_EQ(events[1].code, "no_seats");
        EXPECT_EQ(events[2].kind, Kind::Reclaim);
        // The events lie at 1,000, 2,000 and 3,000. The one exactly on the bound is left out, so
        // only the grant remains.
        EXPECT_EQ(journal::read_events(path, 2'000)->size(), 1u);  // before the bound only
        // The optional third argument narrows the read. No row holds this value, and the result is
        // an empty list, not an error.
        EXPECT_EQ(journal::read_events(path, INT64_MAX, std::string("other"))->size(), 0u);
    }

    // WAL mode, schema version 1, and a denial's licence is NULL.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    auto scalar = [&](const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW) << sql;
        // SQLite returns a null pointer for an SQL NULL, from which a std::string must not be
        // built. The text is copied here because the pointer dies with the statement on the next
        // line.
        std::string out = sqlite3_column_text(stmt, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "NULL";
        sqlite3_finalize(stmt);
        return out;
    };
    // Both the WAL mode and the user version are kept in the database file, so this fresh
    // connection sees what the journal set.
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar("PRAGMA user_version"), "1");
    // The denial was recorded with an empty licence string, which has to reach the table as NULL
    // and not as ''.
    EXPECT_EQ(scalar("SELECT license_id FROM events WHERE kind = 'denial'"), "NULL");
    EXPECT_EQ(scalar("SELECT length(token_prefix) FROM events WHERE kind = 'grant'"), "8");
    sqlite3_close(db);
}

TEST(UsageJournal, AFullQueueDropsAndCountsWithoutWaiting) {
    TempDir dir;
    const auto path = dir / "usage.db";
    license_core::log::Capture logs;
    journal::Options options;
    // Small enough that ten events cannot all fit while the writer is blocked.
    options.queue_capacity = 2;
    options.busy_timeout = std::chrono::seconds(30);  // the writer waits out the lock below
    auto j = open_ok(path, options);
    ASSERT_TRUE(j);
    {
        // The lock must be gone before the flush below, which would otherwise wait on a writer
        // that is itself waiting for the database.
        WriteLock lock(path);
        for (int i = 0; i < 10; ++i) j->record(session_event(Kind::Grant, i));
        // At most 2 queued and 2 taken by the blocked writer.
        EXPECT_GE(j->dropped(), 6u);
    }
    j->flush();
    const auto written = read_all(path).size();
    // Each of the ten events is either stored or counted as dropped. The split depends on how much
    // the writer had taken before it blocked, so only the sum is exact.
    EXPECT_EQ(written + j->dropped(), 10u);
    // Whatever the timing, a queue of two keeps at least two events for the writer once the lock
    // is released.
    EXPECT_GE(written, 2u);
    const auto warned = logs.find("usage journal dropped events");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned.front().level, license_core::log::Level::Warn);
    EXPECT_EQ(warned.front().get("reason"), "queue full");
}

TEST(UsageJournal, UnusableDatabasesAreRefusedWithTheReasonAndLeftAlone) {
    // Each case puts something unusable at the path with make; reason is the end of the error
    // message that opening it must give.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "unable to open database file"},
        {"not a database", [](const fs::path& p) { test_support::write_file(p, std::string(4096, 'x')); },
         "file is not a database"},
        {"a newer schema",
         [](const fs::path& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "schema version 7 is newer than this program's 1"},
        {"a missing directory", [](const fs::path&) {}, "unable to open database file"},
        // Opening a FIFO would block for ever.
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The parent "gone" is never created, so SQLite has no directory in which to create the
        // file.
        const auto path = c.name == "a missing directory" ? dir / "gone" / "usage.db" : dir / "usage.db";
        // An ASSERT that fails inside make returns from the lambda only; the checks below still
        // run.
        c.make(path);
        // Only regular files are read for the comparison. Reading the FIFO here would block the
        // test itself.
        const auto before = fs::is_regular_file(path) ? test_support::read_file(path) : std::string();
        auto j = journal::Journal::open(path);
        ASSERT_FALSE(j);
        EXPECT_EQ(j.error(), "usage journal " + path.string() + ": " + c.reason);
        if (fs::is_regular_file(path)) {
            // Compared as a bool so that a failure does not print the whole contents of both
            // files.
            EXPECT_TRUE(test_support::read_file(path) == before) << "the file was changed";
        }
    }
    TempDir dir;
    const auto path = dir / "usage.db";
    EXPECT_EQ(journal::read_events(path, 0).error(), "no usage journal at " + path.string());

    // The reader refuses what is not a regular file, the database's WAL
    // companions included, before SQLite would open (and block on) it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(journal::read_events(path, 0).error(), "usage journal " + path.string() + ": not a regular file");
    fs::remove(path);
    // Creates a valid, empty journal and closes it, so that the companion file is the only thing
    // wrong in the loop below.
    open_ok(path).reset();
    for (const char* companion : {"-wal", "-shm"}) {
        const auto fifo = path.string() + companion;
        // Closing the last connection normally deletes the companions, but one may be left.
        // Removing a file that is absent is not an error, and mkfifo needs the name to be free.
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(journal::read_events(path, 0).error(),
                  "usage journal " + path.string() + ": " + fifo + " is not a regular file");
        // Each FIFO has to go before the next step: a leftover one would be named in the next
        // round's error, or make the final read fail.
        fs::remove(fifo);
    }
    EXPECT_TRUE(journal::read_events(path, 0));
}

TEST(UsageJournal, ADatabaseWithoutTheProductLengthColumnIsReadAndGainsIt) {
    // As an earlier release created it: version 1 without product_bytes.
    TempDir dir;
    const auto path = dir / "usage.db";
    // This connection stays open through the upgrade, so that it can play the earlier release
    // writing to the changed table further down.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode = WAL;"
                           "CREATE TABLE events (id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL, kind TEXT NOT NULL, "
                           "token_prefix TEXT, license_id TEXT, product_id TEXT NOT NULL, max_seats INTEGER, peer TEXT, "
                           "subject TEXT, code TEXT);"
                           "CREATE INDEX events_at ON events (at_ms);"
                           "INSERT INTO events (at_ms, kind, product_id, code) VALUES (1000, 'denial', 'zantu', 'no_seats');"
                           "PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    auto events = read_all(path);  // read-only: the column is not added
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].product_id, "zantu");
    // A column the table lacks reads as no value, not as zero.
    EXPECT_EQ(events[0].product_bytes, std::nullopt);

    {
        journal::Options keep_all;  // the rows date from 1970
        // Zero turns retention off. With a limit, the rows at 1,000 and 2,000 milliseconds would
        // be far too old to survive the open and the write.
        keep_all.retention_days = 0;
        auto j = open_ok(path, keep_all);
        ASSERT_TRUE(j);
        j->record(Event{2'000, Kind::Denial, "", "", std::string(journal::UNKNOWN_PRODUCT), 0, "", "", "invalid_license", 42});
        j->flush();
    }
    events = read_all(path);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].product_id, "(unknown)");
    EXPECT_EQ(events[1].product_bytes, 42u);
    // An earlier release still writes to it: it names its columns.
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO events (at_ms, kind, product_id, code) VALUES (3000, 'denial', 'zantu', 'no_seats')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(read_all(path).size(), 3u);
}

TEST(UsageJournal, RowsPastRetentionGoAtStart) {
    TempDir dir;
    const auto path = dir / "usage.db";
    // A fixed time makes the age of each row exact, whatever the real date.
    const std::int64_t now = 1'800'000'000'000;
    journal::Options keep_all;
    keep_all.retention_days = 0;
    keep_all.clock = [now] { return now; };
    // The passes share one database and must run in this order, because deletions last. Pass 0
    // writes grants aged 401 and 399 days and keeps both; 400 removes the older; 10 removes the
    // other. The second number is one more than the grants left: 2, 1 and 0 give 3, 2 and 1.
    for (const auto& [retention, left] : {std::pair{0u, 3u}, std::pair{400u, 2u}, std::pair{10u, 1u}}) {
        SCOPED_TRACE(retention);
        auto options = keep_all;
        options.retention_days = retention;
        auto j = open_ok(path, options);
        ASSERT_TRUE(j);
        if (retention == 0) {
            j->record(session_event(Kind::Grant, now - 401 * DAY_MS));
            j->record(session_event(Kind::Grant, now - 399 * DAY_MS));
        } else {
            // Gives the writer a batch to handle, without which the flush would have nothing to
            // wait for. Its kind differs from the aged rows so that it can be filtered out of the
            // count.
            j->record(session_event(Kind::Checkin, now));
        }
        j->flush();  // retention runs before the writer's first batch
        auto events = read_all(path);
        std::erase_if(events, [](const Event& e) { return e.kind == Kind::Checkin; });
        EXPECT_EQ(events.size() + 1, left);
    }
}

// ---- the seat server's events ------------------------------------------------

class JournalledServer : public ::testing::Test {
protected:
    std::vector<Event> events() { return read_all(db_path); }

    TempDir dir;
    // Built from dir, so it must be declared after it: members are initialised in order of
    // declaration.
    fs::path db_path = dir / "usage.db";
};

TEST_F(JournalledServer, RecordsGrantsCheckinsDenialsReleasesReclaimsAndShutdown) {
    // Atomic because the server may read the time on another thread while the test moves it.
    std::atomic<std::int64_t> clock{1'000'000};
    // Ownership is shared with the server, so the journal outlives it and can still be flushed and
    // checked once the server has gone.
    auto j = std::shared_ptr<journal::Journal>(open_ok(db_path));
    ASSERT_TRUE(j);
    {
        test_support::SeatServerOptions options;
        options.clock = [&clock] { return clock.load(); };
        options.journal = j;
        test_support::SeatServer server(options);
        // Two seats: the first two checkouts succeed and the third is refused.
        server.add_license("ACME-2027", "zantu", 2);

        auto take = [&] {
            auto reply = server.send(checkout("zantu"));
            // An ASSERT cannot be used here, since it returns nothing and this lambda returns a
            // token.
            EXPECT_TRUE(reply && std::holds_alternative<protocol::CheckoutResponse>(*reply));
            return std::get<protocol::CheckoutResponse>(*reply).session_token;
        };
        const auto first = take();
        const auto second = take();
        EXPECT_TRUE(server.send(checkout("zantu")));  // no_seats
        // Refused for products the store does not hold: only the id's length
        // is journalled, whatever the client sent; the reply is as ever.
        for (const auto& product : {std::string("unknown"), std::string(1 << 20, 'x')}) {
            auto reply = server.send(checkout(product));
            ASSERT_TRUE(reply);
            EXPECT_EQ(std::get<protocol::ErrorResponse>(*reply),
                      (protocol::ErrorResponse{"invalid_license", "no valid license for this product"}));
        }
        EXPECT_TRUE(server.send(protocol::CheckinRequest{first}));
        // The release names its session by the first eight characters of the token, the same
        // length as the prefix the journal stores.
        EXPECT_TRUE(server.send(protocol::ReleaseRequest{second.substr(0, 8), std::nullopt}, true));
        take();  // goes stale
        // Moves time on without waiting, far enough for the idle session to count as stale at the
        // next checkout.
        clock += 200;
        const auto last = take();  // evicts the stale one on the way
        (void)last;
        // Stopping journals a shutdown event for the session still live, so it has to come before
        // the flush.
        ASSERT_TRUE(server.stop());
    }
    j->flush();
    std::vector<std::string> got;
    for (const auto& e : events()) {
        // A journalled client id would be a megabyte: shown by its length.
        const auto product = e.product_id.size() > 64 ? fmt::format("<{} bytes>", e.product_id.size()) : e.product_id;
        // The last column is the code for a denial, and otherwise the length of the token prefix.
        // Tokens differ from run to run, so only their length can be compared.
        got.push_back(fmt::format("{} {} {} {}", journal::kind_name(e.kind), e.license_id.empty() ? "-" : e.license_id,
                                  product, e.code.empty() ? std::to_string(e.token_prefix.size()) : e.code));
    }
    // The order is part of the check. The checkin and the release each give a seat back, so the
    // next grant is the only one to go stale. Its reclaim comes before the grant that caused it,
    // and that last grant is the one session left at shutdown.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "grant ACME-2027 zantu 8",
                       "grant ACME-2027 zantu 8",
                       "denial - zantu no_seats",
                       "denial - (unknown) invalid_license",
                       "denial - (unknown) invalid_license",
                       "checkin ACME-2027 zantu 8",
                       "release ACME-2027 zantu 8",
                       "grant ACME-2027 zantu 8",
                       "reclaim ACME-2027 zantu 8",
                       "grant ACME-2027 zantu 8",
                       "shutdown ACME-2027 zantu 8",
                   }));
    const auto all = events();
    EXPECT_EQ(all[0].token_prefix, all[5].token_prefix);  // the checkin names the first grant's session
    EXPECT_EQ(all[0].max_seats, 2u);
    EXPECT_EQ(all[0].subject, "license-client");
    EXPECT_FALSE(all[0].peer.empty());
    EXPECT_EQ(all[2].product_bytes, std::nullopt);  // "zantu" is stored, so it is journalled
    EXPECT_EQ(all[3].product_bytes, 7u);
    EXPECT_EQ(all[4].product_bytes, 1u << 20);
    EXPECT_LT(fs::file_size(db_path), 256u * 1024) << "the client's id was stored";
}

TEST_F(JournalledServer, AFullQueueStillServesEverySeatAndCountsTheDrops) {
    journal::Options options;
    options.queue_capacity = 1;
    options.busy_timeout = std::chrono::seconds(30);
    auto j = std::shared_ptr<journal::Journal>(open_ok(db_path, options));
    ASSERT_TRUE(j);
    {
        // Declared before the server and so destroyed after it: the server also shuts down while
        // the database is locked, and must do so without waiting for the journal.
        WriteLock lock(db_path);
        test_support::SeatServerOptions server_options;
        server_options.journal = j;
        test_support::SeatServer server(server_options);
        // Ten seats for six checkouts, so a refusal could only come from the blocked journal.
        server.add_license("ACME-2027", "zantu", 10);
        for (int i = 0; i < 6; ++i) {
            auto reply = server.send(checkout("zantu"));
            ASSERT_TRUE(reply);
            EXPECT_TRUE(std::holds_alternative<protocol::CheckoutResponse>(*reply)) << i;
        }
        // The blocked writer can have taken one event and the queue can hold one more, so at least
        // four of the six grants are dropped.
        EXPECT_GE(j->dropped(), 4u);
    }
    j->flush();
    EXPECT_EQ(events().size() + j->dropped(), 12u);  // 6 grants and 6 releases at shutdown
}

}  // namespace
