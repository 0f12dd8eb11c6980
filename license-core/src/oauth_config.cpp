/*
 * Reads, normalises and writes a list of OIDC providers kept as JSON, and gives a server a cached
 * view of that file. Text is parsed by json_read, driven by config_shape() and the read_value()
 * overloads, while provider_to_json() builds the reverse form; the key names in these three places
 * have to agree. Loading is lenient and turns a failure into an empty list, whereas saving is
 * strict and reports errors. Both the saved file and the view for clients pass through
 * normalize_oauth_config(). OAuthConfigSource rereads the file when its watch reports a change, or
 * on each call if it cannot watch.
 */
#include "license_core/oauth_config.hpp"

#include "oauth_json.hpp"

#include "license_core/config.hpp"
#include "license_core/fsutil.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace license_core::oauth_config {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The file may hold client secrets: owner only, from the moment it exists.
constexpr mode_t OAUTH_FILE_MODE = 0600;

// Absent optional values leave their key out instead of writing null. The keys appear in the order
// they are assigned here, because ordered_json keeps insertion order.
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
        // dump() throws on invalid UTF-8 under the strict handler; the exception text becomes the
        // error result.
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

// ---- reading -----------------------------------------------------------

const json_read::Shape& config_shape() {
    // The shapes refer to one another by address, so they are statics that outlive the call and
    // are declared before the shapes using them. A new provider field needs an entry here as well
    // as in read_value() and provider_to_json().
    static const auto text = json_read::Shape::scalar();
    static const auto texts = json_read::Shape::string_list();
    static const auto provider = json_read::Shape::record({{"id", &text},
                                                           {"issuer", &text},
                                                           {"clientId", &text},
                                                           {"clientSecret", &text},
                                                           {"scopes", &texts},
                                                           {"authorizationEndpoint", &text},
                                                           {"tokenEndpoint", &text},
                                                           {"audience", &text},
                                                           {"resource", &text},
                                                           {"name", &text}});
    static const auto providers = json_read::Shape::list(provider);
    static const auto config = json_read::Shape::record({{"providers", &providers}});
    return config;
}

json_read::Fault read_value(json_read::Value& v, std::string_view path, OidcProviderConfig& out) {
    return json_read::read_record(v, path, "a provider object", out, [](json_read::Fields& f, OidcProviderConfig& p) {
        // Just these three must be present. An empty string is not refused at this point;
        // normalize_oauth_config() drops such a provider later.
        f.required("id", p.id);
        f.required("issuer", p.issuer);
        f.required("clientId", p.client_id);
        f.optional("clientSecret", p.client_secret);
        f.optional("scopes", p.scopes);
        f.optional("authorizationEndpoint", p.authorization_endpoint);
        f.optional("tokenEndpoint", p.token_endpoint);
        f.optional("audience", p.audience);
        f.optional("resource", p.resource);
        f.optional("name", p.name);
    });
}

json_read::Fault read_value(json_read::Value& v, std::string_view path, OAuthConfigFile& out) {
    return json_read::read_record(v, path, "an OAuth configuration object", out,
                                  [](json_read::Fields& f, OAuthConfigFile& c) {
                                      f.optional_or_null("providers", c.providers);
                                  });
}

