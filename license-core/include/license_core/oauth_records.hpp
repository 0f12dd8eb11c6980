// The OAuth / OpenID Connect provider records and their JSON form: what
// "oauth.json" holds and what seat replies carry as "oauth_config". Only the
// values; reading the file, normalising and discovery are in oauth_config.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace license_core::oauth_config {

struct OidcProviderConfig {
    std::string id;
    std::string issuer;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::optional<std::vector<std::string>> scopes;
    std::optional<std::string> authorization_endpoint;
    std::optional<std::string> token_endpoint;
    std::optional<std::string> audience;
    std::optional<std::string> resource;
    std::optional<std::string> name;

    bool operator==(const OidcProviderConfig&) const = default;
};

struct OAuthConfigFile {
    std::vector<OidcProviderConfig> providers;

    bool operator==(const OAuthConfigFile&) const = default;
};

// The JSON form shared by the file and the wire: camel-case keys in fixed
// order, absent optional fields left out.
nlohmann::ordered_json to_json_value(const OAuthConfigFile& config);

}  // namespace license_core::oauth_config
