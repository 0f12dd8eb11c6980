// The OAuth / SSO settings as an operator edits them, shared by the GUI's
// OAuth tab and the `oauth` command: the form (the one identity provider being
// edited, as typed), how it is built into the provider a save writes, the save
// with its status texts, and applying an OIDC discovery to the form. Loading
// takes the first provider of "oauth.json"; saving writes the form as the
// file's only provider, normalised, atomically and with mode 0600
// (license_core/oauth_config.hpp).
//
// Pure functions over values, besides the file reads and writes named; no
// state and no threads of its own. The GUI runs discoveries on a worker
// thread; the command line runs them in place.
#pragma once

#include "license_core/oauth_config.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace license_server::oauth_form {

inline constexpr std::string_view DEFAULT_PROVIDER_ID = "zantu-license-server";
inline constexpr std::string_view DEFAULT_SCOPES = "openid profile offline_access";
inline constexpr std::string_view DEFAULT_DISPLAY_NAME = "Enterprise SSO";

// Status texts of the flows below.
inline constexpr std::string_view CLEARED_STATUS = "OAuth config cleared (no providers saved)";
inline constexpr std::string_view RELOADED_STATUS = "Reloaded OAuth config from disk";
inline constexpr std::string_view DISCOVERY_PENDING_STATUS = "Loading OIDC configuration from well-known...";
inline constexpr std::string_view DISCOVERED_STATUS =
    "Loaded authorization and token endpoints from .well-known/openid-configuration";

// Ten texts named after the OidcProviderConfig fields they feed; never trimmed
// while the operator edits them.
struct OauthGuiState {
    std::string id;
    std::string issuer;
    std::string client_id;
    std::string client_secret;
    std::string scopes;
    std::string name;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string audience;
    std::string resource;

    // The form for a file without providers.
    static OauthGuiState defaults();
    // The first provider of the configuration exactly as stored, or defaults().
    static OauthGuiState from_config(const license_core::oauth_config::OAuthConfigFile& config);
    // from_config() of "oauth.json" as it is now; an unreadable file loads as defaults().
    static OauthGuiState from_file();

    // No provider when id, issuer or client id is blank; otherwise exactly one,
    // with trimmed values, blank optional values absent and the scopes split.
    // The issuer keeps a trailing slash; saving normalises it away.
    license_core::oauth_config::OAuthConfigFile to_config() const;

    bool operator==(const OauthGuiState&) const = default;
};

// Cuts the text at every white-space character and every comma and drops the
// empty pieces, keeping their order: "a,b  c," gives a, b, c.
std::vector<std::string> split_scopes(std::string_view text);

// ---- saving ------------------------------------------------------------------

// "Save OAuth config": saves to_config() of the form and returns the status
// line, "Saved OAuth config (1 provider(s)); clients receive it on checkout"
// or CLEARED_STATUS when no provider survives normalisation; the error is
// "Failed to save OAuth config: <error>". The form itself is not changed.
std::expected<std::string, std::string> save_form(const OauthGuiState& form);
// Saves a configuration without providers; CLEARED_STATUS, or the error as
// save_form gives it.
std::expected<std::string, std::string> save_cleared();

// "oauth.json" as stored, where a broken file is an error rather than an
// empty configuration: a missing file (or a missing data directory) holds no
// providers; one that cannot be read or parsed fails with
// "invalid OAuth config file <path>: <reason>".
std::expected<license_core::oauth_config::OAuthConfigFile, std::string> load_checked();

// ---- discovery -------------------------------------------------------------------

// The endpoints a discovery found, or its error text.
using DiscoveryOutcome = std::expected<license_core::oauth_config::OidcDiscoveryResult, std::string>;
// A discovery of the issuer as typed.
using DiscoverFn = std::function<DiscoveryOutcome(const std::string& issuer)>;
// discover_oidc_from_well_known with its default time limits (10 s to connect,
// 30 s in all), so a provider that never answers still ends the discovery.
DiscoveryOutcome discover_with_default_limits(const std::string& issuer);

// Applies a discovery's outcome to the form. Success replaces the issuer and
// both endpoints (nothing else) and gives DISCOVERED_STATUS; a failure leaves
// the form as it is and gives "OIDC discovery failed: <error>" as the error.
std::expected<std::string, std::string> apply_discovery(OauthGuiState& form, const DiscoveryOutcome& outcome);

}  // namespace license_server::oauth_form
