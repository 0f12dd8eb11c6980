// The settings file's reader and the rules joining it with the command line:
// every key's values, the message of each kind of bad input, precedence, what
// a reload may apply live, and the same verdict on a value whichever door it
// comes through (option, file, reload).
#include "cli.hpp"
#include "seat/reload.hpp"
#include "seat/settings.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

namespace settings = license_server::seat::settings;
using settings::ServerSettings;

TEST(SettingsFile, ReadsEveryKey) {
    const auto parsed = settings::parse_settings(R"(# the seat server
bind = "[::]:9847"
per_peer_connections = 0
metrics = "127.0.0.1:9100"
resumption = false
request_memory_mib = 64
usage_retention_days = 400
sessions = "rediss://cache.example:6380/2"
sessions_prefix = "seats:"
sessions_password_file = "/etc/license-server/redis.pass"
sessions_ca = "/etc/license-server/redis-ca.pem"
)",
                                                 "server.toml");
    ASSERT_TRUE(parsed) << parsed.error();
    ServerSettings expected;
    expected.bind = "[::]:9847";
    expected.per_peer_connections = 0;
    expected.metrics = "127.0.0.1:9100";
    expected.resumption = false;
    expected.request_memory_mib = 64;
    expected.usage_retention_days = 400;
    expected.sessions = "rediss://cache.example:6380/2";
    expected.sessions_prefix = "seats:";
    expected.sessions_password_file = "/etc/license-server/redis.pass";
    expected.sessions_ca = "/etc/license-server/redis-ca.pem";
    EXPECT_EQ(*parsed, expected);
    EXPECT_EQ(settings::parse_settings("", "server.toml"), ServerSettings{});
}

TEST(SettingsFile, BadInputNamesTheLineAndTheKey) {
    struct Case {
        const char* text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"bind = \"0.0.0.0:9847\"\nport = 1\n",
         "server.toml:2: port: unknown key (known keys: bind, per_peer_connections, metrics, resumption, "
         "request_memory_mib, usage_retention_days, sessions, sessions_prefix, sessions_password_file, sessions_ca, "
         "sessions_min_replicas)"},
        {"\n\n[server]\nbind = \"0.0.0.0:1\"\n", "server.toml:3: server: unknown key"},
        {"per_peer_connections = \"8\"\n", "server.toml:1: per_peer_connections: expected a whole number \u2265 0"},
        {"per_peer_connections = -1\n", "server.toml:1: per_peer_connections: expected a whole number \u2265 0"},
        {"per_peer_connections = 2.5\n", "server.toml:1: per_peer_connections: expected a whole number \u2265 0"},
        {"usage_retention_days = 4294967296\n",
         "server.toml:1: usage_retention_days: expected a whole number from 0 to 4294967295"},
        {"request_memory_mib = -1\n", "server.toml:1: request_memory_mib: expected a whole number \u2265 0"},
        {"resumption = \"no\"\n", "server.toml:1: resumption: expected true or false"},
        {"bind = 9847\n", "server.toml:1: bind: expected a string"},
        {"bind = \"localhost:9847\"\n",
         "server.toml:1: bind: invalid bind address \"localhost:9847\": expected an IPv4 address or an IPv6 address "
         "in brackets before the port"},
        {"bind = \"0.0.0.0:0\"\n",
         "server.toml:1: bind: invalid bind address \"0.0.0.0:0\": the port must be a number from 1 to 65535"},
        {"metrics = \"0.0.0.0\"\n",
         "server.toml:1: metrics: invalid bind address \"0.0.0.0\": expected IPV4:PORT or [IPV6]:PORT"},
        // The sessions URL is read by the parser that opens the store.
        {"sessions = \"redis://\"\n", "server.toml:1: sessions: invalid sessions URL \"redis://\": the host is missing"},
        {"sessions = \"http://cache:6379\"\n",
         "server.toml:1: sessions: invalid sessions URL \"http://cache:6379\": expected memory, "
         "redis://HOST[:PORT][/DB] or rediss://HOST[:PORT][/DB]"},
        {"sessions = \"rediss://:pw@cache.example:6380/2\"\n",
         "server.toml:1: sessions: invalid sessions URL: a user or password in the URL is not accepted"},
        {"sessions_prefix = \"\"\n", "server.toml:1: sessions_prefix: must not be empty"},
        {"# one\nbind = \"0.0.0.0:1\"\nbind = \"0.0.0.0:2\"\n", "server.toml:3: "},  // TOML: redefinition
        {"resumption = tru\n", "server.toml:1: "},                                     // TOML syntax
        {"a\n", "server.toml:1: "},
        {"resumption = \"x\x01y\"\n", "server.toml:1: "},  // a control character in a string
    };
    for (const auto& c : cases) {
        const auto parsed = settings::parse_settings(c.text, "server.toml");
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << c.text << "\n" << parsed.error();
        // One line, whatever character the parser stopped at.
        EXPECT_TRUE(std::none_of(parsed.error().begin(), parsed.error().end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }))
            << parsed.error();
    }
}

