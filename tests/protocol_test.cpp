/*
 * Checks that protocol messages turn into exact JSON text, that such text reads back into equal
 * values, and that malformed text is refused with a known message. The writing tests run tables of
 * message and text pairs through to_json and then from_json, so one row covers both directions.
 * The rejection table feeds a parameterised test, which also sends client texts through the seat
 * server's own reader and compares the two errors. Sample builders and their matching JSON
 * constants are shared between the writing, status and debug tests, so a change to one half of a
 * pair must be made to the other.
 */
#include "license_core/protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace license_core::protocol;
using license_core::oauth_config::OidcProviderConfig;

// Builds one provider with its optional fields filled in and one with just id, issuer and
// client_id. Together they show that a set field is written and an unset one leaves no key behind.
// The order matters too, because the debug test expects the full provider first.
OAuthConfigFile sample_oauth() {
    OidcProviderConfig full;
    full.id = "corp";
    full.issuer = "https://login.example.com";
    full.client_id = "app";
    full.client_secret = "s3cret";
    full.scopes = std::vector<std::string>{"openid", "email"};
    full.authorization_endpoint = "https://login.example.com/auth";
    full.token_endpoint = "https://login.example.com/token";
    full.audience = "aud";
    full.resource = "res";
    full.name = "Corp SSO";
    OidcProviderConfig minimal;
    minimal.id = "m";
    minimal.issuer = "https://m.example";
    minimal.client_id = "c";
    return OAuthConfigFile{{full, minimal}};
}

// The text sample_oauth() must produce, byte for byte: no spaces, providers in the same order, and
// camelCase keys such as clientId for the member client_id. The second provider ends right after
// clientId because its other fields are unset.
constexpr std::string_view SAMPLE_OAUTH_JSON =
    R"({"providers":[{"id":"corp","issuer":"https://login.example.com","clientId":"app","clientSecret":"s3cret",)"
    R"("scopes":["openid","email"],"authorizationEndpoint":"https://login.example.com/auth",)"
    R"("tokenEndpoint":"https://login.example.com/token","audience":"aud","resource":"res","name":"Corp SSO"},)"
    R"({"id":"m","issuer":"https://m.example","clientId":"c"}]})";

// Two documents, one with two live sessions (one without a usable subject).
StatusResponse sample_status() {
    // Values are given by position, so they follow the order of the struct members, which is also
    // the key order in the JSON. The first session's peer and last_peer differ in port, 51234
    // against 51240, so swapping the two fields would fail the comparison. Its times differ as
    // well: last heartbeat 1700000090, expiry 120 seconds later at 1700000210.
    return StatusResponse{
        1700000100,
        {LicenseStatus{"ÜBER-数字-2027",
                       "zantu",
                       5,
                       2,
                       {SessionStatus{"1a2b3c4d", "10.0.0.5:51234", "10.0.0.5:51240", "license-client", 1700000000,
                                      1700000090, 1700000210},
                        SessionStatus{"9f8e7d6c", "[::1]:40000", "[::1]:40000", "", 1700000050, 1700000050,
                                      1700000170}}},
         LicenseStatus{"LIC-B", "other", 3, 0, {}}}};
}

// Holds the bare record without a "type" key, so it can serve two tests. The message test drops
// the opening brace with substr(1) and puts {"type":"status", in front, while the pretty-print
// test parses it as it stands. It therefore has to begin with the brace and no whitespace.
constexpr std::string_view SAMPLE_STATUS_JSON =
    R"({"server_time":1700000100,"licenses":[{"license_id":"ÜBER-数字-2027","product_id":"zantu","max_seats":5,)"
    R"("seats_in_use":2,"sessions":[{"token_prefix":"1a2b3c4d","peer":"10.0.0.5:51234","last_peer":"10.0.0.5:51240",)"
    R"("subject":"license-client","checked_out_at":1700000000,"last_heartbeat":1700000090,"expires_at":1700000210},)"
    R"({"token_prefix":"9f8e7d6c","peer":"[::1]:40000","last_peer":"[::1]:40000","subject":"",)"
    R"("checked_out_at":1700000050,"last_heartbeat":1700000050,"expires_at":1700000170}]},)"
    R"({"license_id":"LIC-B","product_id":"other","max_seats":3,"seats_in_use":0,"sessions":[]}]})";

