/*
 * Pins how the data directory, the files beneath it and the agent's TOML configuration are found,
 * and what a caller gets when that fails. The tests put their input into environment variables
 * through an EnvGuard, or into files of a temporary directory, and compare the returned paths,
 * configurations and error texts with literal values. Two loaders are exercised: load_agent_config
 * reads a file strictly, and load_client_config gives the same errors but falls back to the
 * defaults when the file is absent.
 */
#include "license_core/config.hpp"
#include "license_core/oauth_config.hpp"
#include "paths.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace {

using license_core::config::AgentConfig;
using test_support::EnvGuard;
using test_support::TempDir;
namespace fs = std::filesystem;

// Cleared before each row of the table below, so that a value from the shell that runs the tests
// cannot decide a case. A variable added to the lookup belongs here too.
const char* const kDirVars[] = {"LICENSE_SERVER_DATA_DIR", "LOCALAPPDATA", "XDG_DATA_HOME", "USERPROFILE", "HOME"};

// A row's env lists just the variables that are set. One that is left out is unset, which is a
// different input from one set to an empty string.
struct DirCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;  // relative results are under the working directory
};

// The override is used whole after trimming, LOCALAPPDATA and XDG_DATA_HOME get "license-server"
// appended, and USERPROFILE and HOME get ".local/share/license-server". Emptiness is not treated
// alike: a blank override or an empty XDG_DATA_HOME passes the choice on, while an empty
// LOCALAPPDATA or HOME is taken and gives a relative path.
TEST(DataDir, ResolvesFromTheEnvironmentInOrder) {
    const DirCase cases[] = {
        {"override trimmed", {{"LICENSE_SERVER_DATA_DIR", "  /srv/seats  "}, {"HOME", "/home/u"}}, "/srv/seats"},
        {"override kept verbatim", {{"LICENSE_SERVER_DATA_DIR", "/srv/a b"}}, "/srv/a b"},
        {"blank override ignored", {{"LICENSE_SERVER_DATA_DIR", "   "}, {"HOME", "/home/u"}},
         "/home/u/.local/share/license-server"},
        {"unicode blank override ignored", {{"LICENSE_SERVER_DATA_DIR", "\u00a0\u3000"}, {"HOME", "/home/u"}},
         "/home/u/.local/share/license-server"},
        {"home only", {{"HOME", "/home/u"}}, "/home/u/.local/share/license-server"},
        {"xdg over home", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x"}}, "/x/license-server"},
        {"localappdata over xdg", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x"}, {"LOCALAPPDATA", "/l"}},
         "/l/license-server"},
        {"empty xdg skipped", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}}, "/home/u/.local/share/license-server"},
        {"userprofile over home", {{"HOME", "/home/u"}, {"USERPROFILE", "/p"}}, "/p/.local/share/license-server"},
        {"empty home used as is", {{"HOME", ""}}, ".local/share/license-server"},
        {"empty localappdata used as is", {{"LOCALAPPDATA", ""}, {"HOME", "/home/u"}}, "license-server"},
        {"nothing set", {}, "./.local/share/license-server"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        // Clearing has to come before the row's own variables are laid over it; the other way
        // round would wipe them.
        for (const char* v : kDirVars) env.set(v, std::nullopt);
        for (const auto& [k, v] : c.env) env.set(k, v);
        // Paths compare element by element, so "./.local/share" for no variables and
        // ".local/share" for an empty HOME count as different results.
        EXPECT_EQ(license_core::config::default_license_data_dir(), fs::path(c.expected)) << c.name;
    }
}

// A value cached at the first call would still give "/one" after the change, and the agent
// defaults must follow the change as well.
TEST(DataDir, IsComputedAfreshOnEveryCall) {
    EnvGuard env({{"LICENSE_SERVER_DATA_DIR", "/one"}});
    EXPECT_EQ(license_core::config::default_license_data_dir(), fs::path("/one"));
    env.set("LICENSE_SERVER_DATA_DIR", "/two");
    EXPECT_EQ(license_core::config::default_license_data_dir(), fs::path("/two"));
    EXPECT_EQ(AgentConfig::defaults(), (AgentConfig{"/two/licenses", "/two/license.lic"}));
}

