// Administration over the seat port: the status and release requests end to
// end (the real server, the real client code, the admin certificate), the
// gate that keeps every other certificate out, and the status and release
// commands of the executable.
#include "seat_admin.hpp"
#include "license_core/log.hpp"
#include "license_core/protocol.hpp"
#include "seat/handlers.hpp"
#include "seat/policy_status.hpp"
#include "seat/session.hpp"
#include "seat_harness.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace protocol = license_core::protocol;
namespace seat = license_server::seat;
namespace log = license_core::log;
using test_support::SeatServer;

// Checks out one seat with the client certificate and returns the full session token. It throws
// both when the exchange fails and when the server refuses, since ASSERT macros cannot be used in
// a function that returns a value; the test framework reports the exception as a failure of the
// test.
std::string checkout(const SeatServer& server, const std::string& product) {
    auto reply = server.send(protocol::CheckoutRequest{product, "", {}});
    if (!reply) throw std::runtime_error(reply.error().render());
    const auto* granted = std::get_if<protocol::CheckoutResponse>(&*reply);
    if (granted == nullptr) throw std::runtime_error("no seat: " + protocol::debug(*reply));
    return granted->session_token;
}

// Hands back the reply unjudged, because tests expect a success in some places and an unknown
// session in others. Only a failed exchange throws. The second field stays "zantu" for every
// token, even for the session checked out on "other".
protocol::ServerMessage heartbeat(const SeatServer& server, const std::string& token) {
    auto reply = server.send(protocol::HeartbeatRequest{token, "zantu"});
    if (!reply) throw std::runtime_error(reply.error().render());
    return *reply;
}

// Asks for the unfiltered status with the admin certificate. The result is returned by value, as
// the reply it points into ends with this function.
protocol::StatusResponse status(const SeatServer& server) {
    auto reply = server.send(protocol::StatusRequest{}, /*as_admin=*/true);
    if (!reply) throw std::runtime_error(reply.error().render());
    const auto* status = std::get_if<protocol::StatusResponse>(&*reply);
    if (status == nullptr) throw std::runtime_error("not a status: " + protocol::debug(*reply));
    return *status;
}

// Refusals come back as ordinary messages for the test to inspect. The admin certificate is the
// default here, unlike in the checkout and heartbeat helpers, which use the client's.
protocol::ServerMessage release(const SeatServer& server, protocol::ReleaseRequest request, bool as_admin = true) {
    auto reply = server.send(request, as_admin);
    if (!reply) throw std::runtime_error(reply.error().render());
    return *reply;
}

// A release names either a token prefix or a licence id. These two helpers fill exactly one field
// and leave the other empty, so a call site shows which kind it uses.
protocol::ReleaseRequest by_prefix(std::string prefix) { return {std::move(prefix), std::nullopt}; }
protocol::ReleaseRequest by_license(std::string id) { return {std::nullopt, std::move(id)}; }

// The result refers into the status passed in. A temporary status may be used only within the same
// expression, as in reading seats_in_use from it at once; to keep the reference, the status needs
// a name first. If an id has several entries, the first one is returned.
const protocol::LicenseStatus& licence(const protocol::StatusResponse& status, const std::string& id) {
    for (const auto& l : status.licenses) {
        if (l.license_id == id) return l;
    }
    throw std::runtime_error("no licence " + id + " in the status");
}

// False for a successful reply as well as for an error with another code, so a test that expects
// it true pins the exact refusal.
bool is_error(const protocol::ServerMessage& reply, std::string_view code) {
    const auto* e = std::get_if<protocol::ErrorResponse>(&reply);
    return e != nullptr && e->code == code;
}

