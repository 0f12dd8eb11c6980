// Seat accounting end to end: requests go through the project's TLS client
// to an in-process server on 127.0.0.1, whose session store reads a clock the
// test moves; replies, the stores' state and the log events are checked.
#include "license_core/license.hpp"
#include "license_core/log.hpp"
#include "license_core/protocol.hpp"
#include "seat/handlers.hpp"
#include "seat_harness.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace log = license_core::log;
namespace license = license_core::license;
namespace seat = license_server::seat;
using namespace license_core::protocol;
using license_core::oauth_config::OAuthConfigFile;
using license_core::oauth_config::OidcProviderConfig;
using test_support::SeatServer;
using namespace std::string_literals;

// Where the test clock starts, in whole seconds. Expected times are written as offsets from it, so
// a check reads as elapsed time: a checkout made 7 s in expires at T0 + 7 + 120.
constexpr std::int64_t T0 = 1'700'000'000;
// only_event compares the target of the event it returns with this, so an event with the right
// text from another part of the program still fails the test.
constexpr std::string_view TARGET = "license_server::seat";

// Time that moves only when the test says so, and that can throw on demand
// while the session store holds its lock.
struct FakeClock {
    // Atomic because the test thread writes these two while the session store may read them from
    // another thread serving a request.
    std::atomic<std::int64_t> now{T0};
    std::atomic<bool> fail{false};
    // The returned callable keeps a pointer to this object, so the FakeClock must outlive whatever
    // holds the callable. It must not be copied or moved to another place after this call.
    license_server::seat::session::Clock clock() {
        return [this] {
            // The flag is read on each call, so a test can let a checkout succeed first and make
            // the very next use of the clock throw.
            if (fail) throw std::runtime_error("clock failed");
            return now.load();
        };
    }
};

// Builds a document in which only the ids and the seat count vary; the other fields are fixed
// because the seat tests do not look at them.
license::LicenseDocument document(const std::string& license_id, const std::string& product_id,
                                  std::uint32_t max_seats) {
    license::LicenseDocument doc;
    doc.payload = {1, license_id, product_id, "customer", max_seats, {}, "issuer"};
    doc.signature = "sig";
    return doc;
}

// The JSON text of such a document, for tests that put a .lic file in place by hand or send a
// licence text inside a request. value() throws if the document cannot be written as JSON, which
// ends the test there.
std::string document_json(const std::string& license_id, const std::string& product_id, std::uint32_t max_seats) {
    return license::to_json_pretty(document(license_id, product_id, max_seats)).value();
}

// The fields of an event as a map, for whole-set comparisons.
std::map<std::string, std::string> fields_of(const log::Event& event) {
    // Comparing a whole map catches a missing field and an unexpected extra one, whatever order
    // they were logged in. Should a name occur twice, the last value wins, so a repeated field
    // would not show up here.
    std::map<std::string, std::string> out;
    for (const auto& f : event.fields) out[f.name] = f.value;
    return out;
}

// The fields of a WARN event that a client's request caused, but its peer:
// the event must name the client ("127.0.0.1:<port>"), or the log's repeat
// limiter could never hold back a client that repeats it.
std::map<std::string, std::string> client_fields(const log::Event& event) {
    // The peer is taken out of the map because its port differs from one connection to the next;
    // what is left can then be compared with a fixed set of fields.
    auto fields = fields_of(event);
    const auto peer = fields.extract("peer");
    // extract gives an empty node handle when the key is absent, and mapped() may not be called on
    // one, so the address is matched only in the else branch. Both branches report without ending
    // the test.
    if (peer.empty()) {
        ADD_FAILURE() << "\"" << event.message << "\" names no peer";
    } else {
        EXPECT_TRUE(std::regex_match(peer.mapped(), std::regex(R"(127\.0\.0\.1:\d+)"))) << peer.mapped();
    }
    return fields;
}

// GoogleTest builds a fresh fixture for each test, so seats, events and clock settings do not
// carry over between tests. A typical step sends a request, narrows the reply to the expected
// type, then looks up the one event it caused.
class SeatAccounting : public ::testing::Test {
protected:
    // Runs one exchange with the server. A failed exchange is recorded and turned into an
    // ErrorResponse with the code "transport", so callers always get a reply they can inspect and
    // never read an empty result.
    ServerMessage send(const ClientMessage& message) {
        auto reply = server.send(message);
        if (!reply) {
            ADD_FAILURE() << "exchange failed: " << reply.error().render();
            return ErrorResponse{"transport", reply.error().render()};
        }
        return *reply;
    }