// ---- writing: the exact compact text of every message kind ----------------

TEST(ProtocolWrite, ClientMessagesHaveTypeFirstAndKeysInOrder) {
    struct Case {
        ClientMessage message;
        std::string text;
    };
    // The rows pin down which optional members are left out. An empty license_json, an empty
    // license_jsons and a false queue write no key, so a plain checkout is just type and
    // product_id. A status limit of 0 is written, while StatusRequest{} writes no limit, so zero
    // and unset stay distinct.
    const Case cases[] = {
        {CheckoutRequest{"p", "", {}}, R"({"type":"checkout","product_id":"p"})"},
        {CheckoutRequest{"p", "{}", {"a", "b"}},
         R"({"type":"checkout","product_id":"p","license_json":"{}","license_jsons":["a","b"]})"},
        {CheckoutRequest{"p", "", {}, true}, R"({"type":"checkout","product_id":"p","queue":true})"},
        {HeartbeatRequest{"t", "p"}, R"({"type":"heartbeat","session_token":"t","product_id":"p"})"},
        {CheckinRequest{"t"}, R"({"type":"checkin","session_token":"t"})"},
        {StatusRequest{}, R"({"type":"status"})"},
        {StatusRequest{"LIC-1", "p", 0}, R"({"type":"status","license_id":"LIC-1","product_id":"p","limit":0})"},
        {ReleaseRequest{"1a2b3c4d", std::nullopt}, R"({"type":"release","token_prefix":"1a2b3c4d"})"},
        {ReleaseRequest{std::nullopt, "LIC-1"}, R"({"type":"release","license_id":"LIC-1"})"},
    };
    for (const auto& c : cases) {
        auto text = to_json(c.message);
        // ASSERT leaves the test at the first failure, which is needed here because the next line
        // dereferences the result and an empty one must not be read. The rows after a failed one
        // are then not run.
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, c.text);
        auto back = from_json<ClientMessage>(*text);
        ASSERT_TRUE(back.has_value()) << back.error();
        // Reading back proves that the omitted keys return to the same defaults the message
        // started with, so leaving them out loses nothing.
        EXPECT_EQ(*back, c.message) << c.text;
    }
}

