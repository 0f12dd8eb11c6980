// The administration commands through the built executable, each run on a
// data directory of its own: list and remove on the licence store, and the
// oauth commands on "oauth.json" (show, set, discover, clear). Log events of
// these commands go to standard error, so standard output holds only results.
#include "http_test_server.hpp"
#include "license_core/store.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::http_response;
using test_support::HttpRequest;
using test_support::HttpTestServer;
using test_support::read_file;
using test_support::RunResult;
using test_support::TempDir;
using test_support::write_file;

// Tests compare these with the whole of standard output, so one extra line from a command, such as
// a log event, fails them. The count is 1 because set saves a list with a single provider and
// replaces the one saved before.
constexpr std::string_view SAVED = "Saved OAuth config (1 provider(s)); clients receive it on checkout\n";
constexpr std::string_view CLEARED = "OAuth config cleared (no providers saved)\n";

// Gives each test its own data directory path and runs the executable on it. Nothing here creates
// the directory, so a test that writes a file into it without going through add_license must call
// create_directories first.
class AdminCommands : public ::testing::Test {
protected:
    // The environment points the executable at data_, and NO_COLOR keeps its messages plain so
    // that they can be compared as exact text. The input becomes the child's standard input, which
    // only the "-" form of the secret option needs here.
    RunResult run(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
        return test_support::run_exe(args, {{"LICENSE_SERVER_DATA_DIR", data_.string()}, {"NO_COLOR", "1"}},
                                     std::nullopt, input);
    }

    // These two paths repeat the layout the executable uses below its data directory. Tests read
    // and change the files directly through them, so they have to move together with that layout.
    fs::path licenses() const { return data_ / "licenses"; }
    fs::path oauth_file() const { return data_ / "oauth.json"; }

    // Stores a document through the library, not the executable, so the list and remove tests need
    // no properly signed licence. The store object is gone again before run starts a process on
    // the same directory. A failed ASSERT leaves only this helper, and the calling test goes on.
    void add_license(const std::string& id, const std::string& product, const std::string& customer,
                     std::uint32_t seats, std::vector<std::string> features = {}) {
        auto store = license_core::store::LicenseStore::open(licenses(), data_ / "license.lic");
        ASSERT_TRUE(store) << store.error().message;
        license_core::license::LicenseDocument doc;
        // The fields are set by position: version, licence id, product, customer, seats, features,
        // issuer. A field inserted into the payload type would shift these values.
        doc.payload = {1, id, product, customer, seats, std::move(features), "zantu"};
        doc.signature = "sig";
        ASSERT_TRUE(store->add_document(doc));
    }

    // Only the permission bits are kept, so the result compares directly with 0600. When stat
    // fails, the expectation reports it and the zeroed struct gives mode 0, which also fails the
    // caller's comparison.
    unsigned mode_of(const fs::path& path) const {
        struct stat st{};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    }

    // It must stay above data_, because members are initialised in declaration order and data_ is
    // built from its path. Tests also put secret files directly in it, beside the data directory
    // and not inside.
    TempDir root_;
    fs::path data_ = root_.path() / "data";
};

// ---- list -----------------------------------------------------------------------

// The lines of a text, sorted: documents with one id list in directory order.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline gives no empty last line for a text that ends in a newline, so a text with the final
    // newline and one without it yield the same lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::ranges::sort(lines);
    return lines;
}