    // Narrows a reply to the type the test expects. Another type is a non-fatal failure and yields
    // a default T, so the test runs on and later checks on its fields may fail too; the first
    // message, with the reply printed, is the one to read.
    template <typename T>
    T reply_as(const ServerMessage& reply) {
        if (const auto* r = std::get_if<T>(&reply)) return *r;
        ADD_FAILURE() << "unexpected reply: " << debug(reply);
        return T{};
    }

    CheckoutResponse checkout(const std::string& product) {
        return reply_as<CheckoutResponse>(send(CheckoutRequest{product, {}, {}}));
    }
    // Expects a refusal: a granted seat fails the test here, and the returned error is then empty.
    ErrorResponse refused_checkout(const std::string& product) {
        return reply_as<ErrorResponse>(send(CheckoutRequest{product, {}, {}}));
    }
    // The second field is a text that matches no product in these tests, yet heartbeats for "prod"
    // succeed. The server must find the document through the session that the token names.
    ServerMessage heartbeat(const std::string& token) { return send(HeartbeatRequest{token, "ignored"}); }
    ServerMessage checkin(const std::string& token) { return send(CheckinRequest{token}); }

    // The only event with this message; fails the test when there is not exactly one.
    log::Event only_event(std::string_view message) {
        // The search covers everything captured since the last clear(), so a loop that expects one
        // event per round has to clear the capture at the start of each round.
        auto found = capture.find(message);
        if (found.size() != 1) {
            ADD_FAILURE() << "expected one \"" << message << "\" event, got " << found.size();
            // Stands in for the missing event so that the caller does not index an empty vector.
            // Its level is Off and it has no fields, so the caller's own checks fail as well.
            return log::Event{log::Level::Off, "", "", {}};
        }
        EXPECT_EQ(found[0].target, TARGET);
        return found[0];
    }

    void write_oauth(std::string_view text) { test_support::write_file(server.data_dir() / "oauth.json", text); }

    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse: the capture is in place before the server exists, and the clock, which the server's
    // callable points into, is still there while the server is destroyed.
    log::Capture capture;
    FakeClock time;
    SeatServer server{{.limits = {}, .clock = time.clock(), .tokens = {}, .identity = {}}};
};

TEST_F(SeatAccounting, TwoSeatsFillAndACheckinFreesOne) {
    server.add_license("lic-a", "prod", 2);

    const auto first = checkout("prod");
    EXPECT_FALSE(first.session_token.empty());
    EXPECT_EQ(first.license_id, "lic-a");
    // The count includes the seat just granted, so the first checkout reports 1 and not 0.
    EXPECT_EQ(first.seats_in_use, 1u);
    EXPECT_EQ(first.max_seats, 2u);
    EXPECT_EQ(first.server_time, T0);
    EXPECT_EQ(first.session_expires_at, T0 + 120);

    // Moving the clock between the checkouts shows that expiry runs from each session's own
    // checkout: the second ends at T0 + 127, while the first was told T0 + 120.
    time.now = T0 + 7;
    const auto second = checkout("prod");
    EXPECT_EQ(second.seats_in_use, 2u);
    EXPECT_EQ(second.max_seats, 2u);
    EXPECT_EQ(second.session_expires_at, T0 + 7 + 120);
    EXPECT_NE(second.session_token, first.session_token);

    const auto grants = capture.find("seat checkout");
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].level, log::Level::Info);
    // A grant is logged without a peer, and the whole-map comparison would also catch a session
    // token that slipped into the log. seats_available is max_seats less seats_in_use, here 2 - 1
    // = 1.
    EXPECT_EQ(fields_of(grants[0]), (std::map<std::string, std::string>{{"product", "prod"},
                                                                         {"license_id", "lic-a"},
                                                                         {"seats_in_use", "1"},
                                                                         {"max_seats", "2"},
                                                                         {"seats_available", "1"}}));
    EXPECT_EQ(grants[1].get("seats_available"), "0");

    // The third request meets 2 of 2 seats in use. It is refused with a reply and a WARN event,
    // and takes nothing: the later checkin leaves one seat in use.
    const auto full = refused_checkout("prod");
    EXPECT_EQ(full.code, "no_seats");
    EXPECT_EQ(full.message, "all seats in use");
    const auto denied = only_event("checkout denied: all seats in use");
    EXPECT_EQ(denied.level, log::Level::Warn);
    EXPECT_EQ(client_fields(denied), (std::map<std::string, std::string>{{"product", "prod"}, {"code", "no_seats"}}));

    EXPECT_EQ(reply_as<CheckinResponse>(checkin(first.session_token)), CheckinResponse{true});
    const auto returned = only_event("seat checkin");
    EXPECT_EQ(returned.level, log::Level::Info);
    // The numbers describe the state after the return: 2 in use less 1 leaves 1 in use and 1
    // available.
    EXPECT_EQ(fields_of(returned), (std::map<std::string, std::string>{{"product", "prod"},
                                                                        {"license_id", "lic-a"},
                                                                        {"seats_in_use", "1"},
                                                                        {"max_seats", "2"},
                                                                        {"seats_available", "1"}}));

    // The freed seat can be granted at once, with no wait for the 120 s of the returned session to
    // pass, and the count is back at 2.
    const auto again = checkout("prod");
    EXPECT_EQ(again.license_id, "lic-a");
    EXPECT_EQ(again.seats_in_use, 2u);
}