TEST(ProtocolWrite, ServerMessagesHaveTypeFirstAndKeysInOrder) {
    struct Case {
        ServerMessage message;
        std::string text;
    };
    // Copied from the view into a std::string so that operator+ can join it with the literals
    // around it in the checkout row below.
    const std::string oauth(SAMPLE_OAUTH_JSON);
    // An unset oauth_config writes no key, but a set one with no providers writes
    // {"providers":[]}, so the two can be told apart. In a policy row an empty product or license
    // is dropped, whereas an empty "for" is kept. position, retry_after, policy and
    // sessions_omitted appear just in the rows that set them. The last row uses the limits of the
    // integer types: both ends of the signed 64-bit range and 4294967295 for seats_in_use, which
    // must come out as whole digits and not in rounded or exponent form.
    const Case cases[] = {
        {CheckoutResponse{"tok", 1700000000, 1700000120, 2, 5, "lic-1", std::nullopt},
         R"({"type":"checkout","session_token":"tok","server_time":1700000000,"session_expires_at":1700000120,)"
         R"("seats_in_use":2,"max_seats":5,"license_id":"lic-1"})"},
        {CheckoutResponse{"tok", 1, 2, 3, 4, "l", sample_oauth()},
         R"({"type":"checkout","session_token":"tok","server_time":1,"session_expires_at":2,"seats_in_use":3,)"
         R"("max_seats":4,"license_id":"l","oauth_config":)" +
             oauth + "}"},
        {HeartbeatResponse{10, 130, 1, std::nullopt},
         R"({"type":"heartbeat","server_time":10,"session_expires_at":130,"seats_in_use":1})"},
        {HeartbeatResponse{10, 130, 1, OAuthConfigFile{}},
         R"({"type":"heartbeat","server_time":10,"session_expires_at":130,"seats_in_use":1,)"
         R"("oauth_config":{"providers":[]}})"},
        {CheckinResponse{true}, R"({"type":"checkin","ok":true})"},
        {ErrorResponse{std::string(error_code::NO_SEATS), "all seats in use"},
         R"({"type":"error","code":"no_seats","message":"all seats in use"})"},
        {ErrorResponse{std::string(error_code::QUEUED), "position 3 of 5", 3, 4},
         R"({"type":"error","code":"queued","message":"position 3 of 5","position":3,"retry_after":4})"},
        {StatusResponse{5, {}, std::vector<PolicyStatus>{{1, "zantu", "", "reserve", 5, "group:design", 2},
                                                          {3, "", "L-1", "per_client", 1, "", 1}}},
         R"({"type":"status","server_time":5,"licenses":[],"policy":[)"
         R"({"rule":1,"product":"zantu","kind":"reserve","number":5,"for":"group:design","in_use":2},)"
         R"({"rule":3,"license":"L-1","kind":"per_client","number":1,"for":"","in_use":1}]})"},
        {sample_status(), R"({"type":"status",)" + std::string(SAMPLE_STATUS_JSON.substr(1))},
        {StatusResponse{5, {}}, R"({"type":"status","server_time":5,"licenses":[]})"},
        {StatusResponse{.server_time = 5, .licenses = {}, .sessions_omitted = 7}, R"({"type":"status","server_time":5,"licenses":[],"sessions_omitted":7})"},
        {ReleaseResponse{2}, R"({"type":"release","released":2})"},
        {CheckoutResponse{"t", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                          std::numeric_limits<std::uint32_t>::max(), 0, "", std::nullopt},
         R"({"type":"checkout","session_token":"t","server_time":-9223372036854775808,)"
         R"("session_expires_at":9223372036854775807,"seats_in_use":4294967295,"max_seats":0,"license_id":""})"},
    };
    for (const auto& c : cases) {
        auto text = to_json(c.message);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, c.text);
        // Reads through the ServerMessage variant, where "type" selects the alternative. The same
        // word can name a request or a reply: "checkout" gives a CheckoutResponse here and a
        // CheckoutRequest when read as ClientMessage.
        auto back = from_json<ServerMessage>(*text);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, c.message) << c.text;
    }
}

TEST(ProtocolWrite, RecordsAloneCarryNoTypeAndNonAsciiStaysUtf8) {
    // The "type" key comes from writing the variant, not the record, so a record passed on its own
    // has just its own members.
    EXPECT_EQ(to_json(CheckinResponse{false}).value(), R"({"ok":false})");
    EXPECT_EQ(to_json(ErrorResponse{"x", "Sitzplätze \"voll\"\n"}).value(),
              "{\"code\":\"x\",\"message\":\"Sitzplätze \\\"voll\\\"\\n\"}");
    // Reading a bare record needs no "type" key, in contrast to reading a message variant, where
    // its absence is an error.
    auto back = from_json<ErrorResponse>(R"({"code":"x","message":"ä"})");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->message, "ä");
}

TEST(ProtocolWrite, InvalidUtf8FailsWithTheWritersMessage) {
    // The byte 0xff cannot occur in UTF-8, so this text has no valid JSON form. The failure must
    // come back as an error value in the result instead of as an exception or as altered text.
    auto text = to_json(ClientMessage{CheckoutRequest{"bad\xff", "", {}}});
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
}

// ---- reading ---------------------------------------------------------------

TEST(ProtocolRead, CheckoutEdgeCases) {
    // "type" may stand anywhere; optional keys default; writing gives the canonical text.
    for (std::string_view text : {R"({"type":"checkout","product_id":"p"})", R"({"product_id":"p","type":"checkout"})",
                                  " \n\t{\"product_id\":\"p\",\"type\":\"checkout\"}\r\n "}) {
        // The third text has whitespace before and after the object. That is allowed, while any
        // other trailing content is refused, as the rejection table shows.
        auto m = from_json<ClientMessage>(text);
        ASSERT_TRUE(m.has_value()) << text << ": " << m.error();
        // The pointer refers into m, so it is valid just as long as m is. A null result would mean
        // that "type" had selected another alternative.
        const auto* req = std::get_if<CheckoutRequest>(&*m);
        ASSERT_NE(req, nullptr) << text;
        EXPECT_EQ(req->product_id, "p");
        EXPECT_EQ(req->license_json, "");
        EXPECT_TRUE(req->license_jsons.empty());
        EXPECT_EQ(to_json(*m).value(), R"({"type":"checkout","product_id":"p"})");
    }
}