TEST(AdminSeats, StatusShowsBothCheckoutsAndReleaseEndsThemByPrefixAndByLicence) {
    SeatServer server;
    server.add_license("LIC-A", "zantu", 5);
    server.add_license("LIC-B", "other", 3);
    // The server runs inside the test process, so this capture sees its log events as well.
    log::Capture capture;

    const auto first = checkout(server, "zantu");
    const auto second = checkout(server, "zantu");
    // A heartbeat from another connection: the last peer moves on.
    ASSERT_TRUE(std::holds_alternative<protocol::HeartbeatResponse>(heartbeat(server, first)));

    const auto seen = status(server);
    ASSERT_EQ(seen.licenses.size(), 2u);
    EXPECT_EQ(seen.licenses[0].license_id, "LIC-A");  // listing order
    const auto& a = licence(seen, "LIC-A");
    EXPECT_EQ(a.product_id, "zantu");
    EXPECT_EQ(a.max_seats, 5u);
    EXPECT_EQ(a.seats_in_use, 2u);
    ASSERT_EQ(a.sessions.size(), 2u);
    // The order of sessions within a licence is not relied on, so they are looked up by prefix.
    // Both lookups below must succeed, which also rules out that the two tokens fell on one key.
    std::map<std::string, protocol::SessionStatus> by_token;
    for (const auto& s : a.sessions) by_token[s.token_prefix] = s;
    ASSERT_EQ(by_token.count(first.substr(0, 8)), 1u);
    ASSERT_EQ(by_token.count(second.substr(0, 8)), 1u);
    for (const auto& [prefix, s] : by_token) {
        EXPECT_EQ(s.token_prefix.size(), 8u);
        EXPECT_TRUE(s.peer.starts_with("127.0.0.1:")) << s.peer;
        EXPECT_EQ(s.subject, "license-client");
        // The times count whole seconds, and all the steps may happen within the same one, hence
        // "less or equal" and not "less".
        EXPECT_LE(s.checked_out_at, s.last_heartbeat);
        EXPECT_LE(s.last_heartbeat, seen.server_time);
        // The lifetime runs from the last heartbeat, not from the checkout. The formula must also
        // hold for the second session, which has sent no heartbeat yet.
        EXPECT_EQ(s.expires_at, s.last_heartbeat + seat::session::SESSION_TTL_SECS);
    }
    // Every exchange is a connection of its own: the heartbeat came from another port.
    EXPECT_NE(by_token[first.substr(0, 8)].last_peer, by_token[first.substr(0, 8)].peer);
    // Without a heartbeat, the last peer is still the address that did the checkout.
    EXPECT_EQ(by_token[second.substr(0, 8)].last_peer, by_token[second.substr(0, 8)].peer);
    const auto& b = licence(seen, "LIC-B");
    // A document nobody uses is listed all the same, with a count of zero and an empty list.
    EXPECT_EQ(b.seats_in_use, 0u);
    EXPECT_TRUE(b.sessions.empty());

    // By prefix: that session ends, its heartbeat is refused, the other lives on.
    auto reply = release(server, by_prefix(first.substr(0, 8)));
    ASSERT_TRUE(std::holds_alternative<protocol::ReleaseResponse>(reply)) << protocol::debug(reply);
    EXPECT_EQ(std::get<protocol::ReleaseResponse>(reply).released, 1u);
    EXPECT_TRUE(is_error(heartbeat(server, first), protocol::error_code::UNKNOWN_SESSION));
    // Only the released session gives its seat back: two were in use, one remains.
    EXPECT_EQ(licence(status(server), "LIC-A").seats_in_use, 1u);
    const auto event = capture.wait_for("seat released by admin");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, log::Level::Info);
    EXPECT_EQ(event->get("license_id"), "LIC-A");
    EXPECT_EQ(event->get("product_id"), "zantu");
    // The event carries the first 8 characters and not the full token, since the full token is
    // what a client presents to keep a session.
    EXPECT_EQ(event->get("token_prefix"), first.substr(0, 8));
    EXPECT_EQ(event->get("admin"), "license-admin");
    EXPECT_TRUE(event->get("peer").value_or("").starts_with("127.0.0.1:"));

    // By licence: every session of the document, and only those.
    const auto third = checkout(server, "zantu");
    const auto other = checkout(server, "other");
    reply = release(server, by_license("LIC-A"));
    // The first session is already gone, so LIC-A has the second and third left, which makes 2.
    EXPECT_EQ(std::get<protocol::ReleaseResponse>(reply).released, 2u);
    EXPECT_TRUE(is_error(heartbeat(server, second), protocol::error_code::UNKNOWN_SESSION));
    EXPECT_TRUE(is_error(heartbeat(server, third), protocol::error_code::UNKNOWN_SESSION));
    const auto after = status(server);
    EXPECT_EQ(licence(after, "LIC-A").seats_in_use, 0u);
    EXPECT_EQ(licence(after, "LIC-B").seats_in_use, 1u);
    // There is one event for each session ended, not for each request: one from the release by
    // prefix and two from the release by licence.
    EXPECT_EQ(capture.find("seat released by admin").size(), 3u);

    // Nothing matching is a release of nothing, not an error.
    reply = release(server, by_prefix("ffffffff-ffff"));
    EXPECT_EQ(std::get<protocol::ReleaseResponse>(reply).released, 0u);
    reply = release(server, by_license("LIC-NONE"));
    EXPECT_EQ(std::get<protocol::ReleaseResponse>(reply).released, 0u);
    // The session on LIC-B has outlived every release above, including the two that matched
    // nothing.
    EXPECT_EQ(std::get<protocol::HeartbeatResponse>(heartbeat(server, other)).seats_in_use, 1u);
}