// A command's Paths name the files the free functions name, from one reading
// of the environment that later changes do not move.
TEST(DataDir, PathsAreTheFreeFunctionsFilesResolvedOnce) {
    for (const std::optional<std::string>& tls_dir : {std::optional<std::string>(), std::optional<std::string>("/tls")}) {
        // In the first pass tls_dir is nullopt, which unsets the variable, and the identity
        // directory must then fall back to /data/tls.
        EnvGuard env({{"LICENSE_SERVER_DATA_DIR", "/data"}, {"LICENSE_SERVER_TLS_DIR", tls_dir}});
        const auto paths = license_server::Paths::from_environment();
        // The comparisons with the free functions have to run before the data directory changes
        // below, because those functions read the environment at each call.
        EXPECT_EQ(paths.data, license_core::config::default_license_data_dir());
        EXPECT_EQ(paths.tls, license_core::config::tls_identity_dir());
        EXPECT_EQ(paths.tls, tls_dir ? fs::path("/tls") : fs::path("/data/tls"));
        const auto agent = AgentConfig::defaults();
        EXPECT_EQ(paths.licenses, agent.licenses_dir);
        EXPECT_EQ(paths.license_file, agent.license_path);
        EXPECT_EQ(paths.oauth, license_core::oauth_config::default_oauth_config_path());
        EXPECT_EQ(paths.usage_journal, fs::path("/data/usage.db"));
        EXPECT_EQ(paths.settings, fs::path("/data/server.toml"));

        env.set("LICENSE_SERVER_DATA_DIR", "/elsewhere");
        // Paths that looked at the environment again would now lie under /elsewhere; equality with
        // a set built from /data shows that the values were fixed at construction.
        EXPECT_EQ(paths, license_server::Paths::under("/data", tls_dir ? fs::path("/tls") : fs::path("/data/tls")));
    }
}

// The port stands once inside the address text and once as a number, so changing just one of them
// fails here.
TEST(ServerConfig, BindsAllIpv4InterfacesOnTheDefaultPort) {
    EXPECT_EQ(license_core::config::embedded_server_config().bind_addr, "0.0.0.0:9847");
    EXPECT_EQ(license_core::config::DEFAULT_PORT, 9847);
}

// error_contains is read just for rows whose expected is nullopt; rows that load leave it empty.
struct TomlCase {
    const char* name;
    std::string content;
    std::optional<AgentConfig> expected;  // nullopt: must fail
    std::string error_contains;
};

TEST(AgentConfigFile, LoadsStrictly) {
    const TomlCase cases[] = {
        {"only licenses_dir", "licenses_dir = \"/data/lic\"\n", AgentConfig{"/data/lic", ""}, ""},
        {"both keys", "licenses_dir = \"/a\"\nlicense_path = \"/b.lic\"\n", AgentConfig{"/a", "/b.lic"}, ""},
        {"extra key ignored", "licenses_dir = \"/a\"\nfoo = 3\n", AgentConfig{"/a", ""}, ""},
        {"missing licenses_dir", "license_path = \"/b\"\n", std::nullopt, "licenses_dir"},
        {"empty file", "", std::nullopt, "licenses_dir"},
        {"wrong type", "licenses_dir = 5\n", std::nullopt, "licenses_dir"},
        {"syntax error names line and column", "licenses_dir = \"/a\"\nlicense_path = \n", std::nullopt, "line 2"},
        {"key given twice", "licenses_dir = \"/a\"\nlicenses_dir = \"/b\"\n", std::nullopt, "line 2"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "license.toml";
        // Each row reuses the same file name, so the write must replace what the row before left;
        // the "empty file" row depends on that.
        test_support::write_file(path, c.content);
        auto loaded = license_core::config::load_agent_config(path);
        if (c.expected) {
            // Fatal, because the next line dereferences the result.
            ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error();
            EXPECT_EQ(*loaded, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(loaded.has_value()) << c.name;
            EXPECT_NE(loaded.error().find(c.error_contains), std::string::npos) << c.name << ": " << loaded.error();
            // Same text through the check command's entry point.
            EXPECT_EQ(license_core::config::load_client_config(path).error(), loaded.error()) << c.name;
        }
    }
}

TEST(AgentConfigFile, UnreadableFilesFailWithTheSystemText) {
    TempDir dir;
    // A directory exists, so it is a read error and not a missing file.
    auto as_dir = license_core::config::load_agent_config(dir.path());
    ASSERT_FALSE(as_dir.has_value());
    EXPECT_EQ(as_dir.error(), "Is a directory (os error 21)");

    const auto latin1 = dir / "latin1.toml";
    // The bytes e9 and e0 are Latin-1 letters. In UTF-8 e9 opens a three-byte sequence, and the
    // "j" after it cannot continue one.
    test_support::write_file(latin1, "licenses_dir = \"/d\xe9j\xe0\"\n");
    // Read through the forgiving loader on purpose: its fallback covers an absent file, not one
    // that exists and cannot be decoded.
    auto bad = license_core::config::load_client_config(latin1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
}

TEST(AgentConfigFile, MissingFileGivesTheDefaultsSilently) {
    TempDir dir;
    // Points the defaults at the temporary directory, which makes the expected paths known on any
    // machine.
    EnvGuard env({{"LICENSE_SERVER_DATA_DIR", dir.path().string()}});
    auto loaded = license_core::config::load_client_config(dir / "absent.toml");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->licenses_dir, dir / "licenses");
    EXPECT_EQ(loaded->license_path, dir / "license.lic");
}

}  // namespace
