/*
 * Runs OIDC discovery against small local HTTP servers and checks either the endpoints it returns
 * or the text of its error. A handler supplies the raw response, the server's base URL serves as
 * the issuer, and the requests the server recorded show what was really sent. Ports are known only
 * once a server runs, so expected texts hold a placeholder or are put together afterwards. The
 * later tests limit where a request may go: which schemes are spoken, how many redirects are
 * followed, and which certificates are accepted.
 */
#include "license_core/oauth_config.hpp"

#include "http_test_server.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace license_core::oauth_config;
using namespace std::chrono_literals;
using test_support::http_response;
using test_support::HttpRequest;
using test_support::HttpTestServer;

// Appended to the issuer's whole path, so an issuer ending in /realms/corp is asked for
// /realms/corp/.well-known/openid-configuration.
constexpr std::string_view WELL_KNOWN = "/.well-known/openid-configuration";

// What a real provider publishes: the three members read here among dozens
// of others, some nested.
std::string realistic_document(const std::string& issuer) {
    return R"({
  "issuer": ")" + issuer + R"(",
  "authorization_endpoint": ")" + issuer + R"(/protocol/openid-connect/auth",
  "token_endpoint": ")" + issuer + R"(/protocol/openid-connect/token",
  "introspection_endpoint": ")" + issuer + R"(/protocol/openid-connect/token/introspect",
  "userinfo_endpoint": ")" + issuer + R"(/protocol/openid-connect/userinfo",
  "end_session_endpoint": ")" + issuer + R"(/protocol/openid-connect/logout",
  "frontchannel_logout_session_supported": true,
  "frontchannel_logout_supported": true,
  "jwks_uri": ")" + issuer + R"(/protocol/openid-connect/certs",
  "check_session_iframe": ")" + issuer + R"(/protocol/openid-connect/login-status-iframe.html",
  "grant_types_supported": ["authorization_code", "implicit", "refresh_token", "password", "client_credentials",
                            "urn:ietf:params:oauth:grant-type:device_code"],
  "acr_values_supported": ["0", "1"],
  "response_types_supported": ["code", "none", "id_token", "token", "id_token token", "code id_token"],
  "subject_types_supported": ["public", "pairwise"],
  "id_token_signing_alg_values_supported": ["PS384", "ES384", "RS384", "HS256", "RS256", "EdDSA"],
  "id_token_encryption_alg_values_supported": ["RSA-OAEP", "RSA-OAEP-256", "RSA1_5"],
  "userinfo_signing_alg_values_supported": ["PS384", "ES384", "RS384", "none"],
  "request_object_signing_alg_values_supported": ["PS384", "ES384", "none"],
  "response_modes_supported": ["query", "fragment", "form_post", "query.jwt", "fragment.jwt"],
  "registration_endpoint": ")" + issuer + R"(/clients-registrations/openid-connect",
  "token_endpoint_auth_methods_supported": ["private_key_jwt", "client_secret_basic", "client_secret_post"],
  "claims_supported": ["aud", "sub", "iss", "auth_time", "name", "given_name", "family_name", "email"],
  "claim_types_supported": ["normal"],
  "claims_parameter_supported": true,
  "scopes_supported": ["openid", "profile", "email", "offline_access", "roles"],
  "request_parameter_supported": true,
  "request_uri_parameter_supported": true,
  "require_request_uri_registration": true,
  "code_challenge_methods_supported": ["plain", "S256"],
  "tls_client_certificate_bound_access_tokens": true,
  "revocation_endpoint": ")" + issuer + R"(/protocol/openid-connect/revoke",
  "backchannel_logout_supported": true,
  "device_authorization_endpoint": ")" + issuer + R"(/protocol/openid-connect/auth/device",
  "mtls_endpoint_aliases": {
    "token_endpoint": "https://mtls.example.com/token",
    "issuer": 17
  },
  "authorization_response_iss_parameter_supported": true,
  "max_age": 3600,
  "ui_locales_supported": null,
  "service_documentation": "https://example.com/docs/\u00e9t\u00e9 — ünïcode"
})";
}