TEST(AdminSeats, AClientCertificateIsForbiddenAndReleasesNothing) {
    SeatServer server;
    server.add_license("LIC-A", "zantu", 5);
    const auto token = checkout(server, "zantu");
    log::Capture capture;

    // The four requests cover the status and each way to name a session. One of them has the
    // complete token, so even a client that knows a whole token may not release with it.
    for (const protocol::ClientMessage& request :
         {protocol::ClientMessage{protocol::StatusRequest{}}, protocol::ClientMessage{by_prefix(token.substr(0, 8))},
          protocol::ClientMessage{by_prefix(token)}, protocol::ClientMessage{by_license("LIC-A")}}) {
        auto reply = server.send(request, /*as_admin=*/false);
        ASSERT_TRUE(reply) << reply.error().render();
        ASSERT_TRUE(std::holds_alternative<protocol::ErrorResponse>(*reply)) << protocol::debug(*reply);
        EXPECT_EQ(std::get<protocol::ErrorResponse>(*reply),
                  (protocol::ErrorResponse{"forbidden", "admin certificate required"}));
    }
    const auto refused = capture.find("admin request forbidden");
    // Each refused request leaves one warning, in the order sent, so the first belongs to the
    // status and the second to a release.
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_EQ(refused[0].level, log::Level::Warn);
    EXPECT_EQ(refused[0].get("subject"), "license-client");
    EXPECT_EQ(refused[0].get("request"), "status");
    EXPECT_EQ(refused[1].get("request"), "release");
    EXPECT_TRUE(capture.find("seat released by admin").empty());
    // The session table is asked directly, since the status request itself is what this test sees
    // refused. The heartbeat after it confirms the same from the client's side.
    EXPECT_EQ(server.sessions().active_count("LIC-A", "zantu").value(), 1u);
    EXPECT_TRUE(std::holds_alternative<protocol::HeartbeatResponse>(heartbeat(server, token)));

    // The seat requests of a client are not changed by the gate, nor are an
    // admin's: the admin certificate may check seats out like any client.
    auto admin_checkout = server.send(protocol::CheckoutRequest{"zantu", "", {}}, /*as_admin=*/true);
    ASSERT_TRUE(admin_checkout) << admin_checkout.error().render();
    EXPECT_TRUE(std::holds_alternative<protocol::CheckoutResponse>(*admin_checkout));
}

TEST(AdminSeats, ShortAndAmbiguousPrefixesAreRefusedAndReleaseNothing) {
    // Tokens that share their first 13 characters.
    auto counter = std::make_shared<std::atomic<int>>(0);
    test_support::SeatServerOptions options;
    // The function is copied into the server's options, so the counter is shared by pointer and
    // every copy goes on counting. It is atomic because tokens may be drawn on server threads.
    // Padding to 12 digits gives "...-000000000001" and "...-000000000002", so only the last digit
    // of these two tokens differs.
    options.tokens = [counter]() -> std::expected<std::string, std::string> {
        return fmt::format("aaaaaaaa-bbbb-4ccc-8ddd-{:012}", ++*counter);
    };
    SeatServer server(options);
    server.add_license("LIC-A", "zantu", 5);
    const auto first = checkout(server, "zantu");
    const auto second = checkout(server, "zantu");
    ASSERT_NE(first, second);
    log::Capture capture;

    struct Case {
        std::string prefix;
        std::string_view code;
        std::string message;
    };
    // The length is judged before any match: seven characters would match both tokens too, yet the
    // answer is that the prefix is too short. Eight characters are just enough to be looked up and
    // then match two sessions, as does the longer text of 24 characters.
    for (const auto& c : {Case{"aaaaaaa", protocol::error_code::PREFIX_TOO_SHORT,
                               "token prefix must have at least 8 characters"},
                          Case{"", protocol::error_code::PREFIX_TOO_SHORT, "token prefix must have at least 8 characters"},
                          Case{"aaaaaaaa", protocol::error_code::AMBIGUOUS_PREFIX,
                               "token prefix matches more than one session"},
                          Case{"aaaaaaaa-bbbb-4ccc-8ddd-", protocol::error_code::AMBIGUOUS_PREFIX,
                               "token prefix matches more than one session"}}) {
        const auto reply = release(server, by_prefix(c.prefix));
        ASSERT_TRUE(std::holds_alternative<protocol::ErrorResponse>(reply)) << c.prefix << ": " << protocol::debug(reply);
        EXPECT_EQ(std::get<protocol::ErrorResponse>(reply).code, c.code) << c.prefix;
        EXPECT_EQ(std::get<protocol::ErrorResponse>(reply).message, c.message) << c.prefix;
    }
    EXPECT_EQ(capture.find("release refused").size(), 4u);
    // An ambiguous prefix must not end one of its matches at random; both seats are still taken.
    EXPECT_EQ(licence(status(server), "LIC-A").seats_in_use, 2u);

    // The whole token is a prefix that names one session.
    const auto reply = release(server, by_prefix(second));
    EXPECT_EQ(std::get<protocol::ReleaseResponse>(reply).released, 1u);
    // The two tokens differ only at the end, so this shows that the whole prefix was compared and
    // the right session ended.
    EXPECT_TRUE(std::holds_alternative<protocol::HeartbeatResponse>(heartbeat(server, first)));
}