TEST_F(SeatAccounting, EachCheckoutLandsOnTheDocumentWithMostFreeSeats) {
    // B is stored first; listing order (by id) still puts A first for ties.
    server.add_license("lic-b", "prod", 5);
    // With 3 seats against 5, lic-a loses until lic-b has been used down to the same number of
    // free seats. Choosing by id or by file order alone would give a different sequence.
    server.add_license("lic-a", "prod", 3);

    // One expected grant: the document chosen and its count after that grant, not the total for
    // the product.
    struct Step {
        std::string license_id;
        std::uint32_t seats_in_use;
        std::uint32_t max_seats;
    };
    const std::vector<Step> expected = {
        {"lic-b", 1, 5},  // 5 free beat 3
        {"lic-b", 2, 5},  // 4 free beat 3
        {"lic-a", 1, 3},  // 3 and 3: the smaller id wins the tie
        {"lic-b", 3, 5},  // 3 free beat 2
        {"lic-a", 2, 3},  // 2 and 2 again
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("checkout " + std::to_string(i + 1));
        const auto r = checkout("prod");
        EXPECT_EQ(r.license_id, expected[i].license_id);
        EXPECT_EQ(r.seats_in_use, expected[i].seats_in_use);
        EXPECT_EQ(r.max_seats, expected[i].max_seats);
    }
    // The five grants are split 2 and 3 between the documents, which leaves 3 - 2 = 1 and 5 - 3 =
    // 2 seats free. Counts are kept per document even though the product is the same.
    EXPECT_EQ(server.sessions().active_count("lic-a", "prod"), 2u);
    EXPECT_EQ(server.sessions().active_count("lic-b", "prod"), 3u);
}

TEST_F(SeatAccounting, ProductsWithoutAUsableDocumentAreInvalidNotFull) {
    // A usable document for "prod" is present so that the near misses below, "PROD" and "prod ",
    // would be granted a seat if the product were compared without regard to case or trailing
    // spaces.
    server.add_license("lic-a", "prod", 1);
    // Not well-formed (no seats), so the store never writes it: put it there by hand.
    test_support::write_file(server.data_dir() / "licenses" / "zero.lic", document_json("zero", "zero-seats", 0));

    // Four ways to have no usable document: no such product, a document with zero seats, another
    // letter case, and a trailing space. Each must answer invalid_license, because no_seats would
    // tell the client that waiting might help.
    for (const auto& product : {"absent"s, "zero-seats"s, "PROD"s, "prod "s}) {
        SCOPED_TRACE(product);
        capture.clear();
        const auto r = refused_checkout(product);
        EXPECT_EQ(r.code, "invalid_license");
        EXPECT_EQ(r.message, "no valid license for this product");
        const auto denied = only_event("checkout denied: no valid license for this product");
        EXPECT_EQ(denied.level, log::Level::Warn);
        // The product is logged exactly as the client sent it, trailing space included.
        EXPECT_EQ(client_fields(denied),
                  (std::map<std::string, std::string>{{"product", product}, {"code", "invalid_license"}}));
    }
}