TEST(SettingsFile, AMissingFileIsNoErrorAndAnUnreadableOneIs) {
    test_support::TempDir dir;
    const auto missing = settings::load_settings(dir / "server.toml");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());
    // Nor can a file exist in a "directory" that is a plain file.
    test_support::write_file(dir / "data", "");
    const auto cannot_exist = settings::load_settings(dir / "data" / "server.toml");
    ASSERT_TRUE(cannot_exist) << cannot_exist.error();
    EXPECT_FALSE(cannot_exist->has_value());

    std::filesystem::create_directory(dir / "server.toml");
    const auto directory = settings::load_settings(dir / "server.toml");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), (dir / "server.toml").string() + ": Is a directory (os error 21)");

    std::filesystem::remove(dir / "server.toml");
    test_support::write_file(dir / "server.toml", "resumption = 1\n");
    const auto bad = settings::load_settings(dir / "server.toml");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (dir / "server.toml").string() + ":1: resumption: expected true or false");
}

TEST(SettingsFile, TheCommandLineWinsOverTheFileAndTheFileOverTheDefaults) {
    ServerSettings file;
    file.bind = "127.0.0.1:1000";
    file.per_peer_connections = 3;
    ServerSettings flags;
    flags.per_peer_connections = 5;
    flags.resumption = false;

    const auto in_force = settings::overlay(settings::overlay(settings::defaults(), file), flags);
    EXPECT_EQ(in_force.bind, "127.0.0.1:1000");
    EXPECT_EQ(in_force.per_peer_connections, 5u);
    EXPECT_EQ(in_force.resumption, false);
    EXPECT_EQ(in_force.sessions, "memory");
    EXPECT_EQ(in_force.metrics, std::nullopt);
}

TEST(SettingsFile, AReloadAppliesOnlyTheLiveSettings) {
    const auto running = settings::defaults();
    auto wanted = running;
    wanted.bind = "127.0.0.1:1000";
    wanted.per_peer_connections = 2;
    wanted.resumption = false;
    wanted.metrics = "127.0.0.1:9100";
    wanted.request_memory_mib = 32;

    std::vector<std::pair<std::string, settings::Apply>> differences;
    for (const auto& d : settings::differences(running, wanted)) differences.emplace_back(d.key, d.apply);
    const std::vector<std::pair<std::string, settings::Apply>> expected = {
        {"bind", settings::Apply::Restart},
        {"per_peer_connections", settings::Apply::Live},
        {"metrics", settings::Apply::Restart},
        {"resumption", settings::Apply::Live},
        {"request_memory_mib", settings::Apply::Restart},
    };
    EXPECT_EQ(differences, expected);

    auto applied = running;
    applied.per_peer_connections = 2;
    applied.resumption = false;
    EXPECT_EQ(settings::apply_live(running, wanted), applied);
}

TEST(SettingsFile, ADescriptionNeverShowsASessionStorePassword) {
    ServerSettings s;
    s.per_peer_connections = 4;
    for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
             {"rediss://seat:s3cret@cache:6380/0", "rediss://seat:***@cache:6380/0"},
             {"redis://:s3cret@cache", "redis://:***@cache"},
             {"redis://cache:6379", "redis://cache:6379"},
             {"memory", "memory"},
         }) {
        s.sessions = url;
        const std::vector<std::pair<std::string, std::string>> expected = {{"per_peer_connections", "4"},
                                                                           {"sessions", shown}};
        EXPECT_EQ(settings::describe(s), expected) << url;
    }
}