// Joins the parts without normalising them, so the path must start with a slash and not end with
// one, as in "/idp".
std::string url_of(const HttpTestServer& server, std::string_view path = "") {
    return server.base_url() + std::string(path) + std::string(WELL_KNOWN);
}

// Limits short enough that a failing case never holds the suite up.
DiscoveryLimits quick_limits() {
    // Limits not set below keep their defaults, among them the body size, the number of redirects
    // and the certificate file. Tests about those change them on the returned copy.
    DiscoveryLimits limits;
    limits.connect_timeout = 5s;
    limits.total_timeout = 10s;
    return limits;
}

// The guard is a member, so the variables are set before a test body starts and stay set until it
// has ended.
class OidcDiscoveryTest : public ::testing::Test {
protected:
    // Requests to 127.0.0.1 must not wander off to a proxy from the environment.
    test_support::EnvGuard env_{{{"no_proxy", "*"}, {"NO_PROXY", "*"}}};
};

TEST_F(OidcDiscoveryTest, ReadsTheRealisticDocumentAndIgnoresOtherMembers) {
    // Deliberately not the address of the test server: the result must repeat the issuer named in
    // the document, not the URL that was asked.
    const std::string issuer = "https://sso.example.com/realms/corp";
    HttpTestServer server([&](const HttpRequest&) { return http_response(200, realistic_document(issuer)); });

    auto result = discover_oidc_from_well_known(server.base_url() + "/realms/corp", quick_limits());

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, (OidcDiscoveryResult{issuer, issuer + "/protocol/openid-connect/auth",
                                            issuer + "/protocol/openid-connect/token"}));
    const auto requests = server.requests();
    // Exactly one request: no probing of other addresses and no second try.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/realms/corp/.well-known/openid-configuration");
}

TEST_F(OidcDiscoveryTest, IssuerTypedWithBlanksAndSlashesGetsExactlyOneSlash) {
    // The endpoints "a" and "t" are no URLs, yet the document is accepted. Discovery asks that
    // they be non-blank strings and leaves their form alone.
    HttpTestServer server([](const HttpRequest&) {
        return http_response(200, R"({"authorization_endpoint": "a", "token_endpoint": "t"})");
    });
    // The blanks at both ends and the double slash all have to go before the well-known path is
    // added. Otherwise the target would contain "corp//" or a blank.
    const std::string typed = " \t" + server.base_url() + "/realms/corp//  ";

    auto result = discover_oidc_from_well_known(typed, quick_limits());

    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/realms/corp/.well-known/openid-configuration");
    // Without an issuer in the document the normalised request issuer is used.
    EXPECT_EQ(result->issuer, server.base_url() + "/realms/corp");
}