TEST_F(AdminCommands, ListShowsEveryReadableDocumentWithItsFileAndWarnsAboutTheOthers) {
    // The documents are added as b-2, a-1, c-3, so output that starts with a-1 shows that the
    // listing is ordered by id and not by the time of adding.
    add_license("b-2", "zantu", "globex", 10);
    add_license("a-1", "zantu", "ACME Ltd", 3, {"export", "sso"});
    add_license("c-3", "zantu", "initech", 1);
    // An unreadable file must cost only a warning. The other documents are still listed and the
    // exit status stays 0.
    write_file(licenses() / "broken.lic", "{ not a licence");
    // Copied in by hand: b-2 a second time under another name, and c-3 only
    // under a name that is not its id's.
    write_file(licenses() / "copied.lic", read_file(licenses() / "b-2.lic"));
    fs::rename(licenses() / "c-3.lic", licenses() / "hand-placed.lic");

    const auto text = run({"list"});
    EXPECT_EQ(text.status, 0) << text.err;
    // The header and the a-1 row can be checked in place, since a-1 sorts first and has one file.
    // Each column is as wide as its longest cell plus two blanks: "ACME Ltd" and "CUSTOMER" both
    // have 8 characters, so SEATS starts 10 after CUSTOMER does.
    EXPECT_TRUE(text.out.starts_with("ID   PRODUCT  CUSTOMER  SEATS  FILE\n"
                                     "a-1  zantu    ACME Ltd  3      a-1.lic\n"))
        << text.out;
    // The comparison covers the complete output, so a row for broken.lic or a missing copy fails
    // it. Both b-2 files get a row: the listing shows files and does not merge documents with the
    // same id.
    EXPECT_EQ(sorted_lines(text.out), sorted_lines(fmt::format("ID   PRODUCT  CUSTOMER  SEATS  FILE\n"
                                                                "a-1  zantu    ACME Ltd  3      a-1.lic\n"
                                                                "b-2  zantu    globex    10     b-2.lic\n"
                                                                "b-2  zantu    globex    10     copied.lic\n"
                                                                "c-3  zantu    initech   1      hand-placed.lic\n"
                                                                "Store: {}\n",
                                                                licenses().string())));
    EXPECT_THAT(text.err, HasSubstr("WARN license_core::store: skipping invalid license file path=" +
                                    (licenses() / "broken.lic").string()));

    const auto listed = run({"list", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_THAT(listed.err, HasSubstr("skipping invalid license file"));
    const auto docs = json::parse(listed.out);  // nothing but the JSON on standard output
    ASSERT_EQ(docs.size(), 4u) << listed.out;
    // The JSON entry has the full path where the table shows the bare file name, and it carries
    // the features and the issuer, which the table leaves out.
    EXPECT_EQ(docs[0], json::parse(fmt::format(R"({{"license_id": "a-1", "product_id": "zantu",
        "customer_id": "ACME Ltd", "max_seats": 3, "features": ["export", "sso"], "issuer": "zantu",
        "file": "{}"}})",
                                               (licenses() / "a-1.lic").string())));
    EXPECT_EQ(docs[1]["license_id"], "b-2");
    EXPECT_EQ(docs[2]["license_id"], "b-2");
    // The two b-2 entries may come in either order, so their paths are joined and compared as
    // sorted lines.
    EXPECT_EQ(sorted_lines(docs[1]["file"].get<std::string>() + "\n" + docs[2]["file"].get<std::string>()),
              sorted_lines((licenses() / "b-2.lic").string() + "\n" + (licenses() / "copied.lic").string()));
    EXPECT_EQ(docs[3]["file"], (licenses() / "hand-placed.lic").string());
    std::vector<std::string> keys;
    for (const auto& [key, value] : docs[1].items()) keys.push_back(key);
    // nlohmann::json sorts keys; the written order is checked on the raw text.
    EXPECT_LT(listed.out.find("\"license_id\""), listed.out.find("\"product_id\""));
    // Together with the check before it, this fixes only two pairs of neighbours in the written
    // order; the test after this one compares an entry's text in full.
    EXPECT_LT(listed.out.find("\"issuer\""), listed.out.find("\"file\""));
    // Seven keys: four for id, product, customer and seats, then features, issuer and file. The
    // b-2 document has no features, so the count also shows that an empty list is written and that
    // an absent validity window adds no keys.
    EXPECT_EQ(keys.size(), 7u);
}

