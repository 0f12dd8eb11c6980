// Where the system keeps its files, and its two configuration records.
// default_license_data_dir() is the one function every file path derives from;
// it reads the environment afresh on each call, so nothing here is cached.
// All functions are reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace license_core::config {

inline constexpr std::uint16_t DEFAULT_PORT = 9847;

// The per-user data directory: LICENSE_SERVER_DATA_DIR (trimmed, when not blank),
// else LOCALAPPDATA/license-server, else XDG_DATA_HOME/license-server (when not
// empty), else USERPROFILE or HOME joined with .local/share/license-server, else
// ./.local/share/license-server. Never fails; the directory is not created.
std::filesystem::path default_license_data_dir();

// Client-side configuration, optionally read from "license.toml".
struct AgentConfig {
    std::filesystem::path licenses_dir;
    std::filesystem::path license_path;

    // Paths under default_license_data_dir(): "licenses" and "license.lic".
    static AgentConfig defaults();

    bool operator==(const AgentConfig&) const = default;
};

// Reads a TOML file: "licenses_dir" required, "license_path" optional (empty
// path when absent), other keys ignored. Errors are the OS's or the TOML
// reader's own text, with nothing added.
std::expected<AgentConfig, std::string> load_agent_config(const std::filesystem::path& path);

// The check command's entry: a path whose status cannot be read gives the
// defaults silently; otherwise load_agent_config's result.
std::expected<AgentConfig, std::string> load_client_config(const std::filesystem::path& path);

// The seat server's built-in settings; never read from a file.
struct ServerConfig {
    std::string bind_addr;
};

ServerConfig embedded_server_config();

// The directory of the installation's TLS identity: LICENSE_SERVER_TLS_DIR when
// set and not blank, else <data dir>/tls.
std::filesystem::path tls_identity_dir();

}  // namespace license_core::config
