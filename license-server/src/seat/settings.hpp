// The seat server's settings: the optional "server.toml" in the data
// directory, the command line's options for the same settings, and the rule
// that joins them (a command-line option wins over the file, the file over
// the built-in default). The server reads the file at start and again on
// every reload; everything here is a plain function over values, safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace license_server::seat::settings {

// The settings file's name in the data directory.
inline constexpr std::string_view SETTINGS_FILE = "server.toml";

// One value per setting; empty means "not given here". The same struct holds
// what the file says, what the command line says and, joined, the values in
// force. Adding a setting is a member here and an entry in settings.cpp's key
// table.
struct ServerSettings {
    // The listening address, as parse_bind_address reads it, with a real port.
    std::optional<std::string> bind;
    // Connections one peer address may hold at once; 0: no share.
    std::optional<std::size_t> per_peer_connections;
    // The metrics listener's address, as bind.
    std::optional<std::string> metrics;
    // TLS session resumption by tickets.
    std::optional<bool> resumption;
    // MiB of request payloads held in memory at once; 0: no budget. Unset:
    // REQUEST_MEMORY.
    std::optional<std::uint32_t> request_memory_mib;
    // Days the usage journal keeps its records; 0 keeps them forever.
    std::optional<std::uint32_t> usage_retention_days;
    // Where sessions live: "memory", or a redis:// or rediss:// URL.
    std::optional<std::string> sessions;
    // Prefix of the session store's keys (a shared backend).
    std::optional<std::string> sessions_prefix;
    // A file whose first line is the shared session store's password.
    std::optional<std::string> sessions_password_file;
    // CA certificates (PEM) for a rediss:// store; none: the system's.
    std::optional<std::string> sessions_ca;

    bool operator==(const ServerSettings&) const = default;
};

// The built-in values: bind "0.0.0.0:9847", 64 connections per peer,
// resumption on, sessions "memory"; the others are not set (the server uses
// its own defaults for them).
ServerSettings defaults();

// `base` with every setting that `over` gives replaced by it.
ServerSettings overlay(ServerSettings base, const ServerSettings& over);

// Parses the text of a settings file; `name` is the file's name or path in
// messages. A syntax error, an unknown key or a bad value fails with one line
// naming the place and, for a key, the key:
// "server.toml:3: per_peer_connections: expected a whole number ≥ 0".
std::expected<ServerSettings, std::string> parse_settings(std::string_view text, std::string_view name);

// Reads and parses the file. A missing file is no error (nothing: every
// setting from elsewhere), nor one that cannot exist because a directory on
// its path is not a directory; an unreadable one fails with "<path>: <reason>".
std::expected<std::optional<ServerSettings>, std::string> load_settings(const std::filesystem::path& path);

// Empty when `value` is a listening address with a real port (as bind and
// metrics take, on the command line and in the file), else what is wrong.
std::string check_listen_address(const std::string& value);

// <data dir>/server.toml, the data directory resolved as for the licence store.
std::filesystem::path default_settings_path();

// How a setting takes a new value while the server runs.
enum class Apply {
    Live,     // connections accepted after a reload use the new value
    Restart,  // the running value stays until the server restarts
};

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
// key-table order.
std::vector<std::pair<std::string, std::string>> describe(const ServerSettings& settings);

}  // namespace license_server::seat::settings
