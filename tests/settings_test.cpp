// The settings file's reader and the rules joining it with the command line:
// every key's values, the message of each kind of bad input, precedence, and
// what a reload may apply live.
#include "seat/settings.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
sessions = "rediss://:pw@cache.example:6380/2"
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
    expected.sessions = "rediss://:pw@cache.example:6380/2";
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
         "request_memory_mib, usage_retention_days, sessions, sessions_prefix, sessions_password_file, sessions_ca)"},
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
        {"sessions = \"redis://\"\n", "server.toml:1: sessions: expected \"memory\" or a redis:// or rediss:// URL"},
        {"sessions = \"http://cache:6379\"\n",
         "server.toml:1: sessions: expected \"memory\" or a redis:// or rediss:// URL"},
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

}  // namespace