TEST(ProtocolRead, TheSeatServerChecksLicenceTextsButKeepsNone) {
    const std::string text =
        R"({"type":"checkout","license_json":"{}","license_jsons":["a","b"],"product_id":"p","x":[1]})";
    auto full = from_json<ClientMessage>(text);
    ASSERT_TRUE(full.has_value()) << full.error();
    // The full reader keeps the licence texts and drops the unknown key x.
    EXPECT_EQ(*full, ClientMessage(CheckoutRequest{"p", "{}", {"a", "b"}}));
    auto seen_by_server = request_from_json_for_server(text);
    ASSERT_TRUE(seen_by_server.has_value()) << seen_by_server.error();
    // The server's view of the same text has both licence members empty, as if they had not been
    // sent. Code on that side cannot rely on finding them in the request.
    EXPECT_EQ(*seen_by_server, ClientMessage(CheckoutRequest{"p", "", {}}));
    // The wait flag is the one optional member the server keeps.
    EXPECT_EQ(request_from_json_for_server(R"({"type":"checkout","product_id":"p","queue":true})"),
              ClientMessage(CheckoutRequest{"p", "", {}, true}));
    // A queue value of the wrong type fails the whole request; it is not treated as false.
    EXPECT_FALSE(request_from_json_for_server(R"({"type":"checkout","product_id":"p","queue":"yes"})"));
    // Other requests read the same in both views.
    const std::string heartbeat = R"({"product_id":"p","session_token":"t","type":"heartbeat"})";
    // Compares the two results whole. The keys are out of order on purpose, with "type" last, so
    // the reader has to look it up before it knows which request it holds.
    EXPECT_EQ(request_from_json_for_server(heartbeat), from_json<ClientMessage>(heartbeat));
}

TEST(ProtocolRead, OauthConfigAbsentOrNullReadsAsNone) {
    // Left without its closing brace so that each variant below can either close it at once or
    // first add an oauth_config member.
    const std::string base =
        R"({"type":"checkout","session_token":"t","server_time":1,"session_expires_at":2,"seats_in_use":1,)"
        R"("max_seats":1,"license_id":"l")";
    for (const std::string& text : {base + "}", base + R"(,"oauth_config":null})"}) {
        auto m = from_json<ServerMessage>(text);
        ASSERT_TRUE(m.has_value()) << m.error();
        ASSERT_TRUE(std::holds_alternative<CheckoutResponse>(*m));
        // Null counts as absent for this optional member. That is not a general rule: a null
        // session_token or license_json is a type error in the rejection table.
        EXPECT_FALSE(std::get<CheckoutResponse>(*m).oauth_config.has_value()) << text;
    }
    // Null optional provider fields read as absent.
    auto hb = from_json<ServerMessage>(
        R"({"type":"heartbeat","server_time":1,"session_expires_at":2,"seats_in_use":1,)"
        R"("oauth_config":{"providers":[{"id":"a","issuer":"i","clientId":"c","clientSecret":null,"name":null}]}})");
    ASSERT_TRUE(hb.has_value()) << hb.error();
    // A reference into hb, so hb has to stay alive and unchanged while cfg is used.
    const auto& cfg = std::get<HeartbeatResponse>(*hb).oauth_config;
    ASSERT_TRUE(cfg.has_value());
    ASSERT_EQ(cfg->providers.size(), 1u);
    EXPECT_FALSE(cfg->providers[0].client_secret.has_value());
    EXPECT_FALSE(cfg->providers[0].name.has_value());
}

TEST(ProtocolRead, UnknownKeysAreIgnored) {
    // The unknown keys stand both before "type" and after the known members, and one holds nested
    // values. Ignoring them lets a peer send additional members without the request being refused.
    auto m = from_json<ClientMessage>(
        R"({"extra":{"nested":[1,{"x":null}]},"type":"checkin","session_token":"t","client_version":"9"})");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(*m, ClientMessage{CheckinRequest{"t"}});
}

