// OAuth / OpenID Connect provider settings: the records, the "oauth.json" file
// in the data directory (read anew on every call), the normalisation applied
// before saving and before handing the settings to clients, and OIDC
// discovery of a provider's endpoints. All functions are reentrant and hold no
// state; OAuthConfigSource keeps the client projection of one file for a
// server, and is safe to share between threads.
#pragma once

#include "license_core/dir_watch.hpp"
#include "license_core/oauth_records.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace license_core::oauth_config {

// Reads an already parsed value strictly: required keys present and strings,
// optional keys absent or null, "scopes" an array of strings, unknown keys
// ignored. Any fault fails the whole value with a reader-style message.
std::expected<OAuthConfigFile, std::string> from_json_value(const nlohmann::ordered_json& value);
// Parses text (one object, white space around it only, duplicate keys rejected).
std::expected<OAuthConfigFile, std::string> parse_oauth_config(std::string_view text);
// Compact form, as carried in replies.
std::string to_json_compact(const OAuthConfigFile& config);
// The file's form: two-space pretty JSON followed by one line feed.
std::string to_json_file_text(const OAuthConfigFile& config);

// <data dir>/oauth.json, computed afresh.
std::filesystem::path default_oauth_config_path();
// The file as stored, not normalised; an empty configuration when the file is
// missing, unreadable or malformed.
OAuthConfigFile load_oauth_config();
// Trims, strips trailing '/' from issuers, drops incomplete and repeated ids.
OAuthConfigFile normalize_oauth_config(const std::vector<OidcProviderConfig>& providers);
// Writes the normalised configuration atomically with mode 0600, creating the
// directory when missing. The error is the system's own text.
std::expected<void, std::string> save_oauth_config(const OAuthConfigFile& config);
// The normalised file for replies; nothing when no provider survives.
std::optional<OAuthConfigFile> oauth_config_for_clients();
// As the two above, for the file at `path` rather than the default one.
OAuthConfigFile load_oauth_config(const std::filesystem::path& path);
std::optional<OAuthConfigFile> oauth_config_for_clients(const std::filesystem::path& path);

// The client projection of one file, for a server answering many requests:
// read once, and again on the first call after the file was written, replaced,
// removed or had its permissions changed (a watch on its directory is drained
// on every call; a symbolic or hard link is read on every call). Where no
// watch can be set, or with `watch` false, every call reads the file.
class OAuthConfigSource {
public:
    using Projection = std::optional<OAuthConfigFile>;

    explicit OAuthConfigSource(std::filesystem::path path, bool watch = true);
    // The source of <data dir>/oauth.json, its place taken from the environment now.
    static std::shared_ptr<OAuthConfigSource> from_defaults();

    // oauth_config_for_clients(path()) as of this call; immutable, shared by
    // the callers that asked while the file did not change.
    std::shared_ptr<const Projection> for_clients() const;
    const std::filesystem::path& path() const { return path_; }

private:
    const std::filesystem::path path_;
    const std::string name_;
    mutable std::mutex mu_;
    mutable dir_watch::DirWatch watch_;                // guarded by mu_
    mutable std::shared_ptr<const Projection> current_;  // guarded by mu_; null: read the file
    mutable bool linked_ = false;                      // guarded by mu_
};

// ---- OIDC discovery ------------------------------------------------------

struct OidcDiscoveryDocument {
    std::optional<std::string> issuer;
    std::optional<std::string> authorization_endpoint;
    std::optional<std::string> token_endpoint;
};

struct OidcDiscoveryResult {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;

    bool operator==(const OidcDiscoveryResult&) const = default;
};

// Bounds of one discovery request. Running out of either time is a failed
// request ("HTTP request failed for ..."); a body longer than max_body_bytes,
// or one cut short, is a read failure. Redirects are followed, over HTTP and
// HTTPS only, and never from HTTPS to HTTP.
struct DiscoveryLimits {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    std::size_t max_body_bytes = 1024 * 1024;
    long max_redirects = 10;
    // A PEM file of the certificate authorities to trust in place of the
    // system's trust store; empty: the system's.
    std::string ca_file;
};

// Fetches <issuer>/.well-known/openid-configuration (blocking) and returns the
// issuer and the two endpoints, or one line of error text.
std::expected<OidcDiscoveryResult, std::string> discover_oidc_from_well_known(std::string_view issuer,
                                                                              const DiscoveryLimits& limits = {});

}  // namespace license_core::oauth_config