// Every setting's good and bad values through the three doors: the server
// command's option, server.toml at start, and server.toml on a reload. The
// verdict must be the same at each; a value the option and the file accept
// must mean the same setting.
class SettingDoors : public ::testing::Test {
protected:
    SettingDoors() {
        test_support::write_tls_identity(dir / "tls", test_support::make_tls_identity());
        test_support::write_file(settings_path(), "");
        auto loaded = license_server::seat::Configuration::load({}, settings_path(), dir / "tls");
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().render());
        if (loaded) config.emplace(std::move(*loaded));
    }

    std::filesystem::path settings_path() const { return dir / "server.toml"; }

    // The option's settings, or none when the parser refused them.
    static std::optional<ServerSettings> through_option(const std::vector<std::string>& args) {
        std::vector<const char*> argv = {"license-server", "server"};
        for (const auto& a : args) argv.push_back(a.c_str());
        testing::internal::CaptureStderr();  // the usage error
        auto parsed = license_server::cli::parse(static_cast<int>(argv.size()), argv.data());
        testing::internal::GetCapturedStderr();
        const auto* cli = std::get_if<license_server::cli::Cli>(&parsed);
        if (cli == nullptr) return std::nullopt;
        return std::get<license_server::cli::commands::Server>(cli->command).flags;
    }

    // Whether a reload of a file holding `line` succeeds.
    bool through_reload(const std::string& line) {
        test_support::write_file(settings_path(), line + "\n");
        const bool ok = config->reload().has_value();
        test_support::write_file(settings_path(), "");
        return ok;
    }

    test_support::TempDir dir;
    std::optional<license_server::seat::Configuration> config;
};