// One text that must not be read. The name becomes part of the test's name, so it has to be unique
// in the table and made of letters, digits and underscores. The text is a std::string so that rows
// can build it by joining pieces.
struct Rejection {
    const char* name;
    bool to_server;  // read as ClientMessage, else as ServerMessage
    std::string text;
    std::string message_part;  // must occur in the reader's message
};

// Test names and failure output show the case's name, not its bytes.
void PrintTo(const Rejection& r, std::ostream* os) { *os << r.name; }

// Adds nothing to the base class; it gives the parameterised test a name and fixes its parameter
// type as Rejection.
class ProtocolReject : public testing::TestWithParam<Rejection> {};

TEST_P(ProtocolReject, FailsWithTheReadersMessage) {
    const auto& c = GetParam();
    // Declared outside the branches because each result m ends with its branch, while the message
    // is still needed for the final check.
    std::string error;
    if (c.to_server) {
        auto m = from_json<ClientMessage>(c.text);
        ASSERT_FALSE(m.has_value()) << "accepted: " << debug(*m);
        error = m.error();
        // The seat server's reader keeps less but refuses the same texts alike.
        auto seen_by_server = request_from_json_for_server(c.text);
        ASSERT_FALSE(seen_by_server.has_value()) << "server accepted: " << debug(*seen_by_server);
        // Requires the same error text, not just a failure. This matters most for the licence
        // members: the server keeps none of them, yet license_jsons of ["a",1] must still be
        // reported as a bad license_jsons[1].
        EXPECT_EQ(seen_by_server.error(), error);
    } else {
        auto m = from_json<ServerMessage>(c.text);
        ASSERT_FALSE(m.has_value()) << "accepted: " << debug(*m);
        error = m.error();
    }
    // Looks for a part of the message, so the wording around it, such as a position in the text,
    // may change without breaking the row.
    EXPECT_NE(error.find(c.message_part), std::string::npos) << "message: " << error;
}

// A checkout reply complete except for seats_in_use, ending in a comma. Each row adds that one
// member and the closing brace, so the seat value is the only thing that can be wrong.
const std::string CHECKOUT_REPLY_HEAD =
    R"({"type":"checkout","session_token":"t","server_time":1,"session_expires_at":2,"max_seats":1,"license_id":"l",)";