TEST_F(OidcDiscoveryTest, ResultIssuerAndEndpoints) {
    struct Case {
        const char* name;
        std::string body;
        OidcDiscoveryResult expected;  // "REQ" stands for the normalised requested issuer
    };
    const std::vector<Case> cases = {
        {"document issuer wins, normalised, even when different",
         R"({"issuer": "  https://other.example.com// ", "authorization_endpoint": "https://a", "token_endpoint": "https://t"})",
         {"https://other.example.com", "https://a", "https://t"}},
        {"null issuer",
         R"({"issuer": null, "authorization_endpoint": "https://a", "token_endpoint": "https://t"})",
         {"REQ", "https://a", "https://t"}},
        {"issuer empty after normalising",
         R"({"issuer": " / ", "authorization_endpoint": "https://a", "token_endpoint": "https://t"})",
         {"REQ", "https://a", "https://t"}},
        {"endpoints exactly as received",
         R"({"authorization_endpoint": " https://a/ ", "token_endpoint": "https://t/\u00e9"})",
         {"REQ", " https://a/ ", "https://t/\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const HttpRequest&) { return http_response(200, c.body); });
        // A copy, because the placeholder can be replaced only now that this row's server has a
        // port.
        auto expected = c.expected;
        if (expected.issuer == "REQ") expected.issuer = server.base_url() + "/idp";

        // Asked with a trailing slash while "REQ" becomes a URL without one, so the fallback
        // issuer is shown to be the normalised form and not the text passed in.
        auto result = discover_oidc_from_well_known(server.base_url() + "/idp/", quick_limits());

        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, expected);
    }
}

TEST_F(OidcDiscoveryTest, EmptyIssuerIsRefusedWithoutARequest) {
    // Each of these trims to nothing, the last through a no-break space, a slash and a tab. No
    // server runs here: an attempted request would end in a different message than the one
    // expected.
    for (const char* issuer : {"", "   ", " / ", "///", "\u00A0/\t"}) {
        SCOPED_TRACE(issuer);
        auto result = discover_oidc_from_well_known(issuer, quick_limits());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Issuer URL is required");
    }
}

// Each reply the provider might give and the exact text it ends in; "URL"
// stands for the discovery URL.
TEST_F(OidcDiscoveryTest, FailuresNameTheirStep) {
    struct Case {
        const char* name;
        std::string response;
        std::string expected;
    };
    // Only a member, without braces, so that rows can combine it with others or put it in twice.
    const std::string fine_auth = R"("authorization_endpoint": "https://a")";
    // The rows also fix the order of the checks. Statuses 404 and 500 count as failed requests,
    // while 204 and 302 without a location get the message with the status. Then come UTF-8, JSON
    // syntax and member types, and missing members last: a wrongly typed issuer is reported
    // although both endpoints are missing too. The column in the invalid JSON row is 12 because
    // the text breaks off after 11 characters.
    const std::vector<Case> cases = {
        {"404", http_response(404, "not here", "text/plain"),
         "HTTP request failed for URL: The requested URL returned error: 404"},
        {"500", http_response(500, "{}"), "HTTP request failed for URL: The requested URL returned error: 500"},
        {"204 with an empty body", http_response(204, ""), "OIDC discovery failed (204) for URL"},
        {"redirect without a location", http_response(302, ""), "OIDC discovery failed (302) for URL"},
        {"body not UTF-8", http_response(200, "{\"issuer\": \"\xc3\x28\"}"),
         "Failed to read OIDC discovery response: body is not valid UTF-8"},
        {"invalid JSON", http_response(200, "{\"issuer\": "),
         "Failed to parse OIDC discovery JSON: parse error at line 1, column 12: "
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"empty body", http_response(200, ""),
         "Failed to parse OIDC discovery JSON: parse error at line 1, column 1: "
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"byte order mark", http_response(200, "\xEF\xBB\xBF{" + fine_auth + R"(, "token_endpoint": "https://t"})"),
         "Failed to parse OIDC discovery JSON: unexpected byte order mark at line 1, column 1"},
        {"not an object", http_response(200, "[]"),
         "Failed to parse OIDC discovery JSON: invalid type: found an array, expected a discovery document object"},
        {"member of the wrong type", http_response(200, "{" + fine_auth + R"(, "token_endpoint": 5})"),
         "Failed to parse OIDC discovery JSON: invalid type for `token_endpoint`: found integer 5, expected a string"},
        {"issuer of the wrong type", http_response(200, R"({"issuer": {}})"),
         "Failed to parse OIDC discovery JSON: invalid type for `issuer`: found an object, expected a string"},
        {"member given twice",
         http_response(200, "{" + fine_auth + ", " + fine_auth + R"(, "token_endpoint": "https://t"})"),
         "Failed to parse OIDC discovery JSON: duplicate field `authorization_endpoint`"},
        {"no endpoints at all", http_response(200, R"({"issuer": "https://x"})"),
         "OIDC discovery document missing authorization_endpoint: URL"},
        {"blank authorization endpoint",
         http_response(200, R"({"authorization_endpoint": " \t", "token_endpoint": "https://t"})"),
         "OIDC discovery document missing authorization_endpoint: URL"},
        {"null authorization endpoint",
         http_response(200, R"({"authorization_endpoint": null, "token_endpoint": "https://t"})"),
         "OIDC discovery document missing authorization_endpoint: URL"},
        {"missing token endpoint", http_response(200, "{" + fine_auth + "}"),
         "OIDC discovery document missing token_endpoint: URL"},
        {"null token endpoint", http_response(200, "{" + fine_auth + R"(, "token_endpoint": null})"),
         "OIDC discovery document missing token_endpoint: URL"},
        {"blank token endpoint", http_response(200, "{" + fine_auth + R"(, "token_endpoint": "   "})"),
         "OIDC discovery document missing token_endpoint: URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const HttpRequest&) { return c.response; });
        const std::string url = url_of(server, "/idp");
        std::string expected = c.expected;
        // Replaces the first "URL" alone. The rows for 404 and 500 contain the word again in "The
        // requested URL returned error", and that one has to stay. Rows without the word are left
        // as they are.
        if (auto at = expected.find("URL"); at != std::string::npos) expected.replace(at, 3, url);

        auto result = discover_oidc_from_well_known(server.base_url() + "/idp", quick_limits());

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), expected);
    }
}

TEST_F(OidcDiscoveryTest, BodyIsCappedAtTheLimit) {
    const std::string body = R"({"authorization_endpoint": "https://a", "token_endpoint": "https://t"})";
    HttpTestServer server([&](const HttpRequest&) { return http_response(200, body); });
    auto limits = quick_limits();

    // The limit is inclusive: a body of exactly this many bytes is accepted, and one byte less of
    // allowance refuses the same body.
    limits.max_body_bytes = body.size();
    EXPECT_TRUE(discover_oidc_from_well_known(server.base_url(), limits).has_value());

    limits.max_body_bytes = body.size() - 1;
    auto refused = discover_oidc_from_well_known(server.base_url(), limits);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Failed to read OIDC discovery response: response body exceeds the limit of " +
                                   std::to_string(body.size() - 1) + " bytes");
}

// A 200 whose body ends early is a read failure, not a failed request; the
// status still decides first when it is not 200.
TEST_F(OidcDiscoveryTest, BodyCutShortIsAReadFailure) {
    // Stops in the middle of a key, so it is not valid JSON either. The error must still speak of
    // reading, which shows that an incomplete body never gets as far as the parser.
    const std::string part = R"({"authorization_endpoint": "https://a", "token_)";
    struct Case {
        const char* name;
        std::string response;
        std::string expected_start;
    };
    // The first row promises 200 bytes and sends 47, so 153 are reported as remaining. In the
    // second the chunk size 40 is hexadecimal, 64 bytes, so the chunk is 17 short and no closing
    // chunk follows. The 203 row has a short body as well, but its status settles the outcome
    // first.
    const std::vector<Case> cases = {
        {"shorter than its length",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\nConnection: close\r\n\r\n" +
             part,
         "Failed to read OIDC discovery response: transfer closed with " + std::to_string(200 - part.size()) +
             " bytes remaining to read"},
        {"chunks ending early",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
         "\r\n40\r\n" + part,
         "Failed to read OIDC discovery response: "},
        {"status other than 200",
         "HTTP/1.1 203 Non-Authoritative Information\r\nContent-Length: 200\r\nConnection: close\r\n\r\n" + part,
         "OIDC discovery failed (203) for URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const HttpRequest&) { return c.response; });
        std::string expected = c.expected_start;
        if (auto at = expected.find("URL"); at != std::string::npos) expected.replace(at, 3, url_of(server));

        auto result = discover_oidc_from_well_known(server.base_url(), quick_limits());

        ASSERT_FALSE(result.has_value());
        // Only the start is compared, because the chunked row leaves the reason after the prefix
        // open.
        EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
        // Makes sure that some reason follows the prefix in the chunked row, where the comparison
        // above would be content with the prefix alone.
        EXPECT_GT(result.error().size(), std::string_view("Failed to read OIDC discovery response: ").size());
    }
}

TEST_F(OidcDiscoveryTest, ServerThatNeverAnswersIsBoundedByTheTimeOut) {
    // Returning no response leaves the client waiting on a connection that has been accepted.
    HttpTestServer server([](const HttpRequest&) { return std::nullopt; });
    auto limits = quick_limits();
    // Far below the connect limit of five seconds, so the limit on the whole exchange is what ends
    // the wait.
    limits.total_timeout = 300ms;

    auto result = discover_oidc_from_well_known(server.base_url(), limits);

    ASSERT_FALSE(result.has_value());
    const std::string prefix = "HTTP request failed for " + url_of(server) + ": ";
    EXPECT_EQ(result.error().substr(0, prefix.size()), prefix);
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
    // The request did arrive, so the time ran out waiting for the answer and not while connecting.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(OidcDiscoveryTest, UnreachableServerIsAFailedRequest) {
    // A port that was just free: nothing listens there.
    std::uint16_t port = 0;
    {
        // Lives only inside this block. The port is copied out before the server is destroyed and
        // its listening socket goes away.
        HttpTestServer gone([](const HttpRequest&) { return std::nullopt; });
        port = gone.port();
    }
    const std::string issuer = "http://127.0.0.1:" + std::to_string(port);

    auto result = discover_oidc_from_well_known(issuer, quick_limits());

    ASSERT_FALSE(result.has_value());
    const std::string prefix = "HTTP request failed for " + issuer + std::string(WELL_KNOWN) + ": ";
    EXPECT_EQ(result.error().substr(0, prefix.size()), prefix);
    // Something must follow the prefix, but its wording is left open, since it comes from the
    // layers below.
    EXPECT_GT(result.error().size(), prefix.size());
}

TEST_F(OidcDiscoveryTest, RedirectsAreFollowedWithinLimits) {
    const std::string doc = R"({"authorization_endpoint": "https://a", "token_endpoint": "https://t"})";
    test_support::TempDir local;
    // Puts a valid document where the file redirect leads. If that redirect were followed,
    // discovery would succeed, so only a refusal can make it fail.
    std::filesystem::create_directories(local / ".well-known");
    test_support::write_file(local / ".well-known" / "openid-configuration", doc);
    const std::string local_url = "file://" + local.path().string() + std::string(WELL_KNOWN);

    // The first part of the path selects the behaviour: /old/ moves once, /loop/ points at itself
    // for ever, /file/ leads to the local document, and other paths get the document straight
    // away.
    HttpTestServer server([&](const HttpRequest& r) -> std::optional<std::string> {
        if (r.target.starts_with("/old/")) {
            // A location without scheme or host, which the client has to resolve against the
            // server it has just asked.
            return http_response(301, "", "", {"Location: /new/.well-known/openid-configuration"});
        }
        if (r.target.starts_with("/loop/")) return http_response(302, "", "", {"Location: " + r.target});
        if (r.target.starts_with("/file/")) return http_response(302, "", "", {"Location: " + local_url});
        return http_response(200, doc);
    });
    auto limits = quick_limits();
    limits.max_redirects = 3;

    auto moved = discover_oidc_from_well_known(server.base_url() + "/old", limits);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    // The result's issuer is still the one asked for, not the redirect target.
    EXPECT_EQ(moved->issuer, server.base_url() + "/old");
    // The server keeps its list of requests for the whole test, so the counts below build on this
    // one.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/new/.well-known/openid-configuration");

    auto looping = discover_oidc_from_well_known(server.base_url() + "/loop", limits);
    ASSERT_FALSE(looping.has_value());
    EXPECT_TRUE(looping.error().starts_with("HTTP request failed for " + url_of(server, "/loop") + ": "))
        << looping.error();
    // Two requests come from the moved case, then one for /loop and one for each of the three
    // redirects allowed. The fourth redirect must fail without another request.
    EXPECT_EQ(server.requests().size(), 2u + 4u) << "the first request and three redirects";

    // A provider must not be able to make the client read local files.
    auto to_file = discover_oidc_from_well_known(server.base_url() + "/file", limits);
    ASSERT_FALSE(to_file.has_value());
    EXPECT_EQ(to_file.error(), "HTTP request failed for " + url_of(server, "/file") + ": redirect to " + local_url +
                                   " refused: only http and https are followed");
}

TEST_F(OidcDiscoveryTest, OnlyHttpAndHttpsAreSpoken) {
    // A readable discovery document behind a file URL, so only the protocol
    // restriction can make these fail.
    test_support::TempDir local;
    std::filesystem::create_directories(local / ".well-known");
    test_support::write_file(local / ".well-known" / "openid-configuration",
                             R"({"authorization_endpoint": "https://a", "token_endpoint": "https://t"})");
    // The temporary path starts with a slash, so the issuer gets the three slashes of a file URL
    // without a host.
    const std::string file_issuer = "file://" + local.path().string();

    // The ftp row needs no server and no document, as the scheme has to be turned down whatever is
    // at the address. Both must fail as ordinary request errors that name the URL.
    for (const std::string& issuer : {file_issuer, std::string("ftp://127.0.0.1:1/x")}) {
        SCOPED_TRACE(issuer);
        auto result = discover_oidc_from_well_known(issuer, quick_limits());
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("HTTP request failed for " + issuer + std::string(WELL_KNOWN) + ": "))
            << result.error();
    }
}

TEST_F(OidcDiscoveryTest, IssuerWithoutSchemeMeansHttps) {
    HttpTestServer plain([](const HttpRequest&) {
        return http_response(200, R"({"authorization_endpoint": "https://a", "token_endpoint": "https://t"})");
    });
    // Host and port alone. The expected error repeats the issuer as it was typed, without the
    // https that is assumed when connecting.
    const std::string issuer = "127.0.0.1:" + std::to_string(plain.port());

    auto result = discover_oidc_from_well_known(issuer, quick_limits());

    // A TLS hello is no HTTP request: the plain server never sees one.
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("HTTP request failed for " + issuer + std::string(WELL_KNOWN) + ": "))
        << result.error();
    EXPECT_TRUE(plain.requests().empty());
}

// ---- TLS -----------------------------------------------------------------

// A self-signed certificate for 127.0.0.1 that no system trust store holds.
test_support::TlsIdentityPem self_signed_identity() {
    // An elliptic curve key is quick to make, which matters little for one certificate but keeps
    // these tests short.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the form that may carry the extension added
    // below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts a minute in the past, so a small difference in clock readings cannot make
    // the certificate look not yet valid. It ends an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // This name belongs to the certificate, so adding an entry changes the certificate directly,
    // and the pointer must not be freed.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // The issuer equals the subject, which makes the certificate self-signed and lets it serve as
    // its own authority when a test names it as the CA file.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients match a numeric address against an IP entry here. With it in place the address check
    // passes, and acceptance depends on the trust store alone.
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
        // Adds a copy, so the extension made here still has to be freed.
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
    }
    // Comes after all the fields are filled in, because the signature covers them. A change made
    // later would invalidate it.
    X509_sign(cert, key, EVP_sha256());

    // Lends the given writer a memory buffer and returns what it wrote, so the certificate and the
    // key share one path to PEM text.
    auto to_pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        // The data pointer leads into the buffer's own storage, so the bytes are copied before
        // BIO_free releases it.
        std::string out(data, static_cast<std::size_t>(len));
        BIO_free(bio);
        return out;
    };
    test_support::TlsIdentityPem identity{
        to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
        to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); }),
    };
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

TEST_F(OidcDiscoveryTest, TlsCertificateIsVerifiedAgainstTheTrustStore) {
    HttpTestServer server(
        [](const HttpRequest&) {
            return http_response(200, R"({"authorization_endpoint": "https://a", "token_endpoint": "https://t"})");
        },
        self_signed_identity());
    // Shows that passing an identity really switched the server to TLS. Over plain HTTP the rest
    // of the test would prove nothing.
    ASSERT_TRUE(server.base_url().starts_with("https://"));

    // These limits name no CA file, so the default trust store decides, and it does not know this
    // certificate.
    auto result = discover_oidc_from_well_known(server.base_url(), quick_limits());

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("HTTP request failed for " + url_of(server) + ": ")) << result.error();
    EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
    // One connection but no request: the client broke off during the handshake, before it sent
    // anything of the HTTP exchange.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connections(), 1u);
}

// A provider reached over TLS cannot move the request into plain text; an
// upgrade from http to https, and https to https, are followed.
TEST_F(OidcDiscoveryTest, RedirectsNeverLeaveHttpsForHttp) {
    const std::string doc = R"({"authorization_endpoint": "https://a", "token_endpoint": "https://t"})";
    // Would answer with a valid document if it were ever reached, so following the downgrade would
    // give a success and a recorded request.
    HttpTestServer plain([&](const HttpRequest&) { return http_response(200, doc); });
    const auto identity = self_signed_identity();
    HttpTestServer secure(
        [&](const HttpRequest& r) -> std::optional<std::string> {
            if (r.target.starts_with("/down/")) {
                return http_response(302, "", "", {"Location: " + url_of(plain, "/plain")});
            }
            if (r.target.starts_with("/across/")) {
                return http_response(302, "", "", {"Location: /there/.well-known/openid-configuration"});
            }
            return http_response(200, doc);
        },
        identity);
    // Created after the secure server, since its handler needs that server's address and must not
    // outlive it.
    HttpTestServer upgrading([&](const HttpRequest&) -> std::optional<std::string> {
        return http_response(302, "", "", {"Location: " + url_of(secure, "/upgraded")});
    });
    test_support::TempDir tmp;
    // Naming the self-signed certificate as the authority lets the secure server pass
    // verification, so the redirect rule is all that is left to decide the outcome.
    test_support::write_file(tmp / "ca.pem", identity.certificate_chain);
    auto limits = quick_limits();
    limits.ca_file = (tmp / "ca.pem").string();

    auto down = discover_oidc_from_well_known(secure.base_url() + "/down", limits);
    ASSERT_FALSE(down.has_value());
    // The message names both ends: the discovery URL that was asked and the plain address it was
    // sent to.
    EXPECT_EQ(down.error(), "HTTP request failed for " + url_of(secure, "/down") + ": redirect to " +
                                url_of(plain, "/plain") + " refused: a request made over https stays on https");
    // The target must be refused before it is contacted, not after its answer has been read.
    EXPECT_TRUE(plain.requests().empty());

    auto across = discover_oidc_from_well_known(secure.base_url() + "/across", limits);
    ASSERT_TRUE(across.has_value()) << across.error();
    auto up = discover_oidc_from_well_known(upgrading.base_url(), limits);
    ASSERT_TRUE(up.has_value()) << up.error();
    // The secure server saw one request for /down, two for /across and its target, and one from
    // the upgrade. That makes four, with the two redirect targets at indexes 2 and 3.
    ASSERT_EQ(secure.requests().size(), 4u);
    EXPECT_EQ(secure.requests()[2].target, "/there/.well-known/openid-configuration");
    EXPECT_EQ(secure.requests()[3].target, "/upgraded/.well-known/openid-configuration");
}

}  // namespace