TEST_F(SeatAccounting, AStoreThatCannotBeListedIsReportedWithItsError) {
    server.add_license("lic-a", "prod", 1);
    // The directory is replaced by a plain file, so listing it fails with an operating system
    // error. A directory that is merely missing or empty would be a different case.
    fs::remove_all(server.data_dir() / "licenses");
    test_support::write_file(server.data_dir() / "licenses", "not a directory");

    const auto r = refused_checkout("prod");
    EXPECT_EQ(r.code, "invalid_license");
    // Only the "os error" part is checked, since the rest of the text depends on the platform.
    EXPECT_NE(r.message.find("os error"), std::string::npos) << r.message;
    const auto denied = only_event("checkout denied");
    EXPECT_EQ(denied.level, log::Level::Warn);
    // The log carries the same error text as the reply, so an operator can match what a client
    // reports with the event.
    EXPECT_EQ(client_fields(denied), (std::map<std::string, std::string>{
                                     {"product", "prod"}, {"code", "invalid_license"}, {"error", r.message}}));
}

TEST_F(SeatAccounting, HeartbeatRenewsTheSessionAndCountsItsOwnDocument) {
    server.add_license("lic-a", "prod", 5);
    server.add_license("lic-b", "prod", 5);
    // With 5 seats each, ties go to the smaller id: lic-a at 5 and 5, lic-b at 4 and 5, then lic-a
    // again at 4 and 4. The assertions below stop the test if that order changes, because the
    // later counts depend on it.
    const auto a1 = checkout("prod");
    const auto b1 = checkout("prod");
    const auto a2 = checkout("prod");
    ASSERT_EQ(a1.license_id, "lic-a");
    ASSERT_EQ(b1.license_id, "lic-b");
    ASSERT_EQ(a2.license_id, "lic-a");

    // Only a1 and b1 are renewed here. Their new expiry is counted from the heartbeat, T0 + 150,
    // and not added to the old one.
    time.now = T0 + 30;
    const auto kept_b = reply_as<HeartbeatResponse>(heartbeat(b1.session_token));
    EXPECT_EQ(kept_b.server_time, T0 + 30);
    EXPECT_EQ(kept_b.session_expires_at, T0 + 30 + 120);
    EXPECT_EQ(kept_b.seats_in_use, 1u);  // lic-b's sessions only, not the product's three
    const auto kept_a = reply_as<HeartbeatResponse>(heartbeat(a1.session_token));
    EXPECT_EQ(kept_a.seats_in_use, 2u);
    EXPECT_TRUE(capture.find("heartbeat denied").empty());

    // 100 s after checkout: a2 never sent a heartbeat and is gone; the renewed ones live.
    time.now = T0 + 100;
    // a2 was told T0 + 120 at checkout, yet 100 s without a heartbeat already ends it. A client
    // must therefore send heartbeats and not rely on the announced expiry alone.
    const auto gone = reply_as<ErrorResponse>(heartbeat(a2.session_token));
    EXPECT_EQ(gone, (ErrorResponse{"unknown_session", "session not found or expired"}));
    const auto still = reply_as<HeartbeatResponse>(heartbeat(a1.session_token));
    // lic-a had two sessions; with a2 gone its count drops to 1, so expired sessions do not go on
    // holding seats.
    EXPECT_EQ(still.seats_in_use, 1u);
    EXPECT_EQ(still.session_expires_at, T0 + 100 + 120);
}

TEST_F(SeatAccounting, HeartbeatWithATokenNeverIssuedIsUnknown) {
    server.add_license("lic-a", "prod", 1);
    // One real session is held, so the lookups below miss in a store that has entries, not in an
    // empty one.
    checkout("prod");
    // An ordinary text, an empty one and one shaped like a UUID all get the same answer; the
    // server does not treat a malformed token as a separate kind of error.
    for (const auto& token : {"never-issued"s, ""s, "00000000-0000-4000-8000-000000000000"s}) {
        SCOPED_TRACE(token);
        capture.clear();
        const auto r = reply_as<ErrorResponse>(heartbeat(token));
        EXPECT_EQ(r, (ErrorResponse{"unknown_session", "session not found or expired"}));
        const auto denied = only_event("heartbeat denied");
        EXPECT_EQ(denied.level, log::Level::Warn);
        // With no session found there is no document to name, so the event has no license_id, and
        // the unknown token itself is not logged either.
        EXPECT_EQ(client_fields(denied), (std::map<std::string, std::string>{{"code", "unknown_session"}}));
    }
}