// Several rows sit just past a limit. 4294967296 is one above the unsigned 32-bit maximum, and
// 9223372036854775808 one above the signed 64-bit one: both are "out of range".
// 18446744073709551616 no longer fits 64 bits at all, so the parser yields a floating-point value
// and the error is a wrong type. 1.0 and 1e2 are whole numbers but are refused for their notation.
// A null token_prefix counts as not given, hence the "exactly one of" message. The bytes c3 28 are
// a two-byte lead without its continuation.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolReject,
    testing::Values(
        Rejection{"checkout_without_product", true, R"({"type":"checkout"})", "missing field `product_id`"},
        Rejection{"heartbeat_without_product", true, R"({"type":"heartbeat","session_token":"t"})",
                  "missing field `product_id`"},
        Rejection{"error_sent_to_server", true, R"({"type":"error","code":"x","message":"y"})",
                  R"(unknown message type "error")"},
        Rejection{"unknown_type", false, R"({"type":"hello"})", R"(unknown message type "hello")"},
        Rejection{"release_naming_nothing", true, R"({"type":"release"})",
                  "expected exactly one of `token_prefix` and `license_id`"},
        Rejection{"release_naming_both", true, R"({"type":"release","token_prefix":"12345678","license_id":"L"})",
                  "expected exactly one of `token_prefix` and `license_id`"},
        Rejection{"release_prefix_null", true, R"({"type":"release","token_prefix":null})",
                  "expected exactly one of `token_prefix` and `license_id`"},
        Rejection{"release_prefix_number", true, R"({"type":"release","token_prefix":12345678})",
                  "invalid type for `token_prefix`"},
        Rejection{"status_reply_without_licenses", false, R"({"type":"status","server_time":1})",
                  "missing field `licenses`"},
        Rejection{"status_session_without_subject", false,
                  R"({"type":"status","server_time":1,"licenses":[{"license_id":"l","product_id":"p","max_seats":1,)"
                  R"("seats_in_use":1,"sessions":[{"token_prefix":"t","peer":"p","last_peer":"p",)"
                  R"("checked_out_at":1,"last_heartbeat":1,"expires_at":2}]}]})",
                  "missing field `licenses[0].sessions[0].subject`"},
        Rejection{"status_licenses_not_array", false, R"({"type":"status","server_time":1,"licenses":{}})",
                  "invalid type for `licenses`"},
        Rejection{"released_negative", false, R"({"type":"release","released":-1})", "out of range"},
        Rejection{"missing_type", true, R"({"session_token":"t"})", "missing field `type`"},
        Rejection{"type_not_text", true, R"({"type":3,"session_token":"t"})", "invalid type for `type`"},
        Rejection{"seats_negative", false, CHECKOUT_REPLY_HEAD + R"("seats_in_use":-1})", "out of range"},
        Rejection{"seats_above_u32", false, CHECKOUT_REPLY_HEAD + R"("seats_in_use":4294967296})", "out of range"},
        Rejection{"seats_fraction", false, CHECKOUT_REPLY_HEAD + R"("seats_in_use":1.5})", "floating-point"},
        Rejection{"seats_whole_float", false, CHECKOUT_REPLY_HEAD + R"("seats_in_use":1.0})", "floating-point"},
        Rejection{"seats_exponent", false, CHECKOUT_REPLY_HEAD + R"("seats_in_use":1e2})", "floating-point"},
        Rejection{"seats_as_text", false, CHECKOUT_REPLY_HEAD + R"("seats_in_use":"1"})", "expected an unsigned"},
        Rejection{"time_above_i64", false,
                  R"({"type":"heartbeat","server_time":9223372036854775808,"session_expires_at":2,"seats_in_use":1})",
                  "out of range"},
        Rejection{"time_beyond_u64", false,
                  R"({"type":"heartbeat","server_time":18446744073709551616,"session_expires_at":2,"seats_in_use":1})",
                  "invalid type for `server_time`"},
        Rejection{"ok_as_text", false, R"({"type":"checkin","ok":"true"})", "invalid type for `ok`"},
        Rejection{"ok_missing", false, R"({"type":"checkin"})", "missing field `ok`"},
        Rejection{"token_null", true, R"({"type":"checkin","session_token":null})",
                  "invalid type for `session_token`"},
        Rejection{"license_json_null", true, R"({"type":"checkout","product_id":"p","license_json":null})",
                  "invalid type for `license_json`"},
        Rejection{"license_jsons_mixed", true, R"({"type":"checkout","product_id":"p","license_jsons":["a",1]})",
                  "invalid type for `license_jsons[1]`"},
        Rejection{"oauth_not_object", false,
                  R"({"type":"heartbeat","server_time":1,"session_expires_at":2,"seats_in_use":1,"oauth_config":"x"})",
                  "invalid type for `oauth_config`"},
        Rejection{"oauth_provider_without_id", false,
                  R"({"type":"heartbeat","server_time":1,"session_expires_at":2,"seats_in_use":1,)"
                  R"("oauth_config":{"providers":[{"issuer":"i","clientId":"c"}]}})",
                  "missing field `oauth_config.providers[0].id`"},
        Rejection{"duplicate_key", true, R"({"type":"checkin","session_token":"a","session_token":"b"})",
                  "duplicate field `session_token`"},
        Rejection{"duplicate_type", true, R"({"type":"checkin","type":"checkout","session_token":"a"})",
                  "duplicate field `type`"},
        Rejection{"duplicate_unknown_key", true, R"({"type":"checkin","session_token":"a","x":1,"x":2})",
                  "duplicate field `x`"},
        Rejection{"duplicate_nested_key", false,
                  R"({"type":"heartbeat","server_time":1,"session_expires_at":2,"seats_in_use":1,)"
                  R"("oauth_config":{"providers":[{"id":"a","id":"b","issuer":"i","clientId":"c"}]}})",
                  "duplicate field `id`"},
        Rejection{"second_value_after_object", true, R"({"type":"checkin","session_token":"t"} {})", "parse error"},
        Rejection{"garbage_after_object", true, R"({"type":"checkin","session_token":"t"}x)", "parse error"},
        Rejection{"empty_text", true, "", "parse error"},
        Rejection{"byte_order_mark", true, "\xEF\xBB\xBF{\"type\":\"checkin\",\"session_token\":\"t\"}",
                  "unexpected byte order mark at line 1, column 1"},
        Rejection{"byte_order_mark_in_reply", false, "\xEF\xBB\xBF{\"type\":\"checkin\",\"ok\":true}",
                  "unexpected byte order mark"},
        Rejection{"array", true, R"([{"type":"checkin","session_token":"t"}])", "expected a ClientMessage object"},
        Rejection{"string", false, R"("checkin")", "found a string, expected a ServerMessage object"},
        Rejection{"invalid_utf8_in_string", true, "{\"type\":\"checkin\",\"session_token\":\"\xc3\x28\"}", "UTF-8"},
        Rejection{"deep_nesting", true,
                  R"({"type":"checkin","session_token":"t","x":)" + std::string(200, '[') + std::string(200, ']') +
                      "}",
                  "recursion limit"}),
    [](const testing::TestParamInfo<Rejection>& info) { return std::string(info.param.name); });

