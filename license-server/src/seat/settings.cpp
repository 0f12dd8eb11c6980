#include "seat/settings.hpp"

#include "license_core/config.hpp"
#include "license_core/fsutil.hpp"
#include "seat/address.hpp"
#include "seat/context.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cerrno>
#include <limits>
#include <type_traits>
#include <sys/stat.h>

namespace license_server::seat::settings {

namespace {

namespace fs = std::filesystem;

// A value check: an empty text accepts the value, any other says what is wrong.
using Check = std::string (*)(const std::string&);

std::string session_backend(const std::string& value) {
    for (std::string_view scheme : {"redis://", "rediss://"}) {
        if (value.starts_with(scheme) && value.size() > scheme.size()) return {};
    }
    if (value == "memory") return {};
    return "expected \"memory\" or a redis:// or rediss:// URL";
}

std::string any_text(const std::string&) { return {}; }

template <auto Member, Check check>
std::string read_text(const toml::node& node, ServerSettings& into) {
    const auto* value = node.as_string();
    if (value == nullptr) return "expected a string";
    if (auto why = check(value->get()); !why.empty()) return why;
    into.*Member = value->get();
    return {};
}

template <auto Member>
std::string read_count(const toml::node& node, ServerSettings& into) {
    using Count = typename std::remove_reference_t<decltype(into.*Member)>::value_type;
    const auto* value = node.as_integer();
    if (value == nullptr || value->get() < 0) return "expected a whole number \u2265 0";
    const auto count = static_cast<std::uint64_t>(value->get());
    if (count > std::numeric_limits<Count>::max()) {
        return fmt::format("expected a whole number from 0 to {}", std::numeric_limits<Count>::max());
    }
    into.*Member = static_cast<Count>(count);
    return {};
}

template <auto Member>
std::string read_flag(const toml::node& node, ServerSettings& into) {
    const auto* value = node.as_boolean();
    if (value == nullptr) return "expected true or false";
    into.*Member = value->get();
    return {};
}

template <auto Member>
void take_if_set(ServerSettings& into, const ServerSettings& from) {
    if (from.*Member) into.*Member = from.*Member;
}

template <auto Member>
bool differ(const ServerSettings& a, const ServerSettings& b) {
    return a.*Member != b.*Member;
}

// A redis URL's password is never shown: "rediss://user:***@host:6380".
std::string without_password(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    const auto authority = scheme_end + 3;
    const auto at = url.find('@', authority);
    if (at == std::string::npos || url.find('/', authority) < at) return url;
    const auto colon = url.find(':', authority);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

template <typename T>
std::string show(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else {
        return fmt::format("{}", value);
    }
}

template <auto Member>
std::optional<std::string> show_value(const ServerSettings& settings) {
    const auto& value = settings.*Member;
    if (!value) return std::nullopt;
    return show(*value);
}

std::optional<std::string> show_sessions(const ServerSettings& settings) {
    if (!settings.sessions) return std::nullopt;
    return without_password(*settings.sessions);
}

struct Key {
    std::string_view name;
    Apply apply;
    // Reads the file's value into the settings; the error says what was expected.
    std::string (*read)(const toml::node&, ServerSettings&);
    void (*take)(ServerSettings&, const ServerSettings&);
    bool (*differs)(const ServerSettings&, const ServerSettings&);
    std::optional<std::string> (*shown)(const ServerSettings&);
};

template <auto Member>
constexpr Key key(std::string_view name, Apply apply, std::string (*read)(const toml::node&, ServerSettings&),
                  std::optional<std::string> (*shown)(const ServerSettings&) = show_value<Member>) {
    return Key{name, apply, read, take_if_set<Member>, differ<Member>, shown};
}

// Every setting, in the order they are listed and logged.
constexpr Key KEYS[] = {
    key<&ServerSettings::bind>("bind", Apply::Restart, read_text<&ServerSettings::bind, check_listen_address>),
    key<&ServerSettings::per_peer_connections>("per_peer_connections", Apply::Live,
                                               read_count<&ServerSettings::per_peer_connections>),
    key<&ServerSettings::metrics>("metrics", Apply::Restart, read_text<&ServerSettings::metrics, check_listen_address>),
    key<&ServerSettings::resumption>("resumption", Apply::Live, read_flag<&ServerSettings::resumption>),
    key<&ServerSettings::request_memory_mib>("request_memory_mib", Apply::Restart,
                                             read_count<&ServerSettings::request_memory_mib>),
    key<&ServerSettings::usage_retention_days>("usage_retention_days", Apply::Restart,
                                               read_count<&ServerSettings::usage_retention_days>),
    key<&ServerSettings::sessions>("sessions", Apply::Restart, read_text<&ServerSettings::sessions, session_backend>,
                                   show_sessions),
    key<&ServerSettings::sessions_prefix>("sessions_prefix", Apply::Restart,
                                          read_text<&ServerSettings::sessions_prefix, any_text>),
    key<&ServerSettings::sessions_password_file>("sessions_password_file", Apply::Restart,
                                                 read_text<&ServerSettings::sessions_password_file, any_text>),
    key<&ServerSettings::sessions_ca>("sessions_ca", Apply::Restart, read_text<&ServerSettings::sessions_ca, any_text>),
};

const Key* find_key(std::string_view name) {
    for (const auto& k : KEYS) {
        if (k.name == name) return &k;
    }
    return nullptr;
}

// The parser's description on one line: it quotes the character it stopped
// at, which may be a line break.
std::string one_line(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string known_keys() {
    std::string names;
    for (const auto& k : KEYS) names += (names.empty() ? "" : ", ") + std::string(k.name);
    return names;
}

}  // namespace

std::string check_listen_address(const std::string& value) {
    const auto endpoint = parse_bind_address(value);
    if (!endpoint) return endpoint.error();
    if (endpoint->port() == 0) {
        return fmt::format("invalid bind address \"{}\": the port must be a number from 1 to 65535", value);
    }
    return {};
}

ServerSettings defaults() {
    ServerSettings s;
    s.bind = license_core::config::embedded_server_config().bind_addr;
    s.per_peer_connections = MAX_CONNECTIONS_PER_PEER;
    s.resumption = true;
    s.sessions = "memory";
    return s;
}

ServerSettings overlay(ServerSettings base, const ServerSettings& over) {
    for (const auto& k : KEYS) k.take(base, over);
    return base;
}

std::expected<ServerSettings, std::string> parse_settings(std::string_view text, std::string_view name) {
    toml::table table;
    try {
        table = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        return std::unexpected(fmt::format("{}:{}: {}", name, e.source().begin.line, one_line(e.description())));
    }
    ServerSettings settings;
    for (auto&& [key_name, node] : table) {
        const auto line = key_name.source().begin.line;
        const Key* k = find_key(key_name.str());
        if (k == nullptr) {
            return std::unexpected(
                fmt::format("{}:{}: {}: unknown key (known keys: {})", name, line, key_name.str(), known_keys()));
        }
        if (auto why = k->read(node, settings); !why.empty()) {
            return std::unexpected(fmt::format("{}:{}: {}: {}", name, line, key_name.str(), why));
        }
    }
    return settings;
}

std::expected<std::optional<ServerSettings>, std::string> load_settings(const fs::path& path) {
    struct stat st{};
    // A file whose directory is not a directory (a data directory that is a
    // plain file) cannot exist either; what is wrong with that directory is
    // for the checks that need it (TLS identity, licence store) to report.
    if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    auto text = license_core::fsutil::read_file_utf8(path);
    if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error()));
    auto parsed = parse_settings(*text, path.string());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::optional(std::move(*parsed));
}

fs::path default_settings_path() { return license_core::config::default_license_data_dir() / SETTINGS_FILE; }

std::vector<Difference> differences(const ServerSettings& before, const ServerSettings& after) {
    std::vector<Difference> out;
    for (const auto& k : KEYS) {
        if (k.differs(before, after)) out.push_back({k.name, k.apply});
    }
    return out;
}

ServerSettings apply_live(ServerSettings running, const ServerSettings& wanted) {
    for (const auto& k : KEYS) {
        if (k.apply == Apply::Live) k.take(running, wanted);
    }
    return running;
}

std::vector<std::pair<std::string, std::string>> describe(const ServerSettings& settings) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& k : KEYS) {
        if (auto value = k.shown(settings)) out.emplace_back(std::string(k.name), std::move(*value));
    }
    return out;
}

}  // namespace license_server::seat::settings