TEST_F(SeatAccounting, DocumentRemovedAfterCheckoutFailsHeartbeatButTheSessionLives) {
    server.add_license("lic-a", "prod", 2);
    const auto held = checkout("prod");
    // Only the document goes; the session stays in the session store. value() throws if the
    // removal itself failed.
    ASSERT_TRUE(server.store().remove("lic-a").value());

    time.now = T0 + 10;
    const auto r = reply_as<ErrorResponse>(heartbeat(held.session_token));
    // The code differs from unknown_session, so the client can tell that its session was found and
    // that the licence behind it was not.
    EXPECT_EQ(r, (ErrorResponse{"invalid_license", "license document not found"}));
    const auto denied = only_event("heartbeat denied");
    EXPECT_EQ(denied.level, log::Level::Warn);
    EXPECT_EQ(client_fields(denied),
              (std::map<std::string, std::string>{{"code", "invalid_license"}, {"license_id", "lic-a"}}));

    // The renewal stands: 95 s after checkout, 85 s after the heartbeat, the session is alive.
    time.now = T0 + 95;
    // The refused heartbeat at T0 + 10 had already renewed the session before the document was
    // looked up. Doing the lookup first would leave the session counted from its checkout.
    EXPECT_EQ(server.sessions().active_count("lic-a", "prod"), 1u);
    // A checkin needs no document: the session itself remembers that it belongs to lic-a, so the
    // seat is returned and logged under that id.
    EXPECT_EQ(reply_as<CheckinResponse>(checkin(held.session_token)), CheckinResponse{true});
    EXPECT_EQ(only_event("seat checkin").get("license_id"), "lic-a");
    EXPECT_TRUE(capture.find("checkin: session not found").empty());
}

TEST_F(SeatAccounting, CheckinOfAnUnknownTokenIsAcknowledgedAndLogged) {
    server.add_license("lic-a", "prod", 1);
    const auto held = checkout("prod");
    EXPECT_EQ(reply_as<CheckinResponse>(checkin(held.session_token)), CheckinResponse{true});
    capture.clear();

    // Returned twice, and never issued.
    for (const auto& token : {held.session_token, "never-issued"s}) {
        SCOPED_TRACE(token);
        capture.clear();
        // The client gets the same acknowledgement as for a real return, so it can repeat a
        // checkin whose reply was lost. Only the WARN event tells the two cases apart.
        EXPECT_EQ(reply_as<CheckinResponse>(checkin(token)), CheckinResponse{true});
        const auto missing = only_event("checkin: session not found");
        EXPECT_EQ(missing.level, log::Level::Warn);
        EXPECT_EQ(client_fields(missing), (std::map<std::string, std::string>{{"code", "unknown_session"}}));
        EXPECT_TRUE(capture.find("seat checkin").empty());
    }
    // Returning the same token twice must not take the count below zero or free a seat that
    // another session holds.
    EXPECT_EQ(server.sessions().active_count("lic-a", "prod"), 0u);
}

// One failure inside the session store breaks it for good. Every request is
// still answered as the handlers answer a refusal, and shutdown reports it.
TEST_F(SeatAccounting, ABrokenSessionStoreStillAnswersEveryRequest) {
    server.add_license("lic-a", "prod", 2);
    const auto held = checkout("prod");
    ASSERT_FALSE(held.session_token.empty());

    // The next clock reading throws while the store holds its lock, which is what marks the store
    // as broken. The session checked out above exists so that heartbeat and checkin have a genuine
    // token to present.
    time.fail = true;
    // One of the two seats is free, yet the answer is no_seats: a store that cannot say whether a
    // seat is free must not hand one out.
    EXPECT_EQ(refused_checkout("prod"), (ErrorResponse{"no_seats", "all seats in use"}));
    time.fail = false;  // too late: the store stays broken
    EXPECT_EQ(refused_checkout("prod"), (ErrorResponse{"no_seats", "all seats in use"}));
    EXPECT_EQ(capture.find("checkout denied: all seats in use").size(), 2u);
    // The single event belongs to the checkout made before the failure; neither refused request
    // logged a grant.
    EXPECT_EQ(capture.find("seat checkout").size(), 1u);

    capture.clear();
    // The token is genuine, but a broken store cannot confirm it, so the reply is the one for a
    // session that does not exist.
    EXPECT_EQ(reply_as<ErrorResponse>(heartbeat(held.session_token)),
              (ErrorResponse{"unknown_session", "session not found or expired"}));
    EXPECT_EQ(client_fields(only_event("heartbeat denied")), (std::map<std::string, std::string>{{"code", "unknown_session"}}));

    EXPECT_EQ(reply_as<CheckinResponse>(checkin(held.session_token)), CheckinResponse{true});
    const auto missing = only_event("checkin: session not found");
    EXPECT_EQ(missing.level, log::Level::Warn);
    EXPECT_EQ(client_fields(missing), (std::map<std::string, std::string>{{"code", "unknown_session"}}));
    EXPECT_TRUE(capture.find("seat checkin").empty());

    const auto stopped = server.stop();
    // A failed stop is expected here, and error() may be read only in that case, hence an
    // assertion that ends the test. The missing "seat server stopped" event shows that the
    // shutdown was not logged as a normal one.
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().render(), "poisoned lock: another task failed inside");
    EXPECT_TRUE(capture.find("seat server stopped").empty());
}

