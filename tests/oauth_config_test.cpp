/*
 * Exercises provider configuration from its pure steps to its live reader: normalising a list of
 * providers, converting it to and from JSON, loading and saving oauth.json, and handing clients
 * the current projection of that file. Parsing and loading keep text exactly as stored, while
 * saving and projecting normalise it, so several tests put a raw form on one side and a trimmed
 * form on the other. The file tests redirect the data directory through an environment variable,
 * which is how calls that take no path end up at the same temporary file. The last group changes
 * the file between two calls on one source object and expects the second call to see it.
 */
#include "license_core/oauth_config.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace license_core::oauth_config;
using test_support::EnvGuard;
using test_support::TempDir;

// Sets just the three required members. The optional ones stay absent, so comparing a result with
// a bare provider() also asserts that no secret, scopes, endpoint or name came through.
OidcProviderConfig provider(std::string id, std::string issuer, std::string client_id) {
    OidcProviderConfig p;
    p.id = std::move(id);
    p.issuer = std::move(issuer);
    p.client_id = std::move(client_id);
    return p;
}

// Gives 0 when stat fails, so a missing file shows up as a failed comparison with 0600 instead of
// an exception.
mode_t file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600. Set-user-id,
    // set-group-id and sticky bits stay in, so a stray one would fail the comparison too.
    return st.st_mode & 07777;
}

// Points the data directory at a fresh temporary directory ("data" below it,
// not created).
class OAuthFileTest : public ::testing::Test {
protected:
    OAuthFileTest() : env_({{"LICENSE_SERVER_DATA_DIR", (tmp_ / "data").string()}}) {}

    fs::path data_dir() const { return tmp_ / "data"; }
    fs::path file() const { return data_dir() / "oauth.json"; }
    // Creates the data directory on the way, so a test that needs the directory to be absent has
    // to make its point before the first call.
    void write(std::string_view content) {
        fs::create_directories(data_dir());
        test_support::write_file(file(), content);
    }

    // Has to be declared before env_, because members are initialised in declaration order and the
    // initialiser of env_ builds its path from tmp_. Destruction runs the other way round, so the
    // guard ends before the directory it points at.
    TempDir tmp_;
    EnvGuard env_;
};

// ---- normalisation -------------------------------------------------------

struct NormalizeCase {
    // Printed through SCOPED_TRACE, which is how a failure in the loop is tied to its row.
    const char* name;
    std::vector<OidcProviderConfig> input;
    std::vector<OidcProviderConfig> expected;
};

