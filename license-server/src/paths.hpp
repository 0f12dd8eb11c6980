// Where one command finds the installation's files: the data directory and
// the files and directories under it, resolved once at the start of the
// command from the environment (license_core/config.hpp holds the rules) and
// passed down, so that nothing below the command reads the environment.
// A plain value.
#pragma once

#include <filesystem>

namespace license_server {

struct Paths {
    std::filesystem::path data;           // the data directory
    std::filesystem::path licenses;       // <data>/licenses, the licence store
    std::filesystem::path license_file;   // <data>/license.lic, the single licence file
    std::filesystem::path tls;            // the TLS identity's directory
    std::filesystem::path usage_journal;  // <data>/usage.db
    std::filesystem::path settings;       // <data>/server.toml, the seat server's settings
    std::filesystem::path oauth;          // <data>/oauth.json
    std::filesystem::path policy;         // <data>/policy.toml, the seat policy

    // The data directory by default_license_data_dir()'s rules and the
    // identity's by tls_identity_dir()'s, read from the environment now.
    static Paths from_environment();
    // The files under `data`, the identity in `tls`.
    static Paths under(const std::filesystem::path& data, const std::filesystem::path& tls);

    bool operator==(const Paths&) const = default;
};

}  // namespace license_server