// The JSON entry's text, byte for byte: the file goes after "issuer", the
// validity window after it.
TEST_F(AdminCommands, ListJsonPutsTheFileBeforeTheWindow) {
    // The document is written by hand because add_license cannot set a validity window, so the
    // directory the store would have made is made here.
    fs::create_directories(licenses());
    // The text has no "features" member. The document is still valid and is listed with an empty
    // array.
    write_file(licenses() / "w.lic",
               R"({"payload":{"version":1,"license_id":"w","product_id":"p","customer_id":"c","max_seats":2,)"
               R"("issuer":"i","not_before":"2026-01-01T00:00:00Z","not_after":"2027-01-01T00:00:00Z"},"signature":"s"})");
    const auto listed = run({"list", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // This is a format string, so doubled braces stand for single ones and the lone pair takes the
    // path. The raw text begins right at the bracket and ends with a newline, both of which count
    // in a byte comparison.
    EXPECT_EQ(listed.out, fmt::format(R"([
  {{
    "license_id": "w",
    "product_id": "p",
    "customer_id": "c",
    "max_seats": 2,
    "features": [],
    "issuer": "i",
    "file": "{}",
    "not_before": "2026-01-01T00:00:00Z",
    "not_after": "2027-01-01T00:00:00Z"
  }}
]
)",
                                      (licenses() / "w.lic").string()));
}