TEST_F(SeatAccounting, LicenceTextsInTheRequestAreIgnored) {
    server.add_license("lic-a", "prod", 1);
    // Texts for 50 seats each, one for a product that is stored and one for a product that is not.
    // Were either used, the replies below would show 50 seats or a grant.
    const auto big = document_json("lic-big", "prod", 50);
    const auto other = document_json("lic-other", "other", 50);

    const auto first = reply_as<CheckoutResponse>(send(CheckoutRequest{"prod", big, {big, other}}));
    EXPECT_EQ(first.license_id, "lic-a");
    EXPECT_EQ(first.max_seats, 1u);
    // The only stored seat is taken, and the 50 seats offered in the request do not add to it.
    EXPECT_EQ(reply_as<ErrorResponse>(send(CheckoutRequest{"prod", big, {}})),
              (ErrorResponse{"no_seats", "all seats in use"}));
    EXPECT_EQ(reply_as<ErrorResponse>(send(CheckoutRequest{"other", other, {other}})),
              (ErrorResponse{"invalid_license", "no valid license for this product"}));
    // The texts are not imported on the way either: the lookup itself succeeds and finds no such
    // document.
    EXPECT_FALSE(server.store().get_document("lic-big").value().has_value());
}

TEST_F(SeatAccounting, OAuthSettingsTravelOnlyWhenAProviderIsUsable) {
    // Each of the four cases below checks out a seat and does not return it, so the licence needs
    // at least four seats; with ten, no case is refused.
    server.add_license("lic-a", "prod", 10);
    OidcProviderConfig provider;
    provider.id = "corp";
    provider.issuer = "https://idp.example.com";
    provider.client_id = "app";
    provider.scopes = std::vector<std::string>{"openid", "email"};
    const OAuthConfigFile corp{{provider}};

    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no oauth.json at all
        std::optional<OAuthConfigFile> expected;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt},
        {"only unusable providers",
         R"({"providers":[{"id":" ","issuer":"https://a","clientId":"x"},)"
         R"({"id":"b","issuer":" / ","clientId":"x"},{"id":"c","issuer":"https://c","clientId":"  "}]})",
         std::nullopt},
        {"unreadable file", R"({"providers":[{"id":"corp","issuer":"https://idp.example.com"}]})", std::nullopt},
        {"one usable provider, normalised",
         R"({"providers":[{"id":" corp ","issuer":" https://idp.example.com// ","clientId":"app ",)"
         R"("clientSecret":"  ","scopes":[" openid","","email "],"name":null},)"
         R"({"id":"corp","issuer":"https://second","clientId":"other"},)"
         R"({"id":"","issuer":"https://x","clientId":"y"}]})",
         corp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the case before. fs::remove returns false for a file that does not
        // exist and does not throw, so the first round passes as well.
        fs::remove(server.data_dir() / "oauth.json");
        if (c.file) write_oauth(*c.file);
        const auto granted = checkout("prod");
        // Checkout and heartbeat must carry the same settings, since a client with a long session
        // sees new settings only through its heartbeats.
        EXPECT_EQ(granted.oauth_config, c.expected);
        const auto kept = reply_as<HeartbeatResponse>(heartbeat(granted.session_token));
        EXPECT_EQ(kept.oauth_config, c.expected);
    }
}

