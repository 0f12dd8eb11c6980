#include "license_core/oauth_config.hpp"

#include "oauth_json.hpp"

#include "license_core/config.hpp"
#include "license_core/fsutil.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>
#include <vector>

namespace license_core::oauth_config {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The file may hold client secrets: owner only, from the moment it exists.
constexpr mode_t OAUTH_FILE_MODE = 0600;

struct DuplicateKey {
    std::string key;
};

std::string at(std::string_view where, std::string_view what) {
    if (where.empty()) return std::string(what);
    return fmt::format("{}: {}", where, what);
}

std::expected<std::string, std::string> required_string(const ordered_json& object, std::string_view key,
                                                        std::string_view where) {
    auto value = detail::optional_string(object, key, where);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(at(where, fmt::format("missing field `{}`", key)));
    return std::move(**value);
}

std::expected<std::optional<std::vector<std::string>>, std::string> optional_string_list(const ordered_json& object,
                                                                                         std::string_view key,
                                                                                         std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) {
        return std::unexpected(
            at(where, fmt::format("invalid type for `{}`: {}, expected a sequence", key, detail::describe_type(*it))));
    }
    std::vector<std::string> out;
    out.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        const auto& item = (*it)[i];
        if (!item.is_string()) {
            return std::unexpected(at(where, fmt::format("invalid type for `{}[{}]`: {}, expected a string", key, i,
                                                         detail::describe_type(item))));
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::expected<OidcProviderConfig, std::string> provider_from_json(const ordered_json& value, std::string_view where) {
    if (!value.is_object()) {
        return std::unexpected(at(where, fmt::format("invalid type: {}, expected a provider object",
                                                     detail::describe_type(value))));
    }
    OidcProviderConfig p;
    auto take = [&](std::string& out, std::string_view key) -> std::expected<void, std::string> {
        auto v = required_string(value, key, where);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    };
    auto take_opt = [&](std::optional<std::string>& out, std::string_view key) -> std::expected<void, std::string> {
        auto v = detail::optional_string(value, key, where);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    };
    if (auto r = take(p.id, "id"); !r) return std::unexpected(r.error());
    if (auto r = take(p.issuer, "issuer"); !r) return std::unexpected(r.error());
    if (auto r = take(p.client_id, "clientId"); !r) return std::unexpected(r.error());
    if (auto r = take_opt(p.client_secret, "clientSecret"); !r) return std::unexpected(r.error());
    auto scopes = optional_string_list(value, "scopes", where);
    if (!scopes) return std::unexpected(scopes.error());
    p.scopes = std::move(*scopes);
    if (auto r = take_opt(p.authorization_endpoint, "authorizationEndpoint"); !r) return std::unexpected(r.error());
    if (auto r = take_opt(p.token_endpoint, "tokenEndpoint"); !r) return std::unexpected(r.error());
    if (auto r = take_opt(p.audience, "audience"); !r) return std::unexpected(r.error());
    if (auto r = take_opt(p.resource, "resource"); !r) return std::unexpected(r.error());
    if (auto r = take_opt(p.name, "name"); !r) return std::unexpected(r.error());
    return p;
}

ordered_json provider_to_json(const OidcProviderConfig& p) {
    ordered_json out = ordered_json::object();
    out["id"] = p.id;
    out["issuer"] = p.issuer;
    out["clientId"] = p.client_id;
    if (p.client_secret) out["clientSecret"] = *p.client_secret;
    if (p.scopes) out["scopes"] = *p.scopes;
    if (p.authorization_endpoint) out["authorizationEndpoint"] = *p.authorization_endpoint;
    if (p.token_endpoint) out["tokenEndpoint"] = *p.token_endpoint;
    if (p.audience) out["audience"] = *p.audience;
    if (p.resource) out["resource"] = *p.resource;
    if (p.name) out["name"] = *p.name;
    return out;
}

// Records read from elsewhere may carry bytes that are not UTF-8; `strict`
// makes encoding fail on them, otherwise they become U+FFFD.
std::expected<std::string, std::string> encode(const OAuthConfigFile& config, int indent,
                                               ordered_json::error_handler_t handler) {
    try {
        return to_json_value(config).dump(indent, ' ', /*ensure_ascii=*/false, handler);
    } catch (const ordered_json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Trimmed, and absent when nothing is left.
std::optional<std::string> trimmed_optional(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto t = text::trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

// ---- detail ------------------------------------------------------------

namespace detail {

std::expected<ordered_json, std::string> parse_strict(std::string_view text) {
    // One set of seen keys per object currently open.
    std::vector<std::unordered_set<std::string>> open_objects;
    const ordered_json::parser_callback_t reject_duplicates = [&](int, ordered_json::parse_event_t event,
                                                                  ordered_json& parsed) {
        switch (event) {
            case ordered_json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case ordered_json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            case ordered_json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second) {
                    throw DuplicateKey{parsed.get<std::string>()};
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return ordered_json::parse(text, reject_duplicates);
    } catch (const DuplicateKey& d) {
        return std::unexpected(fmt::format("duplicate key `{}`", d.key));
    } catch (const ordered_json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string describe_type(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::object: return "an object";
        case ordered_json::value_t::array: return "an array";
        case ordered_json::value_t::string: return "a string";
        case ordered_json::value_t::boolean: return "a boolean";
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned:
        case ordered_json::value_t::number_float: return "a number";
        default: return "an unexpected value";
    }
}

std::expected<std::optional<std::string>, std::string> optional_string(const ordered_json& object,
                                                                       std::string_view key, std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        return std::unexpected(
            at(where, fmt::format("invalid type for `{}`: {}, expected a string", key, describe_type(*it))));
    }
    return it->get<std::string>();
}

std::string normalize_issuer(std::string_view issuer) {
    auto s = text::trim(issuer);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace detail

// ---- JSON form ---------------------------------------------------------

ordered_json to_json_value(const OAuthConfigFile& config) {
    ordered_json providers = ordered_json::array();
    for (const auto& p : config.providers) providers.push_back(provider_to_json(p));
    ordered_json out = ordered_json::object();
    out["providers"] = std::move(providers);
    return out;
}

std::expected<OAuthConfigFile, std::string> from_json_value(const ordered_json& value) {
    if (!value.is_object()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected an OAuth configuration object", detail::describe_type(value)));
    }
    OAuthConfigFile config;
    const auto it = value.find("providers");
    if (it == value.end() || it->is_null()) return config;
    if (!it->is_array()) {
        return std::unexpected(
            fmt::format("invalid type for `providers`: {}, expected a sequence", detail::describe_type(*it)));
    }
    config.providers.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        auto p = provider_from_json((*it)[i], fmt::format("providers[{}]", i));
        if (!p) return std::unexpected(p.error());
        config.providers.push_back(std::move(*p));
    }
    return config;
}

std::expected<OAuthConfigFile, std::string> parse_oauth_config(std::string_view text) {
    auto value = detail::parse_strict(text);
    if (!value) return std::unexpected(value.error());
    return from_json_value(*value);
}

std::string to_json_compact(const OAuthConfigFile& config) {
    return *encode(config, -1, ordered_json::error_handler_t::replace);
}

std::string to_json_file_text(const OAuthConfigFile& config) {
    return *encode(config, 2, ordered_json::error_handler_t::replace) + "\n";
}

// ---- the file ----------------------------------------------------------

fs::path default_oauth_config_path() { return config::default_license_data_dir() / "oauth.json"; }

OAuthConfigFile load_oauth_config() {
    auto content = fsutil::read_file_utf8(default_oauth_config_path());
    if (!content) return {};
    auto parsed = parse_oauth_config(*content);
    if (!parsed) return {};
    return std::move(*parsed);
}

OAuthConfigFile normalize_oauth_config(const std::vector<OidcProviderConfig>& providers) {
    OAuthConfigFile out;
    std::unordered_set<std::string> seen_ids;
    for (const auto& in : providers) {
        OidcProviderConfig p;
        p.id = trimmed(in.id);
        p.issuer = detail::normalize_issuer(in.issuer);
        p.client_id = trimmed(in.client_id);
        if (p.id.empty() || p.issuer.empty() || p.client_id.empty()) continue;
        if (!seen_ids.insert(p.id).second) continue;

        p.client_secret = trimmed_optional(in.client_secret);
        p.authorization_endpoint = trimmed_optional(in.authorization_endpoint);
        p.token_endpoint = trimmed_optional(in.token_endpoint);
        p.audience = trimmed_optional(in.audience);
        p.resource = trimmed_optional(in.resource);
        p.name = trimmed_optional(in.name);
        if (in.scopes) {
            std::vector<std::string> scopes;
            for (const auto& s : *in.scopes) {
                if (auto t = text::trim(s); !t.empty()) scopes.emplace_back(t);
            }
            if (!scopes.empty()) p.scopes = std::move(scopes);
        }
        out.providers.push_back(std::move(p));
    }
    return out;
}

std::expected<void, std::string> save_oauth_config(const OAuthConfigFile& config) {
    const auto path = default_oauth_config_path();
    if (path.has_parent_path()) {
        if (auto made = fsutil::create_dir_all(path.parent_path()); !made) return made;
    }
    // Text that is not UTF-8 is refused rather than written altered.
    auto encoded = encode(normalize_oauth_config(config.providers), 2, ordered_json::error_handler_t::strict);
    if (!encoded) return std::unexpected(encoded.error());
    encoded->push_back('\n');
    return fsutil::write_file_atomic(path, *encoded, OAUTH_FILE_MODE);
}

std::optional<OAuthConfigFile> oauth_config_for_clients() {
    auto normalized = normalize_oauth_config(load_oauth_config().providers);
    if (normalized.providers.empty()) return std::nullopt;
    return normalized;
}

}  // namespace license_core::oauth_config