// Nothing has been stored before the command runs. The text form answers with a sentence, while
// the JSON form stays a parseable empty array, and neither treats an empty store as a failure.
TEST_F(AdminCommands, ListOfAnEmptyStoreSaysSo) {
    const auto text = run({"list"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, fmt::format("No licenses imported.\nStore: {}\n", licenses().string()));
    const auto listed = run({"list", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "[]\n");
}

// ---- remove -----------------------------------------------------------------------

TEST_F(AdminCommands, RemoveGoesOnPastBadIdsAndFailsAtTheEnd) {
    add_license("a-1", "zantu", "acme", 3);
    add_license("b-2", "zantu", "acme", 3);
    add_license("a_b", "zantu", "acme", 3);

    // "a.b" shares the file name of "a_b" but names no stored document.
    const auto r = run({"remove", "a-1", "nope", "a.b", "b-2"});
    // One failed id is enough for status 1, although two others were removed. b-2 comes after both
    // bad ids, so its removal shows that the loop does not stop at the first failure.
    EXPECT_EQ(r.status, 1);
    // Successes go to standard output and failures to standard error, each in the order of the
    // arguments.
    EXPECT_EQ(r.out, "Removed a-1\nRemoved b-2\n");
    EXPECT_EQ(r.err, "remove nope: no such license\nremove a.b: no such license\n");
    EXPECT_FALSE(fs::exists(licenses() / "a-1.lic"));
    EXPECT_FALSE(fs::exists(licenses() / "b-2.lic"));
    // Removal has to compare the id inside the document. Deleting by the file name derived from
    // the argument would have taken this file for "a.b".
    EXPECT_TRUE(fs::exists(licenses() / "a_b.lic"));

    const auto again = run({"remove", "a_b"});
    EXPECT_EQ(again.status, 0) << again.err;
    // With the id spelled as it is stored, the same file is removed and nothing is reported as an
    // error.
    EXPECT_EQ(again.out, "Removed a_b\n");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(run({"list"}).out, fmt::format("No licenses imported.\nStore: {}\n", licenses().string()));
}

TEST_F(AdminCommands, RemoveTakesEveryFileOfTheIdAndNamesTheOtherFiles) {
    add_license("b-2", "zantu", "acme", 3);
    add_license("c-3", "zantu", "acme", 3);
    add_license("d-4", "zantu", "acme", 3);
    // b-2 now lies in two files and c-3 only in one that does not carry its name, while d-4 stays
    // untouched as the bystander that must survive.
    write_file(licenses() / "copied.lic", read_file(licenses() / "b-2.lic"));
    fs::rename(licenses() / "c-3.lic", licenses() / "hand.lic");

    const auto r = run({"remove", "b-2", "c-3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A file with the id's own name is reported by id alone, and one with another name is added in
    // parentheses. The lines are sorted because the two b-2 files may be found in either order.
    EXPECT_EQ(sorted_lines(r.out), sorted_lines("Removed b-2\nRemoved b-2 (copied.lic)\nRemoved c-3 (hand.lic)\n"));
    EXPECT_EQ(r.err, "");
    for (const char* gone : {"b-2.lic", "copied.lic", "hand.lic"}) EXPECT_FALSE(fs::exists(licenses() / gone)) << gone;
    EXPECT_TRUE(fs::exists(licenses() / "d-4.lic"));
    // A second removal finds nothing, so no file of c-3 was left behind under either name.
    EXPECT_EQ(run({"remove", "c-3"}).err, "remove c-3: no such license\n");
}

// ---- oauth ---------------------------------------------------------------------------

TEST_F(AdminCommands, OauthSetShowAndClearRoundTrip) {
    const std::string secret = "s3cr3t-value";
    // The file ends in a newline, as text files usually do. The saved secret must not contain it.
    write_file(root_.path() / "secret.txt", secret + "\n");
    const auto set = run({"oauth", "set", "--issuer", " https://idp.example.com/ ", "--client-id", "cli",
                          "--client-secret-file", (root_.path() / "secret.txt").string(), "--name", "Corp",
                          "--audience", "aud"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, SAVED);
    EXPECT_EQ(set.err, "");
    // The file holds the client secret in plain text, so only its owner may read or write it.
    EXPECT_EQ(mode_of(oauth_file()), 0600u);
    // The issuer was given with blanks around it and a slash at the end, and is saved without
    // them. Id and scopes were not given and take their defaults. Comparing parsed JSON ignores
    // key order but not extra keys, so the endpoints that were not given must be absent.
    EXPECT_EQ(json::parse(read_file(oauth_file())), json::parse(R"({"providers": [{
        "id": "zantu-license-server", "issuer": "https://idp.example.com", "clientId": "cli",
        "clientSecret": "s3cr3t-value", "scopes": ["openid", "profile", "offline_access"],
        "audience": "aud", "name": "Corp"}]})"));

    const auto shown = run({"oauth", "show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // A secret appears only as "(set)", and an optional value that is missing as "(not set)", so
    // the form has the same lines whatever was saved.
    EXPECT_EQ(shown.out, fmt::format("OAuth file: {}\n"
                                     "\n"
                                     "Issuer URL:     https://idp.example.com\n"
                                     "Provider id:    zantu-license-server\n"
                                     "Display name:   Corp\n"
                                     "Client id:      cli\n"
                                     "Client secret:  (set)\n"
                                     "Scopes:         openid profile offline_access\n"
                                     "Auth endpoint:  (not set)\n"
                                     "Token endpoint: (not set)\n"
                                     "Audience:       aud\n"
                                     "Resource:       (not set)\n",
                                     oauth_file().string()));
    const auto shown_json = run({"oauth", "show", "--json"});
    EXPECT_EQ(shown_json.status, 0) << shown_json.err;
    // The expected JSON is the saved file with one value replaced, so show --json may differ from
    // the file only in the secret.
    auto expected = json::parse(read_file(oauth_file()));
    expected["providers"][0]["clientSecret"] = "(set)";
    EXPECT_EQ(json::parse(shown_json.out), expected);
    EXPECT_THAT(shown.out + shown_json.out, Not(HasSubstr(secret)));

    // A second set starts from a fresh form: the name and audience saved
    // before are gone. The secret comes from standard input.
    const auto from_stdin = run({"oauth", "set", "--issuer", "https://idp.example.com", "--client-id", "cli2",
                                 "--client-secret-file", "-", "--scopes", "openid,email", "--id", "corp"},
                                "other secret\r\n");
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(from_stdin.out, SAVED);
    // "openid,email" is split at the comma into two scopes. The line end "\r\n" is cut from the
    // secret but the blank inside it stays, and the missing name becomes "Enterprise SSO".
    EXPECT_EQ(json::parse(read_file(oauth_file())), json::parse(R"({"providers": [{
        "id": "corp", "issuer": "https://idp.example.com", "clientId": "cli2", "clientSecret": "other secret",
        "scopes": ["openid", "email"], "name": "Enterprise SSO"}]})"));

    const auto cleared = run({"oauth", "clear"});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(cleared.out, CLEARED);
    // Clearing writes an empty provider list and keeps the file, with the same restricted mode as
    // before.
    EXPECT_EQ(read_file(oauth_file()), "{\n  \"providers\": []\n}\n");
    EXPECT_EQ(mode_of(oauth_file()), 0600u);
    EXPECT_EQ(run({"oauth", "show"}).out, fmt::format("OAuth file: {}\nNo OAuth provider saved.\n", oauth_file().string()));
    EXPECT_EQ(run({"oauth", "show", "--json"}).out, "{\n  \"providers\": []\n}\n");
}

TEST_F(AdminCommands, OauthSecretIsNeverTakenOnTheCommandLine) {
    // An empty secret file means no secret; an unreadable one fails before anything is saved.
    write_file(root_.path() / "empty", "\n");
    const auto empty = run({"oauth", "set", "--issuer", "https://x", "--client-id", "c", "--client-secret-file",
                            (root_.path() / "empty").string()});
    EXPECT_EQ(empty.status, 0) << empty.err;
    // The key is left out altogether, not saved as an empty string, so a reader can tell a client
    // without a secret by the missing key.
    EXPECT_FALSE(json::parse(read_file(oauth_file()))["providers"][0].contains("clientSecret"));
    EXPECT_THAT(run({"oauth", "show"}).out, HasSubstr("Client secret:  (not set)\n"));

    // The issuer differs from the saved one, so a save made before the secret was read would be
    // visible in the file.
    const auto missing = run({"oauth", "set", "--issuer", "https://y", "--client-id", "c", "--client-secret-file",
                              (root_.path() / "missing").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, fmt::format("read client secret from {}: No such file or directory (os error 2)\n",
                                       (root_.path() / "missing").string()));
    EXPECT_EQ(json::parse(read_file(oauth_file()))["providers"][0]["issuer"], "https://x") << "nothing saved";

    for (const auto* option : {"--client-secret", "--secret"}) {
        const auto r = run({"oauth", "set", "--issuer", "https://x", "--client-id", "c", option, "s"});
        // Status 2 is a refused command line, as opposed to status 1 for a command that ran and
        // failed. Arguments can often be seen in the system's process list, while a file or
        // standard input keeps the secret out of it.
        EXPECT_EQ(r.status, 2) << option;
    }
}

TEST_F(AdminCommands, AnInvalidOauthFileIsReportedByShowAndReplacedWithAWarningBySetAndClear) {
    fs::create_directories(data_);
    const std::string broken = R"({"providers": [{"id": "p", "issuer": "https://x"}]})";  // no clientId
    write_file(oauth_file(), broken);
    // The first element spells out its type because the range's element type is deduced from it;
    // the second can then be a plain braced list.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"oauth", "show"}, {"oauth", "show", "--json"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, ::testing::StartsWith(fmt::format("invalid OAuth config file {}: ", oauth_file().string())));
        EXPECT_THAT(r.err, HasSubstr("clientId"));
        // show only reads, so the file that cannot be parsed must still be there byte for byte for
        // someone to repair.
        EXPECT_EQ(read_file(oauth_file()), broken);
    }

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"oauth", "clear"}, {"oauth", "set", "--issuer", "https://x", "--client-id", "c"}}) {
        // Written anew in each round, because the command before has replaced it with a valid
        // file.
        write_file(oauth_file(), broken);
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("WARN license_server::admin: replacing an OAuth config file that cannot be read"));
        // show fails on an invalid file, so its success proves that the replacement can be read.
        EXPECT_EQ(run({"oauth", "show"}).status, 0);
    }
}

