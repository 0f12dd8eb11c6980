// The client library's settings: the servers, the TLS files, the heartbeat
// period and the per-server limits, with their defaults, and client.toml,
// which sets them from a file. Pure functions over values; reentrant.
#pragma once

#include "client.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace license_client {

// The settings file's name in the data directory.
inline constexpr std::string_view SETTINGS_FILE = "client.toml";

inline constexpr std::chrono::seconds MIN_HEARTBEAT{5};
inline constexpr std::chrono::seconds MAX_HEARTBEAT{80};
inline constexpr std::chrono::seconds DEFAULT_HEARTBEAT{30};
// A limit in the file or the options: 1 ms (1 s in the file) to 300 s.
inline constexpr std::chrono::milliseconds MAX_LIMIT{300'000};
// A session counts on its server until this long after its last heartbeat
// (the server reclaims it after 90 s; the margin covers the reply's way back).
inline constexpr std::chrono::milliseconds SESSION_STALE_AFTER{91'000};

struct Settings {
    std::vector<std::string> servers;  // "host:port"; empty: DEFAULT_SERVER
    std::filesystem::path ca;
    std::filesystem::path cert;
    std::filesystem::path key;
    std::chrono::milliseconds heartbeat = DEFAULT_HEARTBEAT;
    license_server::client::Limits limits;
    // Only tests change this (after the session counts no more, a seat whose
    // servers cannot be reached is checked out anew).
    std::chrono::milliseconds stale_after = SESSION_STALE_AFTER;
};

// The identity files `check` reads, heartbeats every 30 s, `check`'s limits.
Settings default_settings();

// The servers to use: the list, or the default server when it is empty.
std::vector<std::string> effective_servers(const Settings& settings);

// Checks "host:port" (or "host") as `check --server` does.
std::expected<void, std::string> check_server(std::string_view addr);

// Applies the keys of a client.toml text to `into`. `name` is the file's name
// in messages ("<name>:<line>: <key>: <why>"), `base` the directory relative
// paths are taken from.
std::expected<void, std::string> apply_settings_text(std::string_view text, std::string_view name,
                                                     const std::filesystem::path& base, Settings& into);

// Reads the file and applies it; "<path>: <why>" when it cannot be read.
std::expected<void, std::string> apply_settings_file(const std::filesystem::path& path, Settings& into);

// <data dir>/client.toml.
std::filesystem::path default_settings_path();

}  // namespace license_client
