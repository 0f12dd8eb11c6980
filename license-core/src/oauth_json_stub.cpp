// TEMPORARY: a minimal JSON mapping of the OAuth records so the protocol
// module builds and is tested before the oauth_config module lands. Delete this
// file when oauth_config.cpp is merged; it defines the same two functions.
#include "license_core/oauth_config.hpp"

#include <fmt/format.h>

namespace license_core::oauth_config {

using nlohmann::ordered_json;

namespace {

// Leaves the key out when there is no value instead of writing null. get_optional reads an absent
// key as no value, so an unset member survives a write and a read.
void put_optional(ordered_json& j, const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
}

// Writes `out` only on success, and the error names the key. An empty string passes, while null
// fails the string test, unlike in get_optional.
std::expected<void, std::string> get_required(const ordered_json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(fmt::format("missing field \"{}\"", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for \"{}\": expected a string", key));
    out = it->get<std::string>();
    return {};
}

std::expected<void, std::string> get_optional(const ordered_json& obj, const char* key,
                                              std::optional<std::string>& out) {
    auto it = obj.find(key);
    // Success with `out` left as it was, so the caller must pass an optional that is still empty.
    // A value of the wrong type is an error, not an absent value.
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for \"{}\": expected a string", key));
    out = it->get<std::string>();
    return {};
}

}  // namespace

// ordered_json keeps insertion order, so these assignments fix the order of the keys in the
// output.
ordered_json to_json_value(const OAuthConfigFile& config) {
    ordered_json providers = ordered_json::array();
    for (const auto& p : config.providers) {
        ordered_json j = ordered_json::object();
        j["id"] = p.id;
        j["issuer"] = p.issuer;
        j["clientId"] = p.client_id;
        put_optional(j, "clientSecret", p.client_secret);
        // A list that is set but empty is written as [], which from_json_value reads back as a
        // set, empty list. Only an unset one loses its key.
        if (p.scopes) j["scopes"] = *p.scopes;
        put_optional(j, "authorizationEndpoint", p.authorization_endpoint);
        put_optional(j, "tokenEndpoint", p.token_endpoint);
        put_optional(j, "audience", p.audience);
        put_optional(j, "resource", p.resource);
        put_optional(j, "name", p.name);
        providers.push_back(std::move(j));
    }
    ordered_json out = ordered_json::object();
    out["providers"] = std::move(providers);
    return out;
}

// Stops at the first fault and returns only its message, so a caller gets a whole configuration or
// none. Keys not looked up here are ignored.
std::expected<OAuthConfigFile, std::string> from_json_value(const ordered_json& value) {
    if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
    OAuthConfigFile config;
    auto list = value.find("providers");
    // An object without "providers" is valid and gives an empty list.
    if (list == value.end()) return config;
    if (!list->is_array()) return std::unexpected(std::string("invalid type for \"providers\": expected an array"));
    for (const auto& item : *list) {
        if (!item.is_object()) return std::unexpected(std::string("expected a provider object"));
        OidcProviderConfig p;
        std::expected<void, std::string> r;
        // Each step assigns `r` and tests it in one go. The error is wrapped again because `r`
        // carries no value, while this function returns a configuration.
        if (!(r = get_required(item, "id", p.id))) return std::unexpected(r.error());
        if (!(r = get_required(item, "issuer", p.issuer))) return std::unexpected(r.error());
        if (!(r = get_required(item, "clientId", p.client_id))) return std::unexpected(r.error());
        if (!(r = get_optional(item, "clientSecret", p.client_secret))) return std::unexpected(r.error());
        // The items are gathered in a local list, and `p.scopes` is set only once each of them has
        // proved to be a string. ["a", 1] therefore fails as a whole, and [] gives a set, empty
        // list.
        if (auto s = item.find("scopes"); s != item.end() && !s->is_null()) {
            if (!s->is_array()) return std::unexpected(std::string("invalid type for \"scopes\": expected an array"));
            std::vector<std::string> scopes;
            for (const auto& scope : *s) {
                if (!scope.is_string()) {
                    return std::unexpected(std::string("invalid type in \"scopes\": expected a string"));
                }
                scopes.push_back(scope.get<std::string>());
            }
            p.scopes = std::move(scopes);
        }
        if (!(r = get_optional(item, "authorizationEndpoint", p.authorization_endpoint))) {
            return std::unexpected(r.error());
        }
        if (!(r = get_optional(item, "tokenEndpoint", p.token_endpoint))) return std::unexpected(r.error());
        if (!(r = get_optional(item, "audience", p.audience))) return std::unexpected(r.error());
        if (!(r = get_optional(item, "resource", p.resource))) return std::unexpected(r.error());
        if (!(r = get_optional(item, "name", p.name))) return std::unexpected(r.error());
        config.providers.push_back(std::move(p));
    }
    return config;
}

}  // namespace license_core::oauth_config
