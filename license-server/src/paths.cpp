/*
 * Derives the installation's paths by joining fixed names to one data directory; only the TLS
 * directory is taken separately.
 */
#include "paths.hpp"

#include "license_core/config.hpp"
#include "seat/policy.hpp"
#include "seat/settings.hpp"
#include "seat/usage_journal.hpp"

namespace license_server {

Paths Paths::from_environment() {
    return under(license_core::config::default_license_data_dir(), license_core::config::tls_identity_dir());
}

Paths Paths::under(const std::filesystem::path& data, const std::filesystem::path& tls) {
    // Pure joining: the file system is not touched, so a path may name a file that does not exist.
    return Paths{
        .data = data,
        .licenses = data / "licenses",
        .license_file = data / "license.lic",
        .tls = tls,
        .usage_journal = data / seat::usage_journal::DB_FILE_NAME,
        .settings = data / seat::settings::SETTINGS_FILE,
        .oauth = data / "oauth.json",
        .policy = data / seat::policy::POLICY_FILE,
    };
}

}  // namespace license_server