TEST(ProtocolRead, ModerateNestingInUnknownKeysIsFine) {
    // The object plus 100 arrays makes 101 levels, which must pass, while the deep_nesting row
    // with 200 arrays must fail. The recursion limit has to stay between the two, and it applies
    // inside ignored keys as well.
    const std::string text = R"({"type":"checkin","session_token":"t","x":)" + std::string(100, '[') +
                             std::string(100, ']') + "}";
    EXPECT_TRUE(from_json<ClientMessage>(text).has_value());
}

// ---- status record -----------------------------------------------------------

TEST(IpcStatusJson, PrettyWithEveryKeyAndNullForAbsent) {
    IpcStatus failed{false, "prod", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "connect failed"};
    // Unlike the protocol messages, this record writes each key even when its value is absent,
    // using null. A consumer can rely on the same seven keys in the same order whether the status
    // is valid or not.
    EXPECT_EQ(to_json_pretty(failed),
              "{\n"
              "  \"valid\": false,\n"
              "  \"product_id\": \"prod\",\n"
              "  \"license_id\": null,\n"
              "  \"seats_in_use\": null,\n"
              "  \"max_seats\": null,\n"
              "  \"expires_at\": null,\n"
              "  \"error\": \"connect failed\"\n"
              "}");
    // The opposite case: the optional values are set and error is the null one, which shows that
    // numbers are printed without quotes.
    IpcStatus ok{true, "prod", "lic", 1, 10, 1700000120, std::nullopt};
    EXPECT_EQ(to_json_pretty(ok),
              "{\n"
              "  \"valid\": true,\n"
              "  \"product_id\": \"prod\",\n"
              "  \"license_id\": \"lic\",\n"
              "  \"seats_in_use\": 1,\n"
              "  \"max_seats\": 10,\n"
              "  \"expires_at\": 1700000120,\n"
              "  \"error\": null\n"
              "}");
    // Shown text never fails, even for bytes that are not UTF-8.
    IpcStatus odd{false, "p\xff", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The invalid byte is replaced by U+FFFD, which is ef bf bd in UTF-8. This differs from
    // to_json on messages, where the same kind of byte is an error.
    EXPECT_NE(to_json_pretty(odd).find("p\xef\xbf\xbd"), std::string::npos);
}

TEST(StatusJson, PrettyFormWithoutTypeReadsBackAsTheReply) {
    const std::string pretty = to_json_pretty(sample_status());
    // Checking the start of the text fixes the two-space indent, the key order and the fact that
    // server_time comes first, with no "type" before it.
    EXPECT_TRUE(pretty.starts_with("{\n  \"server_time\": 1700000100,\n  \"licenses\": [\n    {\n"
                                   "      \"license_id\": \"ÜBER-数字-2027\",\n"))
        << pretty;
    // An empty list stays on one line even in the indented form.
    EXPECT_NE(pretty.find("\"sessions\": []"), std::string::npos) << pretty;
    // The same members as the compact reply, "type" aside.
    auto compact = nlohmann::json::parse(SAMPLE_STATUS_JSON);
    // Comparing parsed values sets layout and key order aside, so this finds missing, additional
    // or changed members.
    EXPECT_EQ(nlohmann::json::parse(pretty), compact);
    // Read as the record type and not as ServerMessage, since the text has no "type" key to choose
    // an alternative by.
    auto back = from_json<StatusResponse>(pretty);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, sample_status());
}

