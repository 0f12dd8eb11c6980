// Licence validity windows at the seat handlers, on a wall clock the test
// moves: the edges of not_after and not_before, sessions that run across
// the end, a product with an expired and a valid document; the "expires
// soon" notices and the expiry metric.
#include "license_core/license.hpp"
#include "license_core/log.hpp"
#include "license_core/oauth_config.hpp"
#include "license_core/store.hpp"
#include "seat/handlers.hpp"
#include "seat/licence_expiry.hpp"
#include "seat/metrics.hpp"
#include "seat/session.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace {

namespace license = license_core::license;
namespace log = license_core::log;
namespace protocol = license_core::protocol;
namespace seat = license_server::seat;
using ::testing::HasSubstr;

// 2027-12-31T23:59:59Z
constexpr std::int64_t END = 1830297599;

// Each document is for the product "zantu", so documents added to one store compete for the same
// checkout. The two time limits are set by name after the aggregate, and a missing one leaves that
// side of the window open.
license::LicenseDocument document(std::string id, std::uint32_t seats, std::optional<std::string> not_after,
                                  std::optional<std::string> not_before = std::nullopt) {
    license::LicenseDocument doc{{1, std::move(id), "zantu", "customer", seats, {}, "issuer"}, "sig"};
    doc.payload.not_before = std::move(not_before);
    doc.payload.not_after = std::move(not_after);
    return doc;
}

// Calls the seat handlers directly, with a real store in a temporary directory and a clock that
// moves only when a test assigns now_. No test sleeps, so a window can be checked to the second.
class LicenceWindows : public ::testing::Test {
protected:
    // A fatal assertion in a helper returns from the helper only; the test that called add() goes
    // on.
    void add(const license::LicenseDocument& doc) { ASSERT_TRUE(store_.add_document(doc)); }

    protocol::ServerMessage checkout() {
        protocol::CheckoutRequest request;
        request.product_id = "zantu";
        return seat::handle_checkout(sessions_, store_, oauth_, request);
    }
    protocol::ServerMessage heartbeat(const std::string& token) {
        protocol::HeartbeatRequest request;
        request.session_token = token;
        return seat::handle_heartbeat(sessions_, store_, oauth_, request);
    }
    // The token of a granted checkout; empty (and a failure) otherwise.
    std::string granted(const protocol::ServerMessage& reply, std::string_view license_id) {
        const auto* ok = std::get_if<protocol::CheckoutResponse>(&reply);
        if (ok == nullptr) {
            // ASSERT macros need a function that returns void, so this one records the failure and
            // returns an empty token itself.
            ADD_FAILURE() << "not granted: " << protocol::debug(reply);
            return {};
        }
        EXPECT_EQ(ok->license_id, license_id);
        return ok->session_token;
    }
    static void refused(const protocol::ServerMessage& reply, std::string_view code, std::string_view message) {
        const auto* error = std::get_if<protocol::ErrorResponse>(&reply);
        // Fatal, because the lines below dereference the pointer.
        ASSERT_NE(error, nullptr) << protocol::debug(reply);
        EXPECT_EQ(error->code, code);
        EXPECT_EQ(error->message, message);
    }

    test_support::TempDir tmp_;
    // Unix seconds. The session store's clock reads this member through the captured pointer, so
    // it is declared before sessions_.
    std::atomic<std::int64_t> now_{END};
    // value() throws if the store cannot be opened, which fails the test while its fixture is
    // being built.
    license_core::store::LicenseStore store_ =
        license_core::store::LicenseStore::open(tmp_ / "licenses", tmp_ / "license.lic").value();
    seat::session::SessionStore sessions_{[this] { return now_.load(); }};
    license_core::oauth_config::OAuthConfigSource oauth_{tmp_ / "oauth.json"};
};

// The last second belongs to the window: END is still granted and END + 1 is refused. Five seats
// for three checkouts rule out a refusal for lack of seats.
TEST_F(LicenceWindows, OneSecondBeforeAndAfterTheEnd) {
    add(document("ACME", 5, "2027-12-31T23:59:59Z"));
    now_ = END - 1;
    granted(checkout(), "ACME");
    now_ = END;
    granted(checkout(), "ACME");
    now_ = END + 1;
    // Created only now, so that the single event it must find comes from the refused checkout
    // alone.
    log::Capture capture;
    refused(checkout(), "invalid_license", "licence expired");
    ASSERT_EQ(capture.find("checkout denied: no licence in force for this product").size(), 1u);
}

// The start is inclusive as well: the second named in not_before is the first one granted.
TEST_F(LicenceWindows, NotYetValidUntilItsStart) {
    add(document("LATER", 5, std::nullopt, "2027-12-31T23:59:59Z"));
    now_ = END - 1;
    refused(checkout(), "invalid_license", "licence not yet valid");
    now_ = END;
    granted(checkout(), "LATER");
}