// Each row is checked twice: once against the expected list, and once by feeding the result back
// in, which must change nothing.
TEST(NormalizeOAuthConfig, Table) {
    // The issuer needs two kinds of trimming: the outer blanks go first, and only then are the two
    // slashes at the end and able to go.
    auto full_in = provider(" corp ", "  https://idp.example.com//  ", "\tapp\n");
    full_in.client_secret = "  s3cret ";
    // Five scopes become three: the blank and the empty one are dropped, " openid " is trimmed,
    // and the repeated "email" stays, since scopes are not made unique as provider ids are.
    full_in.scopes = std::vector<std::string>{"  ", "", " openid ", "email", "email"};
    // Loses its blanks but keeps its trailing slash in full_out. Slashes are stripped from the
    // issuer alone, because an endpoint is used as it was given.
    full_in.authorization_endpoint = " https://idp.example.com/auth/ ";
    // A blank endpoint here and an empty audience below both turn into absent values, which is why
    // full_out never mentions either of them.
    full_in.token_endpoint = "   ";
    full_in.audience = "";
    full_in.resource = " api ";
    full_in.name = " Corp SSO ";
    auto full_out = provider("corp", "https://idp.example.com", "app");
    full_out.client_secret = "s3cret";
    full_out.scopes = std::vector<std::string>{"openid", "email", "email"};
    full_out.authorization_endpoint = "https://idp.example.com/auth/";
    full_out.resource = "api";
    full_out.name = "Corp SSO";

    auto blank_scopes = provider("a", "https://a", "c");
    // When no scope survives, the member itself becomes absent. An empty list would be a different
    // value and would fail the comparison.
    blank_scopes.scopes = std::vector<std::string>{" ", "\t", ""};
    auto blank_secret = provider("a", "https://a", "c");
    blank_secret.client_secret = "   ";
    // The leading blank makes this id differ from "a" as typed, so the row using it passes only if
    // ids are compared after trimming.
    auto first_dup = provider(" a", "https://first", "c");

    const std::vector<NormalizeCase> cases = {
        {"everything trimmed, blanks become absent", {full_in}, {full_out}},
        {"issuer that is only a slash and blanks", {provider("a", " / ", "c")}, {}},
        {"issuer of only slashes", {provider("a", "///", "c")}, {}},
        // Found by the oauth_config fuzz target: stopping after the slashes left
        // "https://a/ ", which a second pass turned into "https://a".
        {"white space exposed by slashes is trimmed too",
         {provider("a", "https://a/ /", "c"), provider("b", "https://b/\u3000//\t/ ", "c")},
         {provider("a", "https://a", "c"), provider("b", "https://b", "c")}},
        {"slash and blank layers down to nothing", {provider("a", "/ /", "c")}, {}},
        {"unicode white space is trimmed",
         {provider("\u00A0a\u3000", "\u2003https://a/\u2003", "c\u2028")},
         {provider("a", "https://a", "c")}},
        {"duplicate ids after trimming: first wins",
         {first_dup, provider("a", "https://second", "c")},
         {provider("a", "https://first", "c")}},
        {"ids differing in case are both kept",
         {provider("A", "https://a", "c"), provider("a", "https://a", "c")},
         {provider("A", "https://a", "c"), provider("a", "https://a", "c")}},
        {"a dropped entry does not claim its id",
         {provider("a", "https://dropped", " "), provider("a", "https://kept", "c")},
         {provider("a", "https://kept", "c")}},
        {"only blank scopes: absent", {blank_scopes}, {provider("a", "https://a", "c")}},
        {"blank secret: absent", {blank_secret}, {provider("a", "https://a", "c")}},
        {"order of survivors kept",
         {provider("z", "https://z", "c"), provider("", "https://x", "c"), provider("m", "https://m", "c")},
         {provider("z", "https://z", "c"), provider("m", "https://m", "c")}},
        {"everything incomplete",
         {provider("", "https://a", "c"), provider("a", "", "c"), provider("a", "https://a", ""),
          provider(" ", " ", " ")},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto once = normalize_oauth_config(c.input);
        EXPECT_EQ(once.providers, c.expected);
        // Saved files are normalised again when they are projected for clients. Without this
        // property a saved configuration and its projection could differ.
        EXPECT_EQ(normalize_oauth_config(once.providers), once) << "normalising twice changes the result";
    }
}

// ---- JSON form -------------------------------------------------------------

TEST(OAuthConfigJson, CompactWireFormKeepsKeyOrderAndLeavesAbsentOut) {
    // The optional members are assigned in an order unlike the expected text (name, scopes,
    // secret), so the key order must come from the encoder and not from the assignments.
    auto p = provider("corp", "https://idp", "app");
    p.name = "Corp";
    p.scopes = std::vector<std::string>{"openid"};
    p.client_secret = "s";
    // The outer braces make the OAuthConfigFile and the inner ones its list of providers.
    const OAuthConfigFile config{{p}};
    const std::string expected =
        R"({"providers":[{"id":"corp","issuer":"https://idp","clientId":"app","clientSecret":"s","scopes":["openid"],"name":"Corp"}]})";
    // Both encoders and both decoders are held to one text, so a key added to one path but not to
    // the other is noticed here.
    EXPECT_EQ(to_json_compact(config), expected);
    EXPECT_EQ(to_json_value(config).dump(), expected);
    EXPECT_EQ(from_json_value(to_json_value(config)), config);
    EXPECT_EQ(parse_oauth_config(expected), config);
}

// Shared by the parser tests and by the test of unreadable files, which writes the text to disk
// first.
struct ParseCase {
    const char* name;
    std::string text;
};

TEST(OAuthConfigJson, AcceptsLenientButWellTypedInput) {
    // The trailing slash, the blanks around "c" and the empty scope are all expected back
    // unchanged, since parsing checks types and leaves normalising to a later step.
    auto with_scopes = provider("a", "https://a/", " c ");
    with_scopes.scopes = std::vector<std::string>{" openid", ""};
    // A missing or null "providers" means an empty list, and a null optional member means absent.
    // "client_secret" counts as an unknown key, so its value must not appear as the secret.
    const std::vector<std::pair<ParseCase, OAuthConfigFile>> cases = {
        {{"providers missing", R"({"other": 1})"}, {}},
        {{"providers null", R"({"providers": null})"}, {}},
        {{"white space around", " \n\t{\"providers\": []}\r\n "}, {}},
        {{"unknown keys at both levels, snake-case form ignored",
          R"({"version": 2, "providers": [{"id": "a", "issuer": "https://a/", "clientId": " c ",
              "client_secret": "x", "extra": {"id": 1}, "scopes": [" openid", ""]}], "x": []})"},
         {{with_scopes}}},
        {{"optional nulls read as absent",
          R"({"providers": [{"id": "a", "issuer": "https://a/", "clientId": " c ", "clientSecret": null,
              "scopes": null, "authorizationEndpoint": null, "tokenEndpoint": null, "audience": null,
              "resource": null, "name": null}]})"},
         {{provider("a", "https://a/", " c ")}}},
    };
    for (const auto& [c, expected] : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_oauth_config(c.text);
        // Stops here on a parse error, because the next line dereferences the result.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, expected);
    }
}