// ---- debug rendering -----------------------------------------------------------

TEST(ProtocolDebug, NamesTheKindTheRecordAndEveryField) {
    // The rendering is nested: the variant's name and alternative, then the record's name, then
    // its fields in braces.
    EXPECT_EQ(debug(ServerMessage{CheckinResponse{true}}), "ServerMessage::Checkin(CheckinResponse { ok: true })");
    // A false queue is left out of the rendering, although the empty license_json beside it is
    // shown.
    EXPECT_EQ(debug(ClientMessage{CheckoutRequest{"p", "", {"a"}}}),
              R"(ClientMessage::Checkout(CheckoutRequest { product_id: "p", license_json: "", license_jsons: ["a"] }))");
    EXPECT_EQ(debug(ClientMessage{HeartbeatRequest{"t", "p"}}),
              R"(ClientMessage::Heartbeat(HeartbeatRequest { session_token: "t", product_id: "p" }))");
    EXPECT_EQ(debug(ServerMessage{ErrorResponse{"no_seats", "all \"seats\" in use"}}),
              R"(ServerMessage::Error(ErrorResponse { code: "no_seats", message: "all \"seats\" in use" }))");
    EXPECT_EQ(debug(ServerMessage{HeartbeatResponse{1, 2, 3, std::nullopt}}),
              "ServerMessage::Heartbeat(HeartbeatResponse { server_time: 1, session_expires_at: 2, seats_in_use: 3, "
              "oauth_config: None })");
    // Unset status filters are not shown at all, whereas an unset license_id in a release request
    // appears as None. The difference is part of the expected text.
    EXPECT_EQ(debug(ClientMessage{StatusRequest{}}), "ClientMessage::Status(StatusRequest { })");
    EXPECT_EQ(debug(ClientMessage{ReleaseRequest{"1a2b3c4d", std::nullopt}}),
              R"(ClientMessage::Release(ReleaseRequest { token_prefix: Some("1a2b3c4d"), license_id: None }))");
    EXPECT_EQ(debug(ServerMessage{ReleaseResponse{3}}), "ServerMessage::Release(ReleaseResponse { released: 3 })");
    EXPECT_EQ(debug(ServerMessage{StatusResponse{1, {LicenseStatus{"l", "p", 2, 0, {}}}}}),
              R"(ServerMessage::Status(StatusResponse { server_time: 1, licenses: [LicenseStatus { license_id: "l", )"
              R"(product_id: "p", max_seats: 2, seats_in_use: 0, sessions: [] }] }))");
    // This record is not part of a message variant, so no variant name stands in front. Optional
    // values are wrapped in Some or shown as None.
    EXPECT_EQ(debug(IpcStatus{true, "p", "l", 1, std::nullopt, 5, std::nullopt}),
              R"(IpcStatus { valid: true, product_id: "p", license_id: Some("l"), seats_in_use: Some(1), )"
              R"(max_seats: None, expires_at: Some(5), error: None })");
}

TEST(ProtocolDebug, OauthSettingsAreShownWithoutTheClientSecret) {
    const std::string text = debug(ServerMessage{CheckoutResponse{"t", 1, 2, 3, 4, "l", sample_oauth()}});
    EXPECT_TRUE(text.starts_with(R"(ServerMessage::Checkout(CheckoutResponse { session_token: "t", server_time: 1, )"
                                 R"(session_expires_at: 2, seats_in_use: 3, max_seats: 4, license_id: "l", )"
                                 R"(oauth_config: Some(OAuthConfigFile { providers: [OidcProviderConfig { id: "corp", )"))
        << text;
    // The value is hidden but Some remains, so a log still tells whether a client secret was
    // configured.
    EXPECT_NE(text.find(R"(client_secret: Some(<redacted>), scopes: Some(["openid", "email"]))"), std::string::npos)
        << text;
    // The minimal provider shows None, which keeps an unset secret distinct from a redacted one.
    EXPECT_NE(text.find(R"(client_secret: None, scopes: None, authorization_endpoint: None)"), std::string::npos)
        << text;
    // Searches the complete output for the secret itself, so it would also catch the value being
    // printed through some other field.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

}  // namespace
