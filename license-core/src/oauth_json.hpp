// Reading the OAuth settings with the core's JSON reader, shared by the
// "oauth.json" reader and the message decoder (replies carry the settings as
// "oauth_config"), and the issuer rule shared with OIDC discovery. Internal to
// license-core.
#pragma once

#include "license_core/json_read.hpp"
#include "license_core/oauth_config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace license_core::oauth_config {

// The members an `OAuthConfigFile` object reads, providers included.
const json_read::Shape& config_shape();

// Reads a kept `OAuthConfigFile` (found by argument-dependent lookup from
// json_read::Fields): required keys present and strings, optional keys absent
// or null, "providers" absent or null for none. Faults name their path from the
// document's root ("oauth_config.providers[0].clientId").
json_read::Fault read_value(json_read::Value& v, std::string_view path, OAuthConfigFile& out);
json_read::Fault read_value(json_read::Value& v, std::string_view path, OidcProviderConfig& out);

namespace detail {

// Trims, then removes every trailing '/', and trims again whatever white
// space that exposes, until the text neither ends in '/' nor in white space:
// the issuer rule shared by normalisation and discovery. Idempotent.
std::string normalize_issuer(std::string_view issuer);

// Discovery after a 200 reply: the body read as a discovery document, the
// issuer it names (normalised; `normalized_issuer` when it names none or a
// blank one) and its two endpoints, which must not be blank. `url` names the
// document in error texts.
std::expected<OidcDiscoveryResult, std::string> discovery_result(std::string_view normalized_issuer,
                                                                 std::string_view url, std::string_view body);

}  // namespace detail

}  // namespace license_core::oauth_config
