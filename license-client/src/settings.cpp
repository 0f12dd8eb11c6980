/*
 * Turns the text of a client.toml into a Settings value and supplies the defaults used where the
 * file sets nothing. Each top-level key is looked up in one table, KEYS, whose entry names the
 * reader that checks the value's type and range and stores it. Readers return only what was
 * expected; the apply step puts the file name, line and key in front. A caller starts from
 * default_settings(), applies a file or text over it, and asks effective_servers() for the list to
 * use.
 */
#include "settings.hpp"

#include "license_core/config.hpp"
#include "license_core/fsutil.hpp"
#include "license_core/tls.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <limits>

namespace license_client {

namespace {

namespace fs = std::filesystem;

// A key's reader: success, or what was expected.
using Read = std::expected<void, std::string>;
using Reader = Read (*)(const toml::node&, const fs::path&, Settings&);

// Keeps a parser message on a single line of output. Each break character becomes one space, so
// "\r\n" leaves two.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

Read read_servers(const toml::node& node, const fs::path&, Settings& into) {
    const auto* array = node.as_array();
    if (array == nullptr) return std::unexpected(std::string("expected an array of \"host:port\" strings"));
    std::vector<std::string> servers;
    for (const auto& item : *array) {
        const auto* text = item.as_string();
        if (text == nullptr) return std::unexpected(std::string("expected an array of \"host:port\" strings"));
        // The first bad address ends the read, so an error names exactly one entry.
        if (auto checked = check_server(text->get()); !checked) {
            return std::unexpected(fmt::format("{}: {}", text->get(), checked.error()));
        }
        servers.push_back(text->get());
    }
    if (servers.empty()) return std::unexpected(std::string("expected at least one server"));
    // Replaces the list from before rather than adding to it; order and repeats stay as written.
    into.servers = std::move(servers);
    return {};
}

// The member is a template argument so that each instance is a plain function fitting the Reader
// pointer in KEYS.
template <fs::path Settings::*Member>
Read read_path(const toml::node& node, const fs::path& base, Settings& into) {
    const auto* text = node.as_string();
    if (text == nullptr || text->get().empty()) return std::unexpected(std::string("expected a non-empty path"));
    // An absolute path replaces `base` under operator/, so only relative ones are taken from it:
    // base "/etc/app" with "tls/ca.pem" gives "/etc/app/tls/ca.pem", while "/ca.pem" stays as it
    // is.
    into.*Member = base / fs::path(text->get());
    return {};
}

// Whole seconds in [low, high], stored as milliseconds into `out`.
Read read_seconds(const toml::node& node, std::int64_t low, std::int64_t high, std::chrono::milliseconds& out) {
    // Nothing is converted here: 30 is accepted and stored as 30000 ms, but 30.0 and "30" are
    // refused.
    const auto* value = node.as_integer();
    if (value == nullptr || value->get() < low || value->get() > high) {
        return std::unexpected(fmt::format("expected a whole number of seconds from {} to {}", low, high));
    }
    out = std::chrono::seconds(value->get());
    return {};
}

Read read_heartbeat(const toml::node& node, const fs::path&, Settings& into) {
    return read_seconds(node, MIN_HEARTBEAT.count(), MAX_HEARTBEAT.count(), into.heartbeat);
}

template <std::chrono::milliseconds license_server::client::Limits::*Member>
Read read_limit(const toml::node& node, const fs::path&, Settings& into) {
    // The bound is in whole seconds: 300000 ms / 1000 gives 300.
    return read_seconds(node, 1, MAX_LIMIT.count() / 1000, into.limits.*Member);
}

struct Key {
    std::string_view name;
    Reader read;
};

// A new setting needs only a row here; the lookup and the list in the unknown-key message both
// follow from it. `stale_after` has no row, so a file naming it is refused.
constexpr Key KEYS[] = {
    {"servers", read_servers},
    {"ca", read_path<&Settings::ca>},
    {"cert", read_path<&Settings::cert>},
    {"key", read_path<&Settings::key>},
    {"heartbeat_seconds", read_heartbeat},
    {"connect_timeout_seconds", read_limit<&license_server::client::Limits::connect>},
    {"handshake_timeout_seconds", read_limit<&license_server::client::Limits::handshake>},
    {"reply_timeout_seconds", read_limit<&license_server::client::Limits::reply>},
};

std::string known_keys() {
    std::string out;
    for (const auto& k : KEYS) {
        if (!out.empty()) out += ", ";
        out += k.name;
    }
    return out;
}

}  // namespace

// Leaves `servers` empty, which effective_servers() reads as the local default.
Settings default_settings() {
    Settings s;
    const auto dir = license_core::config::tls_identity_dir();
    s.ca = dir / license_core::tls::CA_FILE;
    s.cert = dir / license_core::tls::CLIENT_CERT_FILE;
    s.key = dir / license_core::tls::CLIENT_KEY_FILE;
    return s;
}

std::vector<std::string> effective_servers(const Settings& settings) {
    if (!settings.servers.empty()) return settings.servers;
    return {fmt::format("127.0.0.1:{}", license_core::config::DEFAULT_PORT)};
}

std::expected<void, std::string> check_server(std::string_view addr) {
    auto parsed = license_server::client::parse_addr(addr);
    if (!parsed) return std::unexpected(parsed.error().render());
    // Checked apart from parsing, since an address can parse and still have no host or a port of
    // 0.
    if (parsed->host.empty()) return std::unexpected(std::string("empty host"));
    if (parsed->port == 0) return std::unexpected(std::string("port 0"));
    return {};
}

std::expected<void, std::string> apply_settings_text(std::string_view text, std::string_view name, const fs::path& base,
                                                     Settings& into) {
    toml::table table;
    try {
        table = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        return std::unexpected(fmt::format("{}:{}: {}", name, e.source().begin.line, one_line(e.description())));
    }
    // All or nothing: a bad key leaves `into` as it was.
    Settings next = into;
    // The table iterates in key order, not file order, so with faults in both "servers" and "ca"
    // the one in "ca" is reported, even if it stands lower in the file.
    for (auto&& [key_name, node] : table) {
        const auto line = key_name.source().begin.line;
        const Key* key = nullptr;
        for (const auto& k : KEYS) {
            if (k.name == key_name.str()) key = &k;
        }
        if (key == nullptr) {
            return std::unexpected(
                fmt::format("{}:{}: {}: unknown key (known keys: {})", name, line, key_name.str(), known_keys()));
        }
        if (auto read = key->read(node, base, next); !read) {
            return std::unexpected(fmt::format("{}:{}: {}: {}", name, line, key_name.str(), read.error()));
        }
    }
    into = std::move(next);
    return {};
}

std::expected<void, std::string> apply_settings_file(const fs::path& path, Settings& into) {
    auto text = license_core::fsutil::read_file_utf8(path);
    if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error()));
    // A bare file name has an empty parent path, which leaves relative paths relative to the
    // working directory.
    return apply_settings_text(*text, path.string(), path.parent_path(), into);
}

fs::path default_settings_path() { return license_core::config::default_license_data_dir() / SETTINGS_FILE; }

}  // namespace license_client