// Like status, but sends the caller's filters and limit.
protocol::StatusResponse status_of(const SeatServer& server, protocol::StatusRequest request) {
    auto reply = server.send(request, /*as_admin=*/true);
    if (!reply) throw std::runtime_error(reply.error().render());
    const auto* status = std::get_if<protocol::StatusResponse>(&*reply);
    if (status == nullptr) throw std::runtime_error("not a status: " + protocol::debug(*reply));
    return *status;
}

// "license product in_use/max listed" per entry.
std::vector<std::string> entries(const protocol::StatusResponse& status) {
    // The count before the slash is the seats the server reports in use, the last number the
    // sessions actually listed. Under a limit they part: "LIC-A zantu 3/5 2" means three in use
    // and two shown.
    std::vector<std::string> out;
    for (const auto& l : status.licenses) {
        out.push_back(fmt::format("{} {} {}/{} {}", l.license_id, l.product_id, l.seats_in_use, l.max_seats,
                                  l.sessions.size()));
    }
    return out;
}

TEST(AdminStatus, ALicenceProductAndLimitPickWhatIsListedAndCountsStayWhole) {
    SeatServer server;
    server.add_license("LIC-A", "zantu", 5);
    server.add_license("LIC-B", "other", 3);
    // Three sessions here and one below make the four that the expected numbers are shared out
    // from.
    for (int i = 0; i < 3; ++i) checkout(server, "zantu");
    checkout(server, "other");

    struct Case {
        protocol::StatusRequest request;
        std::vector<std::string> expected;
        std::uint32_t omitted;
    };
    // A limit covers the whole reply and is used up in listing order: with 2, LIC-A takes both,
    // LIC-B lists none, and 4 - 2 = 2 are omitted. A limit of 0 lists none and is not "no limit".
    // Only sessions of the picked licences count as omitted, so product zantu with limit 1 leaves
    // out 2 and not 3. A licence and a product that do not belong together pick nothing.
    const std::vector<Case> cases = {
        {{}, {"LIC-A zantu 3/5 3", "LIC-B other 1/3 1"}, 0},
        {{.license_id = {}, .product_id = {}, .limit = 2}, {"LIC-A zantu 3/5 2", "LIC-B other 1/3 0"}, 2},
        {{.license_id = {}, .product_id = {}, .limit = 0}, {"LIC-A zantu 3/5 0", "LIC-B other 1/3 0"}, 4},
        {{.license_id = "LIC-B", .product_id = {}, .limit = {}}, {"LIC-B other 1/3 1"}, 0},
        {{.license_id = {}, .product_id = "zantu", .limit = 1}, {"LIC-A zantu 3/5 1"}, 2},
        {{.license_id = "LIC-B", .product_id = "zantu", .limit = {}}, {}, 0},
    };
    for (const auto& c : cases) {
        // Names the request in a failure message, since all the cases run through the same
        // expectations.
        SCOPED_TRACE(protocol::debug(protocol::ClientMessage{c.request}));
        const auto status = status_of(server, c.request);
        EXPECT_EQ(entries(status), c.expected);
        // The field is optional, and an absent value does not equal 0. The server therefore has to
        // send the number even when nothing was left out.
        EXPECT_EQ(status.sessions_omitted, c.omitted);
    }
}

