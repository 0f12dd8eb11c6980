// The seat server's settings: one row per setting (seat/settings.cpp's table)
// with its name in "server.toml", its command-line option, help text,
// default, check, how a reload applies it and whether it bears a secret. The
// file, the command line and a reload all read values through the rows and
// join them with resolve(): a command-line option wins over the file, the file
// over the built-in default. Adding a setting is a member of ServerSettings
// and a row. Plain functions over values, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace license_server::seat::settings {

// The settings file's name in the data directory.
inline constexpr std::string_view SETTINGS_FILE = "server.toml";

// One value per setting; empty means "not given here". The same struct holds
// the defaults, what the file says, what the command line says and, resolved,
// the values in force, where only the settings without a default may be empty.
struct ServerSettings {
    // The listening address, as parse_bind_address reads it, with a real port.
    std::optional<std::string> bind;
    // Connections one peer address may hold at once; 0: no share.
    std::optional<std::size_t> per_peer_connections;
    // The metrics listener's address, as bind.
    std::optional<std::string> metrics;
    // TLS session resumption by tickets.
    std::optional<bool> resumption;
    // MiB of request payloads held in memory at once; 0: no budget.
    std::optional<std::uint32_t> request_memory_mib;
    // Days the usage journal keeps its records; 0 keeps them forever.
    std::optional<std::uint32_t> usage_retention_days;
    // Where sessions live: "memory", a redis:// or rediss:// URL, or a
    // redis-sentinel:// URL.
    std::optional<std::string> sessions;
    // Prefix of the session store's keys (a shared backend).
    std::optional<std::string> sessions_prefix;
    // A file whose first line is the shared session store's password.
    std::optional<std::string> sessions_password_file;
    // CA certificates (PEM) for a rediss:// store; none: the system's.
    std::optional<std::string> sessions_ca;
    // Redis replicas that must confirm each write (WAIT) before it is
    // answered; 0: none.
    std::optional<std::uint32_t> sessions_min_replicas;

    bool operator==(const ServerSettings&) const = default;
};

// Every row's built-in value; metrics, sessions_password_file and sessions_ca
// have none.
ServerSettings defaults();

// `base` with every setting that `over` gives replaced by it.
ServerSettings overlay(ServerSettings base, const ServerSettings& over);

// The settings in force: `flags` over `file` over `defaults`. The command
// line, the start and every reload go through this one rule.
ServerSettings resolve(const ServerSettings& defaults, const ServerSettings& file, const ServerSettings& flags);

// Parses the text of a settings file; `name` is the file's name or path in
// messages. A syntax error, an unknown key or a bad value fails with one line
// naming the place and, for a key, the key:
// "server.toml:3: per_peer_connections: expected a whole number ≥ 0".
std::expected<ServerSettings, std::string> parse_settings(std::string_view text, std::string_view name);

// Reads and parses the file. A missing file is no error (nothing: every
// setting from elsewhere), nor one that cannot exist because a directory on
// its path is not a directory; an unreadable one fails with "<path>: <reason>".
std::expected<std::optional<ServerSettings>, std::string> load_settings(const std::filesystem::path& path);

// A check's verdict on a value: success, or what is wrong with it.
using Verdict = std::expected<void, std::string>;

// Success when `value` is a listening address with a real port (as bind and
// metrics take, on the command line and in the file), else what is wrong.
Verdict check_listen_address(const std::string& value);

// How a setting takes a new value while the server runs.
enum class Apply {
    Live,     // connections accepted after a reload use the new value
    Restart,  // the running value stays until the server restarts
};

// What one row says about its setting, for listings and tests.
struct Setting {
    std::string_view name;  // the key in server.toml
    std::string_view flag;  // the server command's option
    Apply apply;
    bool secret;  // its value is masked wherever it is shown
};

// Every row, in the order they are listed, logged and offered as options.
std::vector<Setting> table();

// Adds every row's option to the server command: its flag, value name, help
// and shown default, checked as the file's value is. A given option sets its
// setting in `into` when parsed; `into` must outlive the parse.
void add_options(CLI::App& server, ServerSettings& into);

struct Difference {
    std::string_view key;
    Apply apply;
};

// The settings whose values differ, in key-table order.
std::vector<Difference> differences(const ServerSettings& before, const ServerSettings& after);

// `running` with only the settings that apply live taken from `wanted`: what a
// reload puts in force.
ServerSettings apply_live(ServerSettings running, const ServerSettings& wanted);

// The settings that are set, as "key=value" log fields' names and values, in
// key-table order. A secret-bearing value is masked; a setting whose default
// the start-up summary has never listed shows only when it differs from it.
std::vector<std::pair<std::string, std::string>> describe(const ServerSettings& settings);

}  // namespace license_server::seat::settings