// One bad entry costs the whole value: several rows put a complete provider next to the fault, and
// the parser must return an error instead of the good half.
TEST(OAuthConfigJson, RejectsTheWholeValueOnAnyFault) {
    const std::string good = R"({"id": "good", "issuer": "https://g", "clientId": "c"})";
    // The order of the rows matters, as the checks after the loop pick rows 0 and 3 by index.
    // Repeated keys are faults at every depth tried here, even inside an unknown value that is
    // otherwise ignored.
    const std::vector<ParseCase> cases = {
        {"one provider lacking clientId", R"({"providers": [)" + good + R"(, {"id": "b", "issuer": "https://b"}]})"},
        {"required key null", R"({"providers": [)" + good + R"(, {"id": null, "issuer": "https://b", "clientId": "c"}]})"},
        {"repeated providers key", R"({"providers": [], "providers": [)" + good + "]}"},
        {"repeated provider key", R"({"providers": [{"id": "a", "id": "b", "issuer": "https://b", "clientId": "c"}]})"},
        {"repeated key deep in an unknown value", R"({"x": {"k": 1, "k": 2}, "providers": [)" + good + "]}"},
        {"id of the wrong type", R"({"providers": [{"id": 7, "issuer": "https://b", "clientId": "c"}]})"},
        {"scopes as a string", R"({"providers": [{"id": "a", "issuer": "https://b", "clientId": "c", "scopes": "openid"}]})"},
        {"scope of the wrong type", R"({"providers": [{"id": "a", "issuer": "https://b", "clientId": "c", "scopes": ["a", 1]}]})"},
        {"optional text of the wrong type", R"({"providers": [{"id": "a", "issuer": "https://b", "clientId": "c", "name": false}]})"},
        {"providers not an array", R"({"providers": {}})"},
        {"provider not an object", R"({"providers": ["a"]})"},
        {"top level not an object", "[]"},
        {"text after the object", R"({"providers": []} {})"},
        {"truncated", R"({"providers": [)" + good},
        {"empty", ""},
        {"byte order mark", "\xEF\xBB\xBF{\"providers\": []}"},
        {"invalid UTF-8 in a string", "{\"providers\": [{\"id\": \"\xff\", \"issuer\": \"https://b\", \"clientId\": \"c\"}]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_oauth_config(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_FALSE(parsed.error().empty());
    }
    // The index in the message counts from zero: the complete provider is providers[0], so the one
    // lacking clientId is providers[1].
    auto missing = parse_oauth_config(cases[0].text);
    EXPECT_EQ(missing.error(), "missing field `providers[1].clientId`");
    // Row 3 is the provider with two ids. This message carries the bare key, with no path in front
    // of it.
    auto dup = parse_oauth_config(cases[3].text);
    EXPECT_EQ(dup.error(), "duplicate field `id`");
}

// ---- loading -------------------------------------------------------------

TEST_F(OAuthFileTest, PathIsInTheDataDirectoryComputedAfresh) {
    EXPECT_EQ(default_oauth_config_path(), data_dir() / "oauth.json");
    // Overrides the fixture's value while the process runs. A path cached by the first call would
    // still name the old directory on the next line.
    EnvGuard other({{"LICENSE_SERVER_DATA_DIR", (tmp_ / "other").string()}});
    EXPECT_EQ(default_oauth_config_path(), tmp_ / "other" / "oauth.json");
}

TEST_F(OAuthFileTest, MissingFileReadsAsEmptyAndNoProjection) {
    // Loading cannot tell a missing file from an empty list, as both give a default
    // OAuthConfigFile. The projection goes further and gives nullopt when there is no provider to
    // offer.
    EXPECT_EQ(load_oauth_config(), OAuthConfigFile{});
    EXPECT_EQ(oauth_config_for_clients(), std::nullopt);
}

TEST_F(OAuthFileTest, LoadReturnsContentAsStored) {
    write(R"({"providers": [{"id": " a ", "issuer": "https://a//", "clientId": "c", "clientSecret": " "}]})");
    // Even values that normalising would change or drop, such as the double slash and the blank
    // secret, are expected back as they were written.
    auto expected = provider(" a ", "https://a//", "c");
    expected.client_secret = " ";
    EXPECT_EQ(load_oauth_config(), OAuthConfigFile{{expected}});
}

// A load has no error channel: a broken, oversized or wrongly typed file looks the same to the
// caller as a missing one.
TEST_F(OAuthFileTest, UnreadableFilesReadAsEmpty) {
    const std::vector<ParseCase> cases = {
        {"one provider lacking clientId",
         R"({"providers": [{"id": "a", "issuer": "https://a", "clientId": "c"}, {"id": "b", "issuer": "https://b"}]})"},
        {"not UTF-8", "{\"providers\": [{\"id\": \"a\", \"issuer\": \"https://a\", \"clientId\": \"c\", \"name\": \"\xe9t\xe9\"}]}"},
        {"repeated key", R"({"providers": [{"id": "a", "issuer": "https://a", "clientId": "c", "clientId": "d"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        EXPECT_EQ(load_oauth_config(), OAuthConfigFile{});
        EXPECT_EQ(oauth_config_for_clients(), std::nullopt);
    }
    // Well-formed, but more than the 1 MiB the reader takes.
    std::string huge = R"({"providers": [{"id": "a", "issuer": "https://a", "clientId": "c"}], "pad": ")";
    // The padding alone is 1 << 20 = 1048576 bytes, so the JSON around it pushes the file over the
    // limit. Its provider is complete, which leaves size as the only reason to get nothing back.
    huge += std::string(std::size_t{1} << 20, ' ') + "\"}";
    write(huge);
    EXPECT_EQ(load_oauth_config(), OAuthConfigFile{});

    // The regular file has to go first, since a directory cannot be created over it.
    fs::remove(file());
    fs::create_directories(file());  // a directory where the file should be
    EXPECT_EQ(load_oauth_config(), OAuthConfigFile{});
}

// Opening a FIFO for reading normally waits until some process opens it for writing, and no
// process does so here. A plain open in the reader would hang its caller.
TEST_F(OAuthFileTest, AFifoNamedOAuthJsonDoesNotBlockTheReader) {
    fs::create_directories(data_dir());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Runs on its own thread so that the test can stop waiting after five seconds and report the
    // hang.
    auto loaded = std::async(std::launch::async, [] { return oauth_config_for_clients(); });
    if (loaded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO named oauth.json blocked";
        // The writer is needed because get() below, and the destructor of a future from
        // std::async, wait for the thread to finish. O_NONBLOCK makes this open fail at once when
        // no reader is there, so the test thread cannot get stuck in its turn.
        const int writer = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);  // lets the read end
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(loaded.get(), std::nullopt);
}

TEST_F(OAuthFileTest, ProjectionIsTheNormalisedFileWithSecrets) {
    // The first entry has no id and must vanish. The second checks that trimming reaches the
    // issuer and the scopes, and that the client secret is passed on, not masked.
    write(R"({"providers": [
        {"id": "", "issuer": "https://x", "clientId": "c"},
        {"id": " corp ", "issuer": " https://idp/ ", "clientId": "app", "clientSecret": "s", "scopes": [" openid "]}
    ]})");
    auto expected = provider("corp", "https://idp", "app");
    expected.client_secret = "s";
    expected.scopes = std::vector<std::string>{"openid"};
    EXPECT_EQ(oauth_config_for_clients(), OAuthConfigFile{{expected}});
}

// ---- saving --------------------------------------------------------------

TEST_F(OAuthFileTest, SaveWritesNormalisedPrettyTextCreatingTheDirectory) {
    // Makes sure the directory is really absent, otherwise the save would not be shown to create
    // it.
    ASSERT_FALSE(fs::exists(data_dir()));
    auto full = provider(" corp ", "https://idp.example.com/ ", "app");
    full.client_secret = "s3cret";
    full.scopes = std::vector<std::string>{"openid", " ", "profile"};
    full.authorization_endpoint = "https://idp.example.com/auth";
    full.token_endpoint = "https://idp.example.com/token";
    full.audience = "api://x";
    full.resource = "https://api";
    full.name = "Société Générale — 東京";
    // Three entries go in and two come out: "gone" has no issuer. "min" shows that absent members
    // leave no keys behind.
    const OAuthConfigFile config{{full, provider("min", "https://m", "c"), provider("gone", "", "c")}};
    const auto before = config;

    auto saved = save_oauth_config(config);
    ASSERT_TRUE(saved.has_value()) << saved.error();

    EXPECT_EQ(config, before);
    EXPECT_EQ(test_support::read_file(file()),
              "{\n"
              "  \"providers\": [\n"
              "    {\n"
              "      \"id\": \"corp\",\n"
              "      \"issuer\": \"https://idp.example.com\",\n"
              "      \"clientId\": \"app\",\n"
              "      \"clientSecret\": \"s3cret\",\n"
              "      \"scopes\": [\n"
              "        \"openid\",\n"
              "        \"profile\"\n"
              "      ],\n"
              "      \"authorizationEndpoint\": \"https://idp.example.com/auth\",\n"
              "      \"tokenEndpoint\": \"https://idp.example.com/token\",\n"
              "      \"audience\": \"api://x\",\n"
              "      \"resource\": \"https://api\",\n"
              "      \"name\": \"Société Générale — 東京\"\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"min\",\n"
              "      \"issuer\": \"https://m\",\n"
              "      \"clientId\": \"c\"\n"
              "    }\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(load_oauth_config(), normalize_oauth_config(config.providers));
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

TEST_F(OAuthFileTest, SaveRemovesTheTemporaryOfAnInterruptedSave) {
    write("{}");
    // Carries the name pattern of a save's temporary file with some other suffix. The next save
    // has to find it by that pattern, not by a name it chose itself.
    const auto left_over = data_dir() / ".oauth.json.tmp.5f3a9c0d1e2b4a68";
    test_support::write_file(left_over, "{\n  \"providers\": [\n    {\n      \"id\": ");

    ASSERT_TRUE(save_oauth_config(OAuthConfigFile{{provider("a", "https://a", "c")}}).has_value());
    EXPECT_FALSE(fs::exists(left_over));
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

TEST_F(OAuthFileTest, SavingOnlyIncompleteEntriesWritesAnEmptyList) {
    ASSERT_TRUE(save_oauth_config(OAuthConfigFile{{provider("a", " ", "c")}}).has_value());
    // The file is still written when nothing survives normalising, so an earlier list would be
    // replaced by an empty one and not left in force.
    EXPECT_EQ(test_support::read_file(file()), "{\n  \"providers\": []\n}\n");
    EXPECT_EQ(oauth_config_for_clients(), std::nullopt);
}

TEST_F(OAuthFileTest, SavedFileIsOwnerOnlyWhetherNewOrReplaced) {
    struct UmaskGuard {
        // umask returns the old mask, kept here for the destructor because the mask belongs to the
        // whole process. Under 022 a file created with mode 0666 would end up 0644, so 0600 below
        // cannot be the work of a strict mask in the environment.
        mode_t old = ::umask(022);
        ~UmaskGuard() { ::umask(old); }
    } umask_guard;
    ASSERT_TRUE(save_oauth_config(OAuthConfigFile{{provider("a", "https://a", "c")}}).has_value());
    EXPECT_EQ(file_mode(file()), 0600u);

    fs::remove(file());
    write("{}");
    fs::permissions(file(), fs::perms(0644), fs::perm_options::replace);
    // Confirms the loose mode is in place first. Without it the last mode check could pass
    // although nothing had been tightened.
    ASSERT_EQ(file_mode(file()), 0644u);
    ASSERT_TRUE(save_oauth_config(OAuthConfigFile{{provider("b", "https://b", "c")}}).has_value());
    EXPECT_EQ(file_mode(file()), 0600u);
    EXPECT_EQ(load_oauth_config().providers, std::vector{provider("b", "https://b", "c")});
}

TEST_F(OAuthFileTest, SavingBackDropsUnknownKeys) {
    write(R"({"version": 3, "providers": [{"id": "a", "issuer": "https://a", "clientId": "c", "color": "red"}]})");
    // The loaded structure has no place for "version" or "color", so a load followed by a save
    // loses them for good.
    ASSERT_TRUE(save_oauth_config(load_oauth_config()).has_value());
    EXPECT_EQ(test_support::read_file(file()),
              "{\n  \"providers\": [\n    {\n      \"id\": \"a\",\n      \"issuer\": \"https://a\",\n"
              "      \"clientId\": \"c\"\n    }\n  ]\n}\n");
}

TEST_F(OAuthFileTest, SaveFailuresAreReportedAndWriteNothing) {
    // The data directory's place is taken by a file.
    test_support::write_file(data_dir(), "not a directory");
    // Creating the directory must fail because a regular file holds its name. The error has to
    // carry the system's error number, not just a general phrase.
    auto blocked = save_oauth_config(OAuthConfigFile{{provider("a", "https://a", "c")}});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();
    fs::remove(data_dir());

    // Text that is not UTF-8 cannot be written as such; the old file stays.
    ASSERT_TRUE(save_oauth_config(OAuthConfigFile{{provider("a", "https://a", "c")}}).has_value());
    const auto before = test_support::read_file(file());
    auto bad = provider("b", "https://b", "c");
    // The byte 0xff never occurs in UTF-8. The refusal must come before the old file is replaced,
    // which the comparison of its bytes below checks.
    bad.name = "\xff";
    auto refused = save_oauth_config(OAuthConfigFile{{bad}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(test_support::read_file(file()), before);
}

TEST_F(OAuthFileTest, ReadersDuringSavesSeeOldOrNewNeverPart) {
    auto with_secret = [](std::string id) {
        auto p = provider(std::move(id), "https://idp.example.com", "client");
        p.client_secret = std::string(2000, 'x');  // big enough that a torn read would show
        return p;
    };
    // The two states differ in ids and in the number of providers, so a mixture of them equals
    // neither.
    const OAuthConfigFile a{{with_secret("a")}};
    const OAuthConfigFile b{{with_secret("b"), with_secret("c")}};
    // The file must exist before the reader starts: a missing file loads as an empty list, which
    // would count as torn. For the same reason a moment without the file during a later save is
    // caught as well.
    ASSERT_TRUE(save_oauth_config(a).has_value());

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const auto seen = load_oauth_config();
            if (seen != a && seen != b) ++torn;
        }
    });
    // Starts with b, as the file already holds a, so each of the 40 saves changes the content
    // under the reader.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(save_oauth_config(i % 2 ? a : b).has_value());
    done = true;
    // The reader uses this function's locals by reference, so it has to end before they do, and
    // its count is final only after the join.
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// ---- the server's source ---------------------------------------------------

class OAuthSourceTest : public OAuthFileTest, public ::testing::WithParamInterface<bool> {
protected:
    // The client id of the only provider the source hands out, or "none".
    std::string client_id(const OAuthConfigSource& source) {
        // The result is dereferenced twice: once for the shared projection, and once for the
        // optional inside it, which is empty when no provider is usable.
        const auto projection = source.for_clients();
        if (!*projection) return "none";
        EXPECT_EQ((*projection)->providers.size(), 1u);
        return (*projection)->providers.at(0).client_id;
    }
    // The id goes into the JSON unescaped, so it must not contain quotes or backslashes.
    static std::string with_client(std::string_view id) {
        return std::string(R"({"providers": [{"id": "corp", "issuer": "https://idp", "clientId": ")") + std::string(id) +
               "\"}]}";
    }
};

// Bool() yields false and true, so the tests run under the names None and Inotify. Both have to
// pass the same checks: watching must not change what a caller sees.
INSTANTIATE_TEST_SUITE_P(Watch, OAuthSourceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Inotify" : "None"; });

// Each change is checked by the very next call, with no pause in between.
TEST_P(OAuthSourceTest, EveryChangeReachesTheNextCall) {
    // One source lives through the whole test, so whatever it remembers from one step could spoil
    // the next.
    const OAuthConfigSource source(file(), GetParam());
    EXPECT_EQ(source.path(), file());
    EXPECT_EQ(client_id(source), "none");  // not even the directory exists yet

    write(with_client("created"));
    EXPECT_EQ(client_id(source), "created");
    // Reaches the watched file because the fixture's variable makes the default path equal to
    // file(). A rename puts a new inode under the name, while the write that follows changes the
    // existing one, and the source has to notice both.
    ASSERT_TRUE(save_oauth_config(*parse_oauth_config(with_client("saved"))));  // renamed over
    EXPECT_EQ(client_id(source), "saved");
    write(with_client("edited"));  // rewritten in place
    EXPECT_EQ(client_id(source), "edited");
    // Still well-formed JSON, but the client id trims to nothing, so the entry is dropped and the
    // previous projection must not linger.
    write(with_client(" "));  // no usable provider left
    EXPECT_EQ(client_id(source), "none");
    write(with_client("again"));
    EXPECT_EQ(client_id(source), "again");
    fs::remove(file());
    EXPECT_EQ(client_id(source), "none");

    test_support::write_file(tmp_ / "shared.json", with_client("linked"));
    fs::create_symlink(tmp_ / "shared.json", file());
    EXPECT_EQ(client_id(source), "linked");
    // Neither the link nor the data directory changes here, only the file the link leads to.
    // Looking at the directory alone would miss it.
    test_support::write_file(tmp_ / "shared.json", with_client("changed behind the link"));
    EXPECT_EQ(client_id(source), "changed behind the link");

    // The data directory itself replaced.
    fs::create_directories(tmp_ / "new-data");
    test_support::write_file(tmp_ / "new-data" / "oauth.json", with_client("new directory"));
    // The old directory keeps its identity under its new name, so anything tied to that directory,
    // and not to its path, would go on following the wrong file.
    fs::rename(data_dir(), tmp_ / "old-data");
    fs::rename(tmp_ / "new-data", data_dir());
    EXPECT_EQ(client_id(source), "new directory");
}

TEST_F(OAuthFileTest, ASourceSharesOneProjectionUntilTheFileChanges) {
    write(R"({"providers": [{"id": "corp", "issuer": "https://idp", "clientId": "app"}]})");
    const OAuthConfigSource source(file());
    const auto first = source.for_clients();
    ASSERT_TRUE(*first);
    // Compares the returned handles, not the providers behind them: an equal but freshly built
    // projection would not do.
    EXPECT_EQ(source.for_clients(), first);
    test_support::write_file(data_dir() / "other.json", "{}");  // a neighbour changes
    EXPECT_EQ(source.for_clients(), first);

    write(R"({"providers": [{"id": "corp", "issuer": "https://idp", "clientId": "new"}]})");
    const auto second = source.for_clients();
    // The new content gets a new object. Updating the shared one in place would alter what holders
    // of the first handle see.
    EXPECT_NE(second, first);
    EXPECT_EQ((*second)->providers.at(0).client_id, "new");
    EXPECT_EQ((*first)->providers.at(0).client_id, "app");  // a reader's projection never changes
}

}  // namespace