TEST(AdminStatus, AReplyTooBigForItsFrameListsFewerSessions) {
    protocol::StatusResponse status{1, {}};
    // Stands for sessions already left out by a limit. Fitting has to add to this number, not
    // overwrite it.
    status.sessions_omitted = 5;
    for (const char* id : {"A", "B"}) {
        protocol::LicenseStatus l{id, "zantu", 100, 100, {}};
        for (int i = 0; i < 100; ++i) {
            // The long peer makes each session take more than 200 bytes of JSON, so 200 sessions
            // come to over 40,000 bytes and cannot fit the frame below.
            l.sessions.push_back({fmt::format("{:08}", i), std::string(200, 'p'), "lp", "s", 1, 2, 3});
        }
        status.licenses.push_back(std::move(l));
    }
    const std::size_t frame = 20'000;  // room for about 80 of the 200 sessions
    ASSERT_TRUE(seat::fit_status(status, frame));
    // The size is measured on the complete message as JSON, with the licence entries around the
    // sessions, because that is what has to fit.
    EXPECT_LE(protocol::to_json(protocol::ServerMessage{status}).value().size(), frame);
    const auto listed = status.licenses[0].sessions.size() + status.licenses[1].sessions.size();
    EXPECT_GE(listed, 40u);  // halving keeps at least half of what fits
    // Every session is either listed or counted: the 5 from before plus whatever part of the 200
    // was dropped.
    EXPECT_EQ(*status.sessions_omitted, 5 + 200 - listed);
    EXPECT_EQ(status.licenses[0].sessions.front().token_prefix, "00000000");  // the last ones went first
    // Dropping sessions from the list leaves the licence's own count alone, so the reader still
    // sees the true use.
    EXPECT_EQ(status.licenses[0].seats_in_use, 100u);

    // Entries that alone overflow it cannot be fitted.
    EXPECT_FALSE(seat::fit_status(status, 100));
}

TEST(AdminStatus, DocumentsInListingOrderThenSessionsWhoseDocumentIsGone) {
    std::vector<license_core::license::LicenseDocument> documents(2);
    documents[0].payload = {1, "A", "zantu", "c", 4, {}, "i"};
    documents[1].payload = {1, "B", "zantu", "c", 2, {}, "i"};
    seat::session::Snapshot snapshot;
    snapshot.server_time = 100;
    // Pools are matched to documents by licence id and product together. Document A is now for
    // "zantu", so this pool for "other" belongs to no document although the id is the same.
    snapshot.pools.push_back({"A", "other", 1, {{"11111111", "p1", "p1", "s", 1, 2, 122}}});  // the product changed
    snapshot.pools.push_back({"B", "zantu", 1, {{"22222222", "p2", "p3", "s", 3, 4, 124}}});
    snapshot.pools.push_back({"GONE", "zantu", 1, {{"33333333", "p4", "p4", "", 5, 5, 125}}});

    const auto status = seat::status_response(documents, snapshot);
    EXPECT_EQ(status.server_time, 100);
    // Two documents, then the two pools that found none.
    ASSERT_EQ(status.licenses.size(), 4u);
    // The document's own entry shows no seat in use, as its only pool was for the former product.
    EXPECT_EQ(status.licenses[0], (protocol::LicenseStatus{"A", "zantu", 4, 0, {}}));
    EXPECT_EQ(status.licenses[1], (protocol::LicenseStatus{"B", "zantu", 2, 1, {{"22222222", "p2", "p3", "s", 3, 4, 124}}}));
    // A pool without a document is still reported, so its sessions can be seen and released. Its
    // maximum is 0 because no document grants it seats.
    EXPECT_EQ(status.licenses[2], (protocol::LicenseStatus{"A", "other", 0, 1, {{"11111111", "p1", "p1", "s", 1, 2, 122}}}));
    EXPECT_EQ(status.licenses[3].license_id, "GONE");
    EXPECT_EQ(status.licenses[3].max_seats, 0u);
    // No documents and no pools give an empty list, not an error.
    EXPECT_TRUE(seat::status_response({}, seat::session::Snapshot{7, {}}).licenses.empty());
}