TEST_F(SettingDoors, AValueGetsTheSameVerdictThroughTheOptionTheFileAndAReload) {
    ASSERT_TRUE(config);
    struct Case {
        std::string key;
        std::string toml;                 // the value as server.toml writes it
        std::vector<std::string> option;  // the same value as options; empty: no option says it
        bool good;
    };
    const std::vector<Case> cases = {
        {"bind", R"("127.0.0.1:9847")", {"--bind", "127.0.0.1:9847"}, true},
        {"bind", R"("[::1]:1")", {"--bind", "[::1]:1"}, true},
        {"bind", R"("localhost:9847")", {"--bind", "localhost:9847"}, false},
        {"bind", R"("0.0.0.0:0")", {"--bind", "0.0.0.0:0"}, false},
        {"bind", R"("0.0.0.0")", {"--bind", "0.0.0.0"}, false},
        {"per_peer_connections", "0", {"--per-peer-connections", "0"}, true},
        {"per_peer_connections", "65", {"--per-peer-connections", "65"}, true},
        {"per_peer_connections", "-1", {"--per-peer-connections", "-1"}, false},
        {"per_peer_connections", R"("8")", {"--per-peer-connections", "eight"}, false},
        {"per_peer_connections", "2.5", {"--per-peer-connections", "2.5"}, false},
        {"metrics", R"("127.0.0.1:9100")", {"--metrics", "127.0.0.1:9100"}, true},
        {"metrics", R"("127.0.0.1:0")", {"--metrics", "127.0.0.1:0"}, false},
        {"resumption", "false", {"--no-resumption"}, true},
        {"resumption", R"("no")", {}, false},
        {"request_memory_mib", "0", {"--request-memory-mib", "0"}, true},
        {"request_memory_mib", "4294967295", {"--request-memory-mib", "4294967295"}, true},
        {"request_memory_mib", "4294967296", {"--request-memory-mib", "4294967296"}, false},
        {"request_memory_mib", "-1", {"--request-memory-mib", "-1"}, false},
        {"usage_retention_days", "0", {"--usage-retention-days", "0"}, true},
        {"usage_retention_days", "4294967296", {"--usage-retention-days", "4294967296"}, false},
        {"sessions", R"("memory")", {"--sessions", "memory"}, true},
        {"sessions", R"("redis://cache:6379/0")", {"--sessions", "redis://cache:6379/0"}, true},
        {"sessions", R"("rediss://cache.example:6380/2")", {"--sessions", "rediss://cache.example:6380/2"}, true},
        {"sessions", R"("redis://[::1]")", {"--sessions", "redis://[::1]"}, true},
        {"sessions", R"("redis-sentinel://s1:26379,s2,s3:26380/main/1")",
         {"--sessions", "redis-sentinel://s1:26379,s2,s3:26380/main/1"}, true},
        {"sessions", R"("redis-sentinel://s1:26379")", {"--sessions", "redis-sentinel://s1:26379"}, false},
        // A password in the URL: once passed by the file and a reload, then
        // refused at the next start.
        {"sessions", R"("rediss://:pw@cache.example:6380/2")", {"--sessions", "rediss://:pw@cache.example:6380/2"},
         false},
        {"sessions", R"("redis://user:pw@cache")", {"--sessions", "redis://user:pw@cache"}, false},
        {"sessions", R"("redis://")", {"--sessions", "redis://"}, false},
        {"sessions", R"("redis://cache:0")", {"--sessions", "redis://cache:0"}, false},
        {"sessions", R"("redis://cache/first")", {"--sessions", "redis://cache/first"}, false},
        {"sessions", R"("http://cache:6379")", {"--sessions", "http://cache:6379"}, false},
        {"sessions", R"("")", {"--sessions", ""}, false},
        {"sessions_prefix", R"("seats:")", {"--sessions-prefix", "seats:"}, true},
        {"sessions_prefix", R"("")", {"--sessions-prefix", ""}, false},  // likewise
        {"sessions_password_file", R"("/etc/license-server/redis.pass")",
         {"--sessions-password-file", "/etc/license-server/redis.pass"}, true},
        {"sessions_ca", R"("/etc/license-server/ca.pem")", {"--sessions-ca", "/etc/license-server/ca.pem"}, true},
        {"sessions_min_replicas", "1", {"--sessions-min-replicas", "1"}, true},
        {"sessions_min_replicas", "-1", {"--sessions-min-replicas", "-1"}, false},
        {"sessions_min_replicas", R"("one")", {"--sessions-min-replicas", "one"}, false},
    };
    std::set<std::string> good, bad;
    for (const auto& c : cases) {
        const auto line = c.key + " = " + c.toml;
        SCOPED_TRACE(line);
        (c.good ? good : bad).insert(c.key);
        const auto file = settings::parse_settings(line, "server.toml");
        EXPECT_EQ(file.has_value(), c.good) << (file ? "" : file.error());
        EXPECT_EQ(through_reload(line), c.good);
        if (c.option.empty()) continue;
        const auto option = through_option(c.option);
        EXPECT_EQ(option.has_value(), c.good);
        if (option && file) {
            EXPECT_EQ(*option, *file);
        }
    }
    // Every row has at least one good value, and each with a check a bad one.
    for (const auto& row : settings::table()) {
        EXPECT_TRUE(good.contains(std::string(row.name))) << row.name;
        if (row.name != "sessions_password_file" && row.name != "sessions_ca") {
            EXPECT_TRUE(bad.contains(std::string(row.name))) << row.name;
        }
    }
}

TEST(SettingsTable, EachRowHasItsOwnKeyAndOptionAndTheDefaultsAreThoseInForceWithoutAFile) {
    std::set<std::string_view> names, flags;
    for (const auto& row : settings::table()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(flags.insert(row.flag).second) << row.flag;
        EXPECT_EQ(row.secret, row.name == "sessions") << row.name;
    }
    const auto d = settings::defaults();
    EXPECT_EQ(d.bind, "0.0.0.0:9847");
    EXPECT_EQ(d.per_peer_connections, 64u);
    EXPECT_EQ(d.resumption, true);
    EXPECT_EQ(d.request_memory_mib, 256u);
    EXPECT_EQ(d.usage_retention_days, 400u);
    EXPECT_EQ(d.sessions, "memory");
    EXPECT_EQ(d.sessions_prefix, "license-server");
    EXPECT_EQ(d.metrics, std::nullopt);
    EXPECT_EQ(d.sessions_password_file, std::nullopt);
    EXPECT_EQ(d.sessions_ca, std::nullopt);
    EXPECT_EQ(d.sessions_min_replicas, 0u);
    // The start-up summary lists the four defaults it always has, and the
    // others only once they differ from theirs.
    const std::vector<std::pair<std::string, std::string>> listed = {
        {"bind", "0.0.0.0:9847"}, {"per_peer_connections", "64"}, {"resumption", "true"}, {"sessions", "memory"}};
    EXPECT_EQ(settings::describe(d), listed);
    auto changed = d;
    changed.sessions_prefix = "seats";
    changed.request_memory_mib = 32;
    const std::vector<std::pair<std::string, std::string>> with_changes = {
        {"bind", "0.0.0.0:9847"}, {"per_peer_connections", "64"}, {"resumption", "true"},
        {"request_memory_mib", "32"}, {"sessions", "memory"}, {"sessions_prefix", "seats"}};
    EXPECT_EQ(settings::describe(changed), with_changes);
}

}  // namespace