TEST_F(LicenceWindows, LiveSessionRunsAcrossTheEnd) {
    add(document("ACME", 1, "2027-12-31T23:59:59Z"));
    now_ = END - 30;
    const auto token = granted(checkout(), "ACME");
    // Three heartbeats after the end, with gaps of 60, 70 and 70 seconds counted from the
    // checkout. The end of the licence stops new checkouts but not a session that is already
    // running.
    for (const std::int64_t t : {END + 30, END + 100, END + 170}) {
        now_ = t;
        const auto reply = heartbeat(token);
        EXPECT_TRUE(std::holds_alternative<protocol::HeartbeatResponse>(reply)) << t << ": " << protocol::debug(reply);
    }
    // The only seat is still taken here, yet the reply speaks of expiry and not of seats, so the
    // window is checked first.
    refused(checkout(), "invalid_license", "licence expired");
    // Check-in still returns the seat.
    EXPECT_TRUE(std::holds_alternative<protocol::CheckinResponse>(
        seat::handle_checkin(sessions_, protocol::CheckinRequest{token})));
    EXPECT_EQ(sessions_.active_count("ACME", "zantu").value(), 0u);
}

TEST_F(LicenceWindows, ExpiredDocumentLeavesTheValidOneOfItsProduct) {
    // The expired one has more free seats, so it would be chosen were it counted.
    add(document("A-OLD", 10, "2027-12-31T23:59:59Z"));
    add(document("B-NEW", 1, "2028-12-31T23:59:59Z"));
    now_ = END + 1;
    granted(checkout(), "B-NEW");
    // The expired document still has ten free seats, but they do not count. The reason given is
    // that of the document in force, whose one seat has just been taken, and not "licence
    // expired".
    refused(checkout(), "no_seats", "all seats in use");
}

TEST(ExpiryNotices, AtStartThenOnceADayWithinThirtyDays) {
    namespace expiry = seat::expiry;
    const std::vector<license::LicenseDocument> docs = {
        document("SOON", 1, "2027-12-31T23:59:59Z"),
        document("LATER", 1, "2028-06-30T00:00:00Z"),
        document("NEVER", 1, std::nullopt),
    };
    auto ids = [](const std::vector<const license::LicenseDocument*>& due) {
        // due() returns pointers, so the ids are copied out to compare them as plain strings.
        std::vector<std::string> out;
        for (const auto* d : due) out.push_back(d->payload.license_id);
        return out;
    };
    // One object takes all the calls that follow and remembers what it has reported, so their
    // times must keep rising.
    expiry::Notices notices;
    const auto start = END - expiry::EXPIRY_NOTICE_SECS - 1;
    EXPECT_TRUE(notices.due(docs, start).empty());  // 30 days and a second
    // Exactly 30 days are left, which is already inside the limit. LATER ends about half a year
    // after SOON and stays out of it.
    EXPECT_EQ(ids(notices.due(docs, start + 1)), std::vector<std::string>{"SOON"});
    EXPECT_TRUE(notices.due(docs, start + 3600).empty());
    // One second short of a full day since the notice at start + 1, so nothing is repeated yet;
    // the next call, a second later, repeats it.
    EXPECT_TRUE(notices.due(docs, start + expiry::REPEAT_SECS).empty());
    EXPECT_EQ(ids(notices.due(docs, start + 1 + expiry::REPEAT_SECS)), std::vector<std::string>{"SOON"});
    EXPECT_TRUE(notices.due(docs, END + 1).empty());  // ended: no longer "soon"

    // A renewed document (another end) is new.
    auto renewed = docs;
    // Moves the end 12 hours and one second past the old one. The id is the same and only a minute
    // has passed since its last notice, so it is the changed end that makes the document due
    // again.
    renewed[0].payload.not_after = "2028-01-01T12:00:00Z";
    expiry::Notices fresh;
    (void)fresh.due(docs, END - 86400);
    EXPECT_EQ(ids(fresh.due(renewed, END - 86400 + 60)), std::vector<std::string>{"SOON"});

    log::Capture capture;
    expiry::Notices logged;
    // Ten whole days of 86400 seconds before the end, which gives days_left exactly 10. LATER and
    // NEVER must add no event, hence the count of one.
    expiry::warn_due(logged, docs, END - 10 * 86400);
    const auto events = capture.find("licence expires soon");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    std::map<std::string, std::string> fields;
    // Collected by name so that the order of the fields does not matter. A missing field reads as
    // an empty string and fails its comparison.
    for (const auto& f : events[0].fields) fields[f.name] = f.value;
    EXPECT_EQ(fields["license_id"], "SOON");
    EXPECT_EQ(fields["not_after"], "2027-12-31T23:59:59Z");
    EXPECT_EQ(fields["days_left"], "10");
}

TEST(ExpiryMetric, OneSeriesPerDocumentWithAnEnd) {
    const std::vector<license::LicenseDocument> docs = {document("A", 2, "2027-12-31T23:59:59Z"),
                                                        document("B", 3, std::nullopt)};
    seat::Metrics metrics;
    const auto text = metrics.render(seat::seat_gauges(docs, {}), {});
    EXPECT_THAT(text, HasSubstr("# TYPE license_server_license_expiry_timestamp_seconds gauge\n"));
    // The value is the not_after of document A in Unix seconds, the same number as END.
    EXPECT_THAT(text, HasSubstr("license_server_license_expiry_timestamp_seconds{license_id=\"A\",product_id=\"zantu\"} "
                                "1830297599\n"));
    EXPECT_EQ(text.find("license_expiry_timestamp_seconds{license_id=\"B\""), std::string::npos);
    // No document ends: no such family at all, as before.
    const auto none = metrics.render(seat::seat_gauges(std::span(docs).subspan(1), {}), {});
    EXPECT_EQ(none.find("license_expiry"), std::string::npos);
}

}  // namespace