// A discovery document server: "/good" publishes endpoints, anything else is 404.
class OauthDiscovery : public AdminCommands {
protected:
    // The published issuer differs from the server's own address and ends in a slash, so tests can
    // tell the document's issuer from the one asked for and see that it is normalised.
    HttpTestServer provider{[](const HttpRequest& request) -> std::optional<std::string> {
        if (request.target != "/good/.well-known/openid-configuration") return http_response(404, "not here");
        return http_response(200, R"({"issuer": "https://issuer.example.com/",
            "authorization_endpoint": "https://issuer.example.com/auth",
            "token_endpoint": "https://issuer.example.com/token", "jwks_uri": "https://issuer.example.com/keys"})");
    }};
    // The slash at the end is deliberate input: the server answers only for a single slash before
    // ".well-known", so the client has to join the parts without doubling it.
    std::string good() const { return provider.base_url() + "/good/"; }
};

TEST_F(OauthDiscovery, DiscoverPrintsTheEndpointsOrTheDiscoveryError) {
    const auto text = run({"oauth", "discover", good()});
    EXPECT_EQ(text.status, 0) << text.err;
    // The issuer printed is the one from the document, without its final slash, and not the URL
    // given on the command line.
    EXPECT_EQ(text.out, "Issuer: https://issuer.example.com\n"
                        "Authorization endpoint: https://issuer.example.com/auth\n"
                        "Token endpoint: https://issuer.example.com/token\n");
    const auto as_json = run({"oauth", "discover", good(), "--json"});
    EXPECT_EQ(as_json.status, 0) << as_json.err;
    // "jwks_uri" is in the published document but not in the result, which has just these three
    // values.
    EXPECT_EQ(json::parse(as_json.out), json::parse(R"({"issuer": "https://issuer.example.com",
        "authorization_endpoint": "https://issuer.example.com/auth", "token_endpoint": "https://issuer.example.com/token"})"));

    const auto missing = run({"oauth", "discover", provider.base_url() + "/bad"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_THAT(missing.err, ::testing::StartsWith(fmt::format(
                                 "OIDC discovery failed: HTTP request failed for {}/bad/.well-known/openid-configuration: ",
                                 provider.base_url())));
    const auto blank = run({"oauth", "discover", " / "});
    EXPECT_EQ(blank.status, 1);
    // Trimming blanks and slashes leaves nothing of " / ", so the command fails for want of an
    // issuer before it has a URL to request.
    EXPECT_EQ(blank.err, "OIDC discovery failed: Issuer URL is required\n");
    // discover only prints. None of the runs above, successful or not, may create the settings
    // file.
    EXPECT_FALSE(fs::exists(oauth_file()));
}

TEST_F(OauthDiscovery, SetWithDiscoverFillsTheEndpointsAndGivenOnesWin) {
    const auto r = run({"oauth", "set", "--issuer", good(), "--client-id", "cli", "--discover", "--token-endpoint",
                        "https://mine.example.com/token"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, SAVED);
    const auto saved = json::parse(read_file(oauth_file()))["providers"][0];
    // With --discover the saved issuer is the one the provider publishes, which replaces the
    // address given with --issuer.
    EXPECT_EQ(saved["issuer"], "https://issuer.example.com");
    EXPECT_EQ(saved["authorizationEndpoint"], "https://issuer.example.com/auth");
    EXPECT_EQ(saved["tokenEndpoint"], "https://mine.example.com/token");

    const auto failed = run({"oauth", "set", "--issuer", provider.base_url() + "/bad", "--client-id", "other",
                             "--discover"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, ::testing::StartsWith("OIDC discovery failed: HTTP request failed for "));
    // The failed run used another client id, so finding "cli" shows that discovery comes before
    // the save.
    EXPECT_EQ(json::parse(read_file(oauth_file()))["providers"][0]["clientId"], "cli") << "nothing saved";
}

// ---- the grammar -------------------------------------------------------------------------

TEST_F(AdminCommands, UsageErrorsAndHelp) {
    const std::vector<std::vector<std::string>> usage_errors = {
        {"remove"},                                  // at least one id
        {"oauth"},                                   // a command is required
        {"oauth", "set", "--issuer", "https://x"},   // --client-id is required
        {"oauth", "discover"},                       // the issuer is required
        {"list", "--yaml"},
    };
    for (const auto& args : usage_errors) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << fmt::format("{}", fmt::join(args, " "));
        // Usage errors leave standard output empty, so a script that captures it never takes an
        // error text for a result.
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("error: "));
    }

    const auto help = run({"help"});
    for (const char* text : {"List the stored license documents", "Remove license documents from the store",
                             "Show or change the OAuth / SSO settings (oauth.json)"}) {
        EXPECT_THAT(help.out, HasSubstr(text));
    }
    const auto set_help = run({"help", "oauth", "set"});
    EXPECT_EQ(set_help.status, 0);
    EXPECT_THAT(set_help.out, HasSubstr("--client-secret-file <PATH>"));
    // The help text states the same defaults that the round trip test finds in the saved file;
    // changing one of them means changing both tests.
    EXPECT_THAT(set_help.out, HasSubstr("[default: openid profile offline_access]"));
    EXPECT_THAT(set_help.out, HasSubstr("[default: zantu-license-server]"));
}

}  // namespace
