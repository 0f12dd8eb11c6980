/*
 * Settles where licences and the TLS identity are stored, which address the server uses, and what
 * a client's TOML file may override. The default paths are derived from environment variables,
 * which are read again on each call, so nothing is cached. A client starts at load_client_config,
 * which returns those defaults or hands over to load_agent_config when the file exists.
 */
#include "license_core/config.hpp"

#include "license_core/fsutil.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <optional>
#include <sys/stat.h>

namespace license_core::config {

namespace fs = std::filesystem;

namespace {

// An environment variable counts only when set and valid UTF-8.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Joining with an empty base yields just the name.
fs::path join(const std::string& base, const fs::path& rest) {
    if (base.empty()) return rest;
    return fs::path(base) / rest;
}

}  // namespace

fs::path default_license_data_dir() {
    // The first usable variable wins. This one names the directory itself and is trimmed, while
    // the later ones name a base to which a tail is added. A blank value falls through to the next
    // choice.
    if (auto v = env("LICENSE_SERVER_DATA_DIR")) {
        const auto trimmed = text::trim(*v);
        if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
    // Set but empty still counts here and yields the relative path license-server, whereas an
    // empty XDG_DATA_HOME on the next line is skipped.
    if (auto v = env("LOCALAPPDATA")) return join(*v, "license-server");
    if (auto v = env("XDG_DATA_HOME"); v && !v->empty()) return join(*v, "license-server");
    const fs::path tail = fs::path(".local") / "share" / "license-server";
    if (auto v = env("USERPROFILE")) return join(*v, tail);
    if (auto v = env("HOME")) return join(*v, tail);
    // Without a home directory the result is relative to the current working directory.
    return fs::path(".") / tail;
}

AgentConfig AgentConfig::defaults() {
    const auto dir = default_license_data_dir();
    return AgentConfig{dir / "licenses", dir / "license.lic"};
}

std::expected<AgentConfig, std::string> load_agent_config(const fs::path& path) {
    auto content = fsutil::read_file_utf8(path);
    if (!content) return std::unexpected(content.error());

    toml::table table;
    // The parser reports errors by throwing; they are turned into returned text here, with the
    // position in the file.
    try {
        table = toml::parse(*content, path.string());
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return std::unexpected(fmt::format("{} at line {} column {}", e.description(), at.line, at.column));
    }

    // A missing optional key yields an empty path, but a key of the wrong type is an error even
    // when optional. Paths are kept as written, not resolved against the file's directory.
    auto read_path = [&](std::string_view key, bool required) -> std::expected<fs::path, std::string> {
        const auto* node = table.get(key);
        if (node == nullptr) {
            if (required) return std::unexpected(fmt::format("missing field `{}`", key));
            return fs::path{};
        }
        const auto* s = node->as_string();
        if (s == nullptr) {
            const auto& at = node->source().begin;
            return std::unexpected(fmt::format("invalid type: {}, expected a string for key `{}` at line {} column {}",
                                               toml::impl::node_type_friendly_names[static_cast<int>(node->type())],
                                               key, at.line, at.column));
        }
        return fs::path(s->get());
    };

    auto licenses_dir = read_path("licenses_dir", true);
    if (!licenses_dir) return std::unexpected(licenses_dir.error());
    auto license_path = read_path("license_path", false);
    if (!license_path) return std::unexpected(license_path.error());
    return AgentConfig{std::move(*licenses_dir), std::move(*license_path)};
}

std::expected<AgentConfig, std::string> load_client_config(const fs::path& path) {
    struct stat st{};
    // Defaults apply only when stat fails. A file that is there but cannot be read or parsed is
    // reported, so a typing mistake does not silently switch directories.
    if (::stat(path.c_str(), &st) != 0) return AgentConfig::defaults();
    return load_agent_config(path);
}

// Binds to all IPv4 interfaces, not just loopback.
ServerConfig embedded_server_config() { return ServerConfig{fmt::format("0.0.0.0:{}", DEFAULT_PORT)}; }

fs::path tls_identity_dir() {
    // The override is used as the whole path, with no tls added; a blank one counts as unset.
    if (auto v = env("LICENSE_SERVER_TLS_DIR"); v && !text::is_blank(*v)) {
        return fs::path(std::string(text::trim(*v)));
    }
    return default_license_data_dir() / "tls";
}

}  // namespace license_core::config