TEST(AdminStatus, TextFormHasALinePerDocumentAndATableOfSessions) {
    // The times lie close together so that the rows can be checked by eye: checkout 60 seconds
    // before the server time, last heartbeat 30 before, expiry 90 after. That makes 09:29:05,
    // 09:29:35 and 09:31:35 around 09:30:05.
    protocol::StatusResponse status{
        1765877405,
        {protocol::LicenseStatus{"LIC-A",
                                 "zantu",
                                 5,
                                 1,
                                 {{"1a2b3c4d", "10.0.0.5:51234", "10.0.0.5:51240", "license-client", 1765877345,
                                   1765877375, 1765877495}}},
         protocol::LicenseStatus{"LIC-B", "other", 3, 0, {}}}};
    // Columns are as wide as their longest cell plus two blanks, so SUBJECT is padded to 16 for
    // the 14 characters of "license-client". The last column has no padding. A document without
    // sessions gets its line but no table header.
    EXPECT_EQ(license_server::admin::format_status(status),
              "Server time: 2025-12-16T09:30:05Z\n"
              "\n"
              "LIC-A (product zantu): 1 of 5 seats in use\n"
              "  TOKEN     PEER            LAST PEER       SUBJECT         CHECKED OUT           LAST HEARTBEAT        "
              "EXPIRES\n"
              "  1a2b3c4d  10.0.0.5:51234  10.0.0.5:51240  license-client  2025-12-16T09:29:05Z  2025-12-16T09:29:35Z  "
              "2025-12-16T09:31:35Z\n"
              "\n"
              "LIC-B (product other): 0 of 3 seats in use\n");
    status.sessions_omitted = 1200;
    EXPECT_TRUE(license_server::admin::format_status(status).ends_with(
        "LIC-B (product other): 0 of 3 seats in use\n\n1200 more sessions not listed (--limit, --license, --product).\n"));
    status.licenses.clear();
    // An empty list reads differently with a filter, where documents may exist that were not
    // picked, than without one, where there are none. The number of omitted sessions is still 1200
    // here, yet no line about it follows.
    EXPECT_TRUE(license_server::admin::format_status(status, /*filtered=*/true).ends_with("No matching licenses.\n"));
    EXPECT_EQ(license_server::admin::format_status({5, {}}), "Server time: 1970-01-01T00:00:05Z\nNo licenses imported.\n");
}

// ---- the commands ---------------------------------------------------------------

class AdminCommands : public ::testing::Test {
protected:
    // Runs the executable as a separate process that connects to the server in this one. It takes
    // the admin certificate from the server's own "tls" directory, so both sides trust the same
    // authority.
    test_support::RunResult run(std::vector<std::string> args) {
        return test_support::run_exe(args, {{"LICENSE_SERVER_DATA_DIR", server.data_dir().string()},
                                            {"LICENSE_SERVER_TLS_DIR", (server.data_dir() / "tls").string()},
                                            {"NO_COLOR", "1"}});
    }
    SeatServer server;
};

