// The OAuth / SSO form: the one identity provider being edited, as the
// operator typed it. Loading takes the first provider of "oauth.json";
// to_config() builds the single provider that a save writes.
#pragma once

#include "license_core/oauth_config.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace license_server::gui {

inline constexpr std::string_view DEFAULT_PROVIDER_ID = "zantu-license-server";
inline constexpr std::string_view DEFAULT_SCOPES = "openid profile offline_access";
inline constexpr std::string_view DEFAULT_DISPLAY_NAME = "Enterprise SSO";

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

}  // namespace license_server::gui
