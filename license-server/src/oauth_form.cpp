/*
 * Converts between the OAuth form as typed and the stored provider configuration, and turns saves
 * and discoveries into status texts. from_config() fills the form from the first provider;
 * to_config() trims and splits the text back into at most one provider, which save_form() writes.
 * Absent optional values become empty text on the way in, and blank text becomes absent on the way
 * out. Failures are returned as ready-made messages rather than thrown here.
 */
#include "oauth_form.hpp"

#include "license_core/fsutil.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <sys/stat.h>

namespace license_server::oauth_form {

namespace oc = license_core::oauth_config;
namespace text = license_core::text;
namespace fsutil = license_core::fsutil;

namespace {

std::optional<std::string> non_blank(std::string_view value) {
    auto trimmed = text::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// Issuer and client id stay empty, so to_config() yields no provider until the operator fills them
// in.
OauthGuiState OauthGuiState::defaults() {
    OauthGuiState form;
    form.id = DEFAULT_PROVIDER_ID;
    form.scopes = DEFAULT_SCOPES;
    form.name = DEFAULT_DISPLAY_NAME;
    return form;
}

OauthGuiState OauthGuiState::from_config(const oc::OAuthConfigFile& config) {
    if (config.providers.empty()) return defaults();
    const auto& p = config.providers.front();
    // Starts from an empty form rather than defaults(), so a provider stored without a name shows
    // a blank name.
    OauthGuiState form;
    form.id = p.id;
    form.issuer = p.issuer;
    form.client_id = p.client_id;
    form.client_secret = p.client_secret.value_or("");
    // A stored but empty list stays empty; only an absent one gets the default scopes. The scopes
    // "openid" and "profile" become "openid profile", which split_scopes() can take apart again.
    if (p.scopes) {
        for (const auto& scope : *p.scopes) {
            if (!form.scopes.empty()) form.scopes += ' ';
            form.scopes += scope;
        }
    } else {
        form.scopes = DEFAULT_SCOPES;
    }
    form.name = p.name.value_or("");
    form.authorization_endpoint = p.authorization_endpoint.value_or("");
    form.token_endpoint = p.token_endpoint.value_or("");
    form.audience = p.audience.value_or("");
    form.resource = p.resource.value_or("");
    return form;
}

OauthGuiState OauthGuiState::from_file() { return from_config(oc::load_oauth_config()); }

oc::OAuthConfigFile OauthGuiState::to_config() const {
    const auto trimmed_id = text::trim(id);
    const auto trimmed_issuer = text::trim(issuer);
    const auto trimmed_client_id = text::trim(client_id);
    // One blank required field is enough to give an empty configuration, and saving that clears
    // the stored providers.
    if (trimmed_id.empty() || trimmed_issuer.empty() || trimmed_client_id.empty()) return {};

    oc::OidcProviderConfig p;
    p.id = trimmed_id;
    p.issuer = trimmed_issuer;
    p.client_id = trimmed_client_id;
    p.client_secret = non_blank(client_secret);
    // Text holding only separators gives an empty list, which leaves the scopes absent.
    if (auto list = split_scopes(scopes); !list.empty()) p.scopes = std::move(list);
    p.authorization_endpoint = non_blank(authorization_endpoint);
    p.token_endpoint = non_blank(token_endpoint);
    p.audience = non_blank(audience);
    p.resource = non_blank(resource);
    p.name = non_blank(name);
    return oc::OAuthConfigFile{{std::move(p)}};
}

std::vector<std::string> split_scopes(std::string_view input) {
    std::vector<std::string> scopes;
    std::string piece;
    auto flush = [&] {
        if (!piece.empty()) scopes.push_back(std::move(piece));
        // A moved-from string has no guaranteed content, so it is cleared before the next piece.
        piece.clear();
    };
    for (std::size_t i = 0; i < input.size();) {
        // A byte that is not UTF-8 stands for itself and is never white space.
        const auto len = text::char_length(input, i);
        const auto ch = input.substr(i, len);
        if (ch == "," || text::is_blank(ch)) {
            flush();
        } else {
            piece += ch;
        }
        i += len;
    }
    // The last piece has no separator after it, so it is added here.
    flush();
    return scopes;
}

std::expected<std::string, std::string> save_form(const OauthGuiState& form) {
    const auto config = form.to_config();
    if (auto saved = oc::save_oauth_config(config); !saved) {
        return std::unexpected(fmt::format("Failed to save OAuth config: {}", saved.error()));
    }
    // The count is that of the file as written: an entry that normalisation
    // drops (an issuer of only slashes) is not reported as saved.
    const auto written = oc::normalize_oauth_config(config.providers).providers.size();
    if (written == 0) return std::string(CLEARED_STATUS);
    return fmt::format("Saved OAuth config ({} provider(s)); clients receive it on checkout", written);
}

std::expected<std::string, std::string> save_cleared() {
    if (auto saved = oc::save_oauth_config({}); !saved) {
        return std::unexpected(fmt::format("Failed to save OAuth config: {}", saved.error()));
    }
    return std::string(CLEARED_STATUS);
}

std::expected<oc::OAuthConfigFile, std::string> load_checked() {
    const auto path = oc::default_oauth_config_path();
    struct stat st{};
    // Only a missing file or directory counts as empty. Other stat() failures go on to the read,
    // whose error is then reported.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return oc::OAuthConfigFile{};
    auto invalid = [&](std::string_view reason) {
        return std::unexpected(
            fmt::format("invalid OAuth config file {}: {}", text::to_display(path.string()), reason));
    };
    auto content = fsutil::read_file_utf8(path);
    if (!content) return invalid(content.error());
    auto parsed = oc::parse_oauth_config(*content);
    if (!parsed) return invalid(parsed.error());
    return std::move(*parsed);
}

DiscoveryOutcome discover_with_default_limits(const std::string& issuer) {
    return oc::discover_oidc_from_well_known(issuer, oc::DiscoveryLimits{});
}

std::expected<std::string, std::string> apply_discovery(OauthGuiState& form, const DiscoveryOutcome& outcome) {
    if (!outcome) return std::unexpected(fmt::format("OIDC discovery failed: {}", outcome.error()));
    // The issuer is replaced along with the endpoints, so all three come from the same discovery
    // result.
    form.issuer = outcome->issuer;
    form.authorization_endpoint = outcome->authorization_endpoint;
    form.token_endpoint = outcome->token_endpoint;
    return std::string(DISCOVERED_STATUS);
}

}  // namespace license_server::oauth_form