TEST_F(AdminCommands, StatusPrintsTextOrJsonAndReleasePrintsTheCount) {
    server.add_license("LIC-A", "zantu", 5);
    server.add_license("LIC-B", "other", 3);
    const auto first = checkout(server, "zantu");
    const auto second = checkout(server, "zantu");

    // The address is passed each time because the test server's port is not the one from any
    // configuration.
    auto r = run({"status", "--server", server.addr()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("LIC-A (product zantu): 2 of 5 seats in use\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LIC-B (product other): 0 of 3 seats in use\n"), std::string::npos) << r.out;
    // The blanks on both sides pin the token column to exactly 8 characters, directly followed by
    // the peer's address.
    EXPECT_NE(r.out.find("  " + first.substr(0, 8) + "  127.0.0.1:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(first.substr(0, 9)), std::string::npos) << "only the prefix is shown: " << r.out;

    r = run({"status", "--server", server.addr(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    // The message type that marks the reply on the wire is left out of the printed JSON.
    EXPECT_FALSE(json.contains("type"));
    ASSERT_EQ(json.at("licenses").size(), 2u);
    EXPECT_EQ(json.at("licenses")[0].at("seats_in_use"), 2);
    // An unused licence has an empty array here, not null or a missing key, so a script can loop
    // over it without a special case.
    EXPECT_EQ(json.at("licenses")[1].at("sessions"), nlohmann::json::array());
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.at("licenses")[0].at("sessions")[0].items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    // The list is exact, so a new session field, such as one with the full token, cannot reach the
    // output unnoticed.
    EXPECT_EQ(keys, (std::vector<std::string>{"checked_out_at", "expires_at", "last_heartbeat", "last_peer", "peer",
                                              "subject", "token_prefix"}));

    EXPECT_EQ(json.at("sessions_omitted"), 0);

    // Picked and limited: the counts stay whole, the rest is counted.
    r = run({"status", "--server", server.addr(), "--product", "zantu", "--limit", "1", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto limited = nlohmann::json::parse(r.out);
    ASSERT_EQ(limited.at("licenses").size(), 1u);
    EXPECT_EQ(limited.at("licenses")[0].at("seats_in_use"), 2);
    EXPECT_EQ(limited.at("licenses")[0].at("sessions").size(), 1u);
    EXPECT_EQ(limited.at("sessions_omitted"), 1);
    r = run({"status", "--server", server.addr(), "--license", "LIC-A", "--limit", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With limit 0 the licence line keeps its count and no table is printed; the two sessions
    // appear only in the closing line.
    EXPECT_TRUE(r.out.ends_with("LIC-A (product zantu): 2 of 5 seats in use\n\n"
                                "2 more sessions not listed (--limit, --license, --product).\n"))
        << r.out;
    // A negative number, a word, and 4294967296, which is one more than 32 unsigned bits can hold.
    // All are refused as usage errors, and none is wrapped round or cut to a valid limit.
    for (const char* bad : {"-1", "x", "4294967296"}) {
        r = run({"status", "--server", server.addr(), "--limit", bad});
        EXPECT_EQ(r.status, 2) << bad << ": " << r.err;
        EXPECT_EQ(r.out, "") << bad;
    }

    r = run({"release", "--server", server.addr(), first.substr(0, 8)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Released 1 session(s)\n");
    r = run({"release", "--server", server.addr(), "--license", "LIC-A"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The prefix release has taken one of the two sessions, so one is left for the licence.
    EXPECT_EQ(r.out, "Released 1 session(s)\n");
    EXPECT_TRUE(is_error(heartbeat(server, second), protocol::error_code::UNKNOWN_SESSION));

    // A refusal is the command's error line.
    r = run({"release", "--server", server.addr(), "1234567"});
    // The argument has seven characters, one too few. The command line itself is well formed, so
    // this is status 1 and not the 2 of a usage error, and the line joins the error's code and
    // message.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "prefix_too_short: token prefix must have at least 8 characters\n");
}

TEST_F(AdminCommands, ReleaseNeedsExactlyOneOfPrefixAndLicence) {
    // Neither and both are the two wrong combinations. No server address is given, as the command
    // line is refused before one is needed.
    for (const auto& args : {std::vector<std::string>{"release"},
                             std::vector<std::string>{"release", "12345678", "--license", "LIC-A"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(AdminCommands, WithoutTheAdminPairNothingIsSent) {
    // Only the key is removed; the certificate stays, so half a pair must be treated as none.
    std::filesystem::remove(server.data_dir() / "tls" / "admin.key");
    log::Capture capture;
    const auto r = run({"status", "--server", server.addr()});
    EXPECT_EQ(r.status, 1);
    // The message names the file that cannot be read, and the text checked after it tells the user
    // how to create the pair.
    EXPECT_TRUE(r.err.starts_with("tls: cannot read TLS identity file " +
                                  (server.data_dir() / "tls" / "admin.key").string()))
        << r.err;
    EXPECT_NE(r.err.find("make-tls-identity.sh --admin-only"), std::string::npos) << r.err;
    // The server would log a status request that arrived, so the absence of the event shows that
    // the command stopped before asking.
    EXPECT_TRUE(capture.find("status request").empty());
}

}  // namespace

namespace {

// Shared by the two tests below. Rules are numbered from 1 in the order written here, so moving or
// inserting one changes the numbers both tests expect. "design" lists names and "lab" a network,
// which lets one session belong to both groups.
const char* const STATUS_POLICY = R"(
[groups]
design = ["alice", "bob"]
lab = ["net:10.20.0.0/16"]

[[rule]]
product = "zantu"
reserve = 3
for = "group:design"

[[rule]]
product = "zantu"
deny = ["user:mallory"]

[[rule]]
product = "zantu"
max = 2
for = "group:lab"

[[rule]]
license = "B"
per_client = 2

[[rule]]
product = "orbit"
max = 1
)";

}  // namespace

TEST(AdminStatus, PolicyShowsEachReservationAndLimitWithItsUse) {
    const auto policy = seat::policy::parse_policy(STATUS_POLICY, "policy.toml");
    ASSERT_TRUE(policy) << policy.error();
    std::vector<license_core::license::LicenseDocument> documents(2);
    documents[0].payload = {1, "A", "zantu", "c", 4, {}, "i"};
    documents[1].payload = {1, "B", "zantu", "c", 4, {}, "i"};
    seat::session::Snapshot snapshot;
    // The peer serves as first and last address alike, and all sessions share one token prefix,
    // since the counts below depend only on who holds a session and from where.
    auto session = [](std::string subject, std::string peer) {
        return seat::session::SessionInfo{"11111111", peer, peer, std::move(subject), 1, 1, 2};
    };
    // alice is in design and, by her address, in lab; carol in lab only; the
    // orphaned session of a gone document still counts for the product.
    snapshot.pools.push_back({"A", "zantu", 2, {session("alice", "10.20.1.1:5000"), session("bob", "10.9.0.1:5000")}});
    snapshot.pools.push_back({"B", "zantu", 3,
                              {session("carol", "10.20.3.3:5000"), session("carol", "10.20.3.3:5001"),
                               session("dave", "[::1]:5000")}});
    snapshot.pools.push_back({"GONE", "zantu", 1, {session("bob", "10.9.0.1:5001")}});
    snapshot.pools.push_back({"C", "orbit", 1, {session("erin", "10.0.0.1:1")}});

    const auto shown = seat::policy_status(*policy, documents, snapshot);
    // Rule 1 counts alice and bob on A and bob on GONE, so 3. Rule 3 counts alice and both
    // sessions of carol, also 3, which is above its maximum of 2 and shown as it is. Rule 4 gives
    // the largest number for one client on B: carol has 2, dave 1. Rule 5 counts erin. Rule 2 only
    // denies and has no use to show, so its number is skipped and the others keep theirs.
    const std::vector<protocol::PolicyStatus> expected = {
        {1, "zantu", "", "reserve", 3, "group:design", 3},
        {3, "zantu", "", "max", 2, "group:lab", 3},
        {4, "", "B", "per_client", 2, "", 2},
        {5, "orbit", "", "max", 1, "", 1},
    };
    EXPECT_EQ(shown, expected);

    protocol::StatusResponse status{5, {}, shown};
    // Each kind has a sentence of its own. A rule without "for" reads "for everyone", and a number
    // of 1 takes "seat" in the singular. The policy section is printed even when no licence is
    // listed.
    EXPECT_EQ(license_server::admin::format_status(status),
              "Server time: 1970-01-01T00:00:05Z\nNo licenses imported.\n"
              "\n"
              "Seat policy:\n"
              "  rule 1, product zantu: 3 seats reserved for group:design, 3 in use\n"
              "  rule 3, product zantu: at most 2 seats for group:lab, 3 in use\n"
              "  rule 4, licence B: at most 2 seats per client, 2 held by the busiest client\n"
              "  rule 5, product orbit: at most 1 seat for everyone, 1 in use\n");
}

TEST(AdminStatus, TheServersPolicyIsInTheStatusReplyAndItsJson) {
    test_support::TempDir dir;
    const auto file = dir.path() / "policy.toml";
    test_support::write_file(file, STATUS_POLICY);
    auto policy = seat::policy::PolicySource::open(file, false);
    ASSERT_TRUE(policy) << policy.error();
    test_support::SeatServerOptions options;
    // The server applies this policy to checkouts as well as reporting it in the status.
    options.policy = *policy;
    SeatServer server(options);
    // Three of its seats are kept for design: two left for license-client.
    server.add_license("B", "zantu", 5);
    // Both must succeed, or the helper throws: 5 seats less 3 reserved leaves 2, and rule 4 also
    // allows one client 2 on licence B.
    checkout(server, "zantu");
    checkout(server, "zantu");

    const auto reply = status(server);
    ASSERT_TRUE(reply.policy);
    ASSERT_EQ(reply.policy->size(), 4u);
    // Index 2 is rule 4, because the deny rule has no entry. Both sessions belong to
    // license-client, so the busiest client holds 2.
    EXPECT_EQ((*reply.policy)[2], (protocol::PolicyStatus{4, "", "B", "per_client", 2, "", 2}));
    EXPECT_EQ((*reply.policy)[0].in_use, 0u);  // license-client is not in design
    // `status --json` prints the reply without its type.
    const auto json = nlohmann::json::parse(protocol::to_json_pretty(reply));
    // The entry has no "license" key: a selector the rule does not use is left out of the JSON,
    // where the struct has an empty string.
    EXPECT_EQ(json["policy"][0], nlohmann::json::parse(R"({"rule":1,"product":"zantu","kind":"reserve","number":3,)"
                                                        R"("for":"group:design","in_use":0})"));

    // Without a policy the reply has no such key.
    SeatServer plain;
    // An absent list says that no policy is in force, which differs from a policy whose list is
    // empty.
    EXPECT_FALSE(status(plain).policy);
}