TEST_F(SeatAccounting, ChangesOnDiskReachTheNextRequest) {
    server.add_license("lic-a", "prod", 2);
    const auto held = checkout("prod");
    EXPECT_FALSE(held.oauth_config);

    write_oauth(R"({"providers":[{"id":"corp","issuer":"https://idp.example.com","clientId":"app"}]})");
    const auto kept = reply_as<HeartbeatResponse>(heartbeat(held.session_token));
    ASSERT_TRUE(kept.oauth_config);
    ASSERT_EQ(kept.oauth_config->providers.size(), 1u);
    EXPECT_EQ(kept.oauth_config->providers[0].client_id, "app");

    // A second version replaces the first in place, which shows that the file is not read just
    // once, when it first appears.
    write_oauth(R"({"providers":[{"id":"corp","issuer":"https://idp.example.com","clientId":"renamed"}]})");
    const auto renamed = checkout("prod");
    ASSERT_TRUE(renamed.oauth_config);
    EXPECT_EQ(renamed.oauth_config->providers[0].client_id, "renamed");

    fs::remove(server.data_dir() / "oauth.json");
    // Removing the file takes the settings away from a session that had already been given them.
    EXPECT_FALSE(reply_as<HeartbeatResponse>(heartbeat(held.session_token)).oauth_config);

    // A document imported while the server runs serves the next checkout...
    EXPECT_EQ(refused_checkout("late").code, "invalid_license");
    server.add_license("lic-late", "late", 1);
    EXPECT_EQ(checkout("late").license_id, "lic-late");
    // ...and a larger replacement of a full one grants at once.
    EXPECT_EQ(refused_checkout("prod").code, "no_seats");
    // The same id is stored again with 3 seats in place of 2. The two sessions already open still
    // count against it, so exactly one more checkout fits: 2 + 1 = 3.
    server.add_license("lic-a", "prod", 3);
    const auto third = checkout("prod");
    EXPECT_EQ(third.seats_in_use, 3u);
    EXPECT_EQ(third.max_seats, 3u);
}

// Files copied, renamed and removed by hand, as an operator or another
// process does, each followed at once by the request that must see it.
TEST_F(SeatAccounting, FilesChangedByHandReachTheNextRequest) {
    const auto licences = server.data_dir() / "licenses";
    // Asking before any file exists matters: a server that remembered this empty listing would
    // refuse the next checkout too.
    EXPECT_EQ(refused_checkout("prod").code, "invalid_license");

    test_support::write_file(licences / "hand.lic", document_json("hand", "prod", 1));
    const auto first = checkout("prod");
    EXPECT_EQ(first.license_id, "hand");
    EXPECT_EQ(first.max_seats, 1u);
    EXPECT_EQ(refused_checkout("prod").code, "no_seats");

    // The new text is written under a name that does not end in .lic and then renamed over the old
    // file, so no request can read a half-written document.
    test_support::write_file(licences / ".hand.lic.new", document_json("hand", "prod", 2));
    fs::rename(licences / ".hand.lic.new", licences / "hand.lic");
    const auto second = checkout("prod");
    // The session opened under the one-seat version still counts, because the replacement has the
    // same licence id: 1 + 1 = 2.
    EXPECT_EQ(second.seats_in_use, 2u);
    EXPECT_EQ(second.max_seats, 2u);

    test_support::write_file(server.data_dir() / "oauth.new",
                             R"({"providers":[{"id":"corp","issuer":"https://idp","clientId":"app"}]})");
    fs::rename(server.data_dir() / "oauth.new", server.data_dir() / "oauth.json");
    const auto kept = reply_as<HeartbeatResponse>(heartbeat(first.session_token));
    ASSERT_TRUE(kept.oauth_config);
    EXPECT_EQ(kept.oauth_config->providers.at(0).client_id, "app");

    // Afterwards the open session is told that its document is gone, and a new checkout gets
    // invalid_license, not no_seats, since no document offers the product any more.
    fs::remove(licences / "hand.lic");
    EXPECT_EQ(reply_as<ErrorResponse>(heartbeat(first.session_token)),
              (ErrorResponse{"invalid_license", "license document not found"}));
    EXPECT_EQ(refused_checkout("prod"), (ErrorResponse{"invalid_license", "no valid license for this product"}));
}

// The session keeps the addresses its requests came from, for the admin view.
TEST_F(SeatAccounting, SessionsRecordTheClientAddressAtCheckoutAndHeartbeat) {
    server.add_license("lic-a", "prod", 2);
    const auto held = checkout("prod");
    time.now = T0 + 30;
    // The returned value is not needed, but reply_as still fails the test if the heartbeat was
    // refused.
    reply_as<HeartbeatResponse>(heartbeat(held.session_token));

    const auto snap = server.sessions().snapshot().value();
    ASSERT_EQ(snap.pools.size(), 1u);
    ASSERT_EQ(snap.pools[0].sessions.size(), 1u);
    const auto& s = snap.pools[0].sessions[0];
    // The snapshot holds the first 8 characters of the token, enough for a person to tell sessions
    // apart.
    EXPECT_EQ(s.token_prefix, held.session_token.substr(0, 8));
    EXPECT_TRUE(s.peer.starts_with("127.0.0.1:")) << s.peer;
    EXPECT_TRUE(s.last_peer.starts_with("127.0.0.1:")) << s.last_peer;
    EXPECT_NE(s.peer, s.last_peer);  // a new connection, from another port
    // The heartbeat updates its own time and address and leaves those of the checkout as they
    // were.
    EXPECT_EQ(s.checked_out_at, T0);
    EXPECT_EQ(s.last_heartbeat, T0 + 30);
}

TEST_F(SeatAccounting, RacingClientsNeverGetMoreThanTheSeatsThereAre) {
    server.add_license("lic-a", "prod", 3);
    server.add_license("lic-b", "prod", 4);
    // This seat is taken directly in the store, past the server, so it appears in no reply and no
    // log event. It leaves 3 + 4 - 1 = 7 - 1 = 6 seats for the clients.
    ASSERT_TRUE(server.sessions().checkout("lic-b", "prod", 4).value());  // one seat of B already held

    constexpr int CLIENTS = 40;
    // Holds each thread until all 40 have arrived, so that the requests overlap as much as
    // possible.
    std::latch start(CLIENTS);
    std::mutex mu;
    std::vector<ServerMessage> replies;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back([&] {
            start.arrive_and_wait();
            auto reply = server.send(CheckoutRequest{"prod", {}, {}});
            // The lock covers only the two result vectors. Taking it before send would line the
            // requests up one after another and remove the race being tested.
            std::lock_guard lock(mu);
            if (reply) {
                replies.push_back(*reply);
            } else {
                failures.push_back(reply.error().render());
            }
        });
    }
    // After the joins no other thread touches the vectors, so they are read without the lock. The
    // threads also refer to locals of this test and must end before it does.
    for (auto& t : clients) t.join();
    // A client that got no reply would make the totals below meaningless, so the test ends here.
    ASSERT_TRUE(failures.empty()) << failures.front();

    std::map<std::string, std::set<std::uint32_t>> counts_by_document;
    std::set<std::string> tokens;
    int refused = 0;
    for (const auto& reply : replies) {
        if (const auto* granted = std::get_if<CheckoutResponse>(&reply)) {
            EXPECT_LE(granted->seats_in_use, granted->max_seats);
            counts_by_document[granted->license_id].insert(granted->seats_in_use);
            tokens.insert(granted->session_token);
        } else {
            EXPECT_EQ(std::get<ErrorResponse>(reply), (ErrorResponse{"no_seats", "all seats in use"}));
            ++refused;
        }
    }
    // Six different tokens for six grants; a token given to two clients would make the set
    // smaller.
    EXPECT_EQ(tokens.size(), 6u);
    EXPECT_EQ(refused, CLIENTS - 6);
    // Every grant saw a different count: no seat was handed out twice.
    EXPECT_EQ(counts_by_document["lic-a"], (std::set<std::uint32_t>{1, 2, 3}));
    // Starts at 2 because the seat taken directly in the store was the first of lic-b.
    EXPECT_EQ(counts_by_document["lic-b"], (std::set<std::uint32_t>{2, 3, 4}));
    EXPECT_EQ(server.sessions().active_count("lic-a", "prod"), 3u);
    EXPECT_EQ(server.sessions().active_count("lic-b", "prod"), 4u);
    EXPECT_EQ(capture.find("seat checkout").size(), 6u);
    EXPECT_EQ(capture.find("checkout denied: all seats in use").size(), static_cast<std::size_t>(CLIENTS - 6));
}

}  // namespace