namespace detail {

std::string normalize_issuer(std::string_view issuer) {
    // Removing slashes can expose white space ("https://a/ /"), and trimming
    // that can expose slashes again: repeat until neither ends the text, so
    // that a normalised issuer normalises to itself.
    auto s = text::trim(issuer);
    while (!s.empty() && s.back() == '/') {
        while (!s.empty() && s.back() == '/') s.remove_suffix(1);
        s = text::trim(s);
    }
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
    // Read back through the one reader, so an already parsed value follows
    // the same rules and messages as text.
    std::string text;
    try {
        // Strict, so a string that is not UTF-8 gives an error instead of being parsed in altered
        // form.
        text = value.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const ordered_json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return parse_oauth_config(text);
}

std::expected<OAuthConfigFile, std::string> parse_oauth_config(std::string_view text) {
    return json_read::read<OAuthConfigFile>(text, config_shape());
}

std::string to_json_compact(const OAuthConfigFile& config) {
    // An indent of -1 puts everything on one line. The replace handler does not throw on invalid
    // UTF-8, and the unchecked dereference relies on that; with the strict handler the result
    // would have to be tested first.
    return *encode(config, -1, ordered_json::error_handler_t::replace);
}

std::string to_json_file_text(const OAuthConfigFile& config) {
    return *encode(config, 2, ordered_json::error_handler_t::replace) + "\n";
}

// ---- the file ----------------------------------------------------------

fs::path default_oauth_config_path() { return config::default_license_data_dir() / "oauth.json"; }

OAuthConfigFile load_oauth_config() { return load_oauth_config(default_oauth_config_path()); }

// Content that cannot be read and content that does not parse both give a configuration without
// providers, so a caller cannot tell these cases from an empty list. Use parse_oauth_config()
// where the reason matters.
OAuthConfigFile load_oauth_config(const fs::path& path) {
    auto content = fsutil::read_file_utf8(path);
    if (!content) return {};
    auto parsed = parse_oauth_config(*content);
    if (!parsed) return {};
    return std::move(*parsed);
}

// Keeps the input order and drops providers whose id, issuer or client id is empty after trimming.
// Optional values that are blank become absent. Normalising the result again changes nothing.
OAuthConfigFile normalize_oauth_config(const std::vector<OidcProviderConfig>& providers) {
    OAuthConfigFile out;
    std::unordered_set<std::string> seen_ids;
    for (const auto& in : providers) {
        OidcProviderConfig p;
        p.id = trimmed(in.id);
        p.issuer = detail::normalize_issuer(in.issuer);
        p.client_id = trimmed(in.client_id);
        if (p.id.empty() || p.issuer.empty() || p.client_id.empty()) continue;
        // The first provider with an id wins. Ids are compared after trimming, so " a " and "a"
        // are duplicates. Incomplete entries were skipped above without being recorded, so they do
        // not block a later complete one with the same id.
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
            // A list with nothing but blank scopes becomes absent, not an empty list.
            if (!scopes.empty()) p.scopes = std::move(scopes);
        }
        out.providers.push_back(std::move(p));
    }
    return out;
}

// Writes the normalised form to the default path, so dropped providers and trimmed white space do
// not reach the file. Encoding is finished before the write starts: a failure there leaves an
// existing file as it was.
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

std::optional<OAuthConfigFile> oauth_config_for_clients() { return oauth_config_for_clients(default_oauth_config_path()); }

std::optional<OAuthConfigFile> oauth_config_for_clients(const fs::path& path) {
    // Normalised again after loading, since the file may have been edited by hand and not come
    // from save_oauth_config().
    auto normalized = normalize_oauth_config(load_oauth_config(path).providers);
    // Callers get no value instead of an empty provider list, whether the file is missing, invalid
    // or holds no usable provider.
    if (normalized.providers.empty()) return std::nullopt;
    return normalized;
}

// ---- the server's source -----------------------------------------------

OAuthConfigSource::OAuthConfigSource(fs::path path, bool watch)
    : path_(std::move(path)), name_(path_.filename().string()), watch_(path_.has_parent_path() ? path_.parent_path() : fs::path("."), watch) {}

std::shared_ptr<OAuthConfigSource> OAuthConfigSource::from_defaults() {
    return std::make_shared<OAuthConfigSource>(default_oauth_config_path());
}

std::shared_ptr<const OAuthConfigSource::Projection> OAuthConfigSource::for_clients() const {
    // Held through the reread below, so callers arriving together wait for one read and share its
    // result.
    std::unique_lock lock(mu_);
    const auto changes = watch_.poll();
    if (!watch_.watching()) {
        // Without a working watch nothing would mark the cache as outdated, so it is dropped and
        // the file is read on every call. The lock is released first because that read touches no
        // shared state.
        current_.reset();
        lock.unlock();
        return std::make_shared<const Projection>(oauth_config_for_clients(path_));
    }
    // Reread on the first call, when the watch reports that everything may have changed, or when a
    // change names this file. A linked file is reread each time: its content can change through
    // another path, which the watch on this directory would not report.
    bool stale = !current_ || linked_ || changes.all;
    for (const auto& name : changes.names) stale = stale || name == name_;
    if (stale) {
        // Events are drained first: a change made while the file is read is
        // seen by the next call.
        struct stat st{};
        // lstat() looks at the link itself, where stat() would follow it and hide it. A link count
        // above 1 means a hard link elsewhere. If the file does not exist, linked_ becomes false
        // and the empty result stays cached until a change names the file.
        linked_ = ::lstat(path_.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_nlink > 1);
        // A new object replaces the old one instead of being changed in place, so pointers
        // returned earlier keep the configuration they were given.
        current_ = std::make_shared<const Projection>(oauth_config_for_clients(path_));
    }
    return current_;
}

}  // namespace license_core::oauth_config
