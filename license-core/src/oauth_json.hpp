// JSON reading shared by the OAuth settings file and OIDC discovery: a strict
// parse that rejects repeated keys, and typed member access whose faults read
// like the reader's own messages ("providers[0]: missing field `clientId`").
// Internal to license-core.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace license_core::oauth_config::detail {

// Parses one JSON value (white space around it only). A key repeated within
// one object fails the parse. The error is the reader's description.
std::expected<nlohmann::ordered_json, std::string> parse_strict(std::string_view text);

// "a number", "an object", ... for messages.
std::string describe_type(const nlohmann::ordered_json& value);

// Member `key` of `object` as an optional string: missing and null read as
// absent, any other non-string type is an error mentioning `where`.
std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::ordered_json& object,
                                                                       std::string_view key, std::string_view where);

// "trims, then removes every trailing '/'": the issuer rule shared by
// normalisation and discovery. White space exposed by the slashes is kept.
std::string normalize_issuer(std::string_view issuer);

}  // namespace license_core::oauth_config::detail
