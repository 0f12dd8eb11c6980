#include "seat/settings.hpp"

#include "license_core/config.hpp"
#include "license_core/fsutil.hpp"
#include "seat/address.hpp"
#include "seat/context.hpp"
#include "seat/sessions_url.hpp"
#include "seat/toml_error.hpp"
#include "seat/usage_journal.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <type_traits>
#include <sys/stat.h>

namespace license_server::seat::settings {

namespace {

namespace fs = std::filesystem;

// A value check: success accepts the value, an error says what is wrong.
using Check = Verdict (*)(const std::string&);

Verdict any_text(const std::string&) { return {}; }

// The check as a CLI11 validator, whose convention is an empty text for a
// good value.
std::string as_validator(Verdict verdict) { return verdict ? std::string() : std::move(verdict.error()); }

// The command line's counts are converted by CLI11, which alone would take
// "-1" for the largest count (a CLI11 validator: empty accepts).
std::string not_negative(std::string& value) {
    return value.starts_with('-') ? "must not be negative: " + value : std::string();
}

// A secret-bearing value as shown: a URL's password replaced by "***"
// ("rediss://user:***@host:6380"), any other text as it is.
std::string masked(const std::string& value) {
    const auto scheme_end = value.find("://");
    if (scheme_end == std::string::npos) return value;
    const auto authority = scheme_end + 3;
    const auto at = value.find('@', authority);
    if (at == std::string::npos || value.find('/', authority) < at) return value;
    const auto colon = value.find(':', authority);
    if (colon == std::string::npos || colon > at) return value;
    return value.substr(0, colon + 1) + "***" + value.substr(at);
}

template <typename T>
std::string show(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else {
        return fmt::format("{}", value);
    }
}

// Whether the start-up summary lists a setting's default when nothing sets
// it. It has always listed bind, per_peer_connections, resumption and
// sessions; the others show only when they differ from their default.
enum class Listed { Always, WhenChanged };

// One setting: where it is read from, its default, its check and how it is
// applied and shown. The typed parts are bound by the row makers below.
struct Key {
    Setting setting{};
    std::string_view value_name;  // the option's value, "<N>"; empty: a switch
    std::string_view help;
    Listed listed = Listed::Always;
    // Reads the file's value into the settings; the error says what was expected.
    std::function<Verdict(const toml::node&, ServerSettings&)> read;
    std::function<void(CLI::App&, const Key&, ServerSettings&)> add_option;
    std::function<void(ServerSettings&)> set_default;
    std::function<void(ServerSettings&, const ServerSettings&)> take;
    std::function<bool(const ServerSettings&, const ServerSettings&)> differs;
    // The value as shown, none when the setting is not set or not listed.
    std::function<std::optional<std::string>(const ServerSettings&)> shown;
};

template <auto Member, typename T>
Key common(Key k, std::optional<T> fallback) {
    k.set_default = [fallback](ServerSettings& s) { s.*Member = fallback; };
    k.take = [](ServerSettings& into, const ServerSettings& from) {
        if (from.*Member) into.*Member = from.*Member;
    };
    k.differs = [](const ServerSettings& a, const ServerSettings& b) { return a.*Member != b.*Member; };
    k.shown = [fallback, listed = k.listed, secret = k.setting.secret](const ServerSettings& s) -> std::optional<std::string> {
        const auto& value = s.*Member;
        if (!value || (listed == Listed::WhenChanged && value == fallback)) return std::nullopt;
        auto text = show(*value);
        return secret ? masked(text) : text;
    };
    return k;
}

// A text setting: the same check for the file and the option.
template <auto Member>
Key text(Key k, Check check, std::optional<std::string> fallback = std::nullopt) {
    k.read = [check](const toml::node& node, ServerSettings& into) -> Verdict {
        const auto* value = node.as_string();
        if (value == nullptr) return std::unexpected(std::string("expected a string"));
        if (auto verdict = check(value->get()); !verdict) return verdict;
        into.*Member = value->get();
        return {};
    };
    k.add_option = [check, fallback](CLI::App& app, const Key& key, ServerSettings& into) {
        auto* option = app.add_option_function<std::string>(
                              std::string(key.setting.flag), [&into](const std::string& v) { into.*Member = v; },
                              std::string(key.help))
                           ->check(CLI::Validator([check](std::string& v) { return as_validator(check(v)); }, "",
                                                  std::string(key.setting.name)))
                           ->option_text(std::string(key.value_name));
        if (fallback) option->default_str(*fallback);
    };
    return common<Member>(std::move(k), std::move(fallback));
}

// A whole number from 0 to the member type's largest value.
template <auto Member>
Key count(Key k, std::remove_reference_t<decltype(*(ServerSettings{}.*Member))> fallback) {
    using Count = decltype(fallback);
    k.read = [](const toml::node& node, ServerSettings& into) -> Verdict {
        const auto* value = node.as_integer();
        if (value == nullptr || value->get() < 0) return std::unexpected(std::string("expected a whole number \u2265 0"));
        const auto number = static_cast<std::uint64_t>(value->get());
        if (number > std::numeric_limits<Count>::max()) {
            return std::unexpected(fmt::format("expected a whole number from 0 to {}", std::numeric_limits<Count>::max()));
        }
        into.*Member = static_cast<Count>(number);
        return {};
    };
    k.add_option = [fallback](CLI::App& app, const Key& key, ServerSettings& into) {
        app.add_option_function<Count>(
               std::string(key.setting.flag), [&into](const Count& v) { into.*Member = v; }, std::string(key.help))
            ->check(CLI::Validator(not_negative, "", "non-negative"))
            ->option_text(std::string(key.value_name))
            ->default_str(show(fallback));
    };
    return common<Member>(std::move(k), std::optional(fallback));
}

// A setting on by default; its option is a switch that turns it off.
template <auto Member>
Key switched_off(Key k) {
    k.read = [](const toml::node& node, ServerSettings& into) -> Verdict {
        const auto* value = node.as_boolean();
        if (value == nullptr) return std::unexpected(std::string("expected true or false"));
        into.*Member = value->get();
        return {};
    };
    k.add_option = [](CLI::App& app, const Key& key, ServerSettings& into) {
        app.add_flag_callback(std::string(key.setting.flag), [&into] { into.*Member = false; }, std::string(key.help));
    };
    return common<Member>(std::move(k), std::optional(true));
}

Key row(std::string_view name, std::string_view flag, std::string_view value_name, Apply apply, std::string_view help,
        bool secret = false, Listed listed = Listed::Always) {
    Key k;
    k.setting = {name, flag, apply, secret};
    k.value_name = value_name;
    k.help = help;
    k.listed = listed;
    return k;
}

constexpr bool SECRET = true;

// Every setting, in the order they are listed and logged.
const std::vector<Key>& keys() {
    static const std::vector<Key> rows = {
        text<&ServerSettings::bind>(row("bind", "--bind", "<HOST:PORT>", Apply::Restart,
                                        "Address to listen on: IPV4:PORT or [IPV6]:PORT"),
                                    check_listen_address, license_core::config::embedded_server_config().bind_addr),
        count<&ServerSettings::per_peer_connections>(
            row("per_peer_connections", "--per-peer-connections", "<N>", Apply::Live,
                "Connections one peer address may hold at once (0: no limit)"),
            MAX_CONNECTIONS_PER_PEER),
        text<&ServerSettings::metrics>(
            row("metrics", "--metrics", "<HOST:PORT>", Apply::Restart,
                "Serve Prometheus metrics and /healthz over plain HTTP on IPV4:PORT or [IPV6]:PORT"),
            check_listen_address),
        switched_off<&ServerSettings::resumption>(
            row("resumption", "--no-resumption", "", Apply::Live,
                "Make every client connection do a full TLS handshake (no session tickets)")),
        count<&ServerSettings::request_memory_mib>(
            row("request_memory_mib", "--request-memory-mib", "<MIB>", Apply::Restart,
                "MiB of request payloads held in memory at once; larger requests beyond it wait unread (0: no limit)",
                false, Listed::WhenChanged),
            static_cast<std::uint32_t>(REQUEST_MEMORY >> 20)),
        count<&ServerSettings::usage_retention_days>(
            row("usage_retention_days", "--usage-retention-days", "<N>", Apply::Restart,
                "Days the usage journal keeps its rows (0: keep every row)", false, Listed::WhenChanged),
            usage_journal::DEFAULT_RETENTION_DAYS),
        text<&ServerSettings::sessions>(
            row("sessions", "--sessions", "<URL>", Apply::Restart,
                "Where seat sessions live: memory, or redis://HOST[:PORT][/DB] (rediss:// for TLS) shared by replicas, "
                "or redis-sentinel://HOST[:PORT],.../MASTER[/DB] (rediss-sentinel:// for TLS) to find the primary "
                "through sentinels",
                SECRET),
            session::check_sessions_url, std::string(session::MEMORY_SESSIONS)),
        text<&ServerSettings::sessions_prefix>(
            row("sessions_prefix", "--sessions-prefix", "<PREFIX>", Apply::Restart,
                "Key prefix of this installation in Redis", false, Listed::WhenChanged),
            session::check_key_prefix, std::string(session::DEFAULT_KEY_PREFIX)),
        text<&ServerSettings::sessions_password_file>(
            row("sessions_password_file", "--sessions-password-file", "<PATH>", Apply::Restart,
                "File whose first line is the Redis password"),
            any_text),
        text<&ServerSettings::sessions_ca>(
            row("sessions_ca", "--sessions-ca", "<PATH>", Apply::Restart,
                "CA certificates (PEM) to verify a rediss:// server with, in place of the system's"),
            any_text),
        count<&ServerSettings::sessions_min_replicas>(
            row("sessions_min_replicas", "--sessions-min-replicas", "<N>", Apply::Restart,
                "Redis replicas that must confirm each seat change before it is answered (0: answer at once)", false,
                Listed::WhenChanged),
            0u),
    };
    return rows;
}

const Key* find_key(std::string_view name) {
    for (const auto& k : keys()) {
        if (k.setting.name == name) return &k;
    }
    return nullptr;
}

std::string known_keys() {
    std::string names;
    for (const auto& k : keys()) names += (names.empty() ? "" : ", ") + std::string(k.setting.name);
    return names;
}

}  // namespace

Verdict check_listen_address(const std::string& value) {
    const auto endpoint = parse_bind_address(value);
    if (!endpoint) return std::unexpected(endpoint.error());
    if (endpoint->port() == 0) {
        return std::unexpected(
            fmt::format("invalid bind address \"{}\": the port must be a number from 1 to 65535", value));
    }
    return {};
}

ServerSettings defaults() {
    ServerSettings s;
    for (const auto& k : keys()) k.set_default(s);
    return s;
}

ServerSettings overlay(ServerSettings base, const ServerSettings& over) {
    for (const auto& k : keys()) k.take(base, over);
    return base;
}

ServerSettings resolve(const ServerSettings& defaults, const ServerSettings& file, const ServerSettings& flags) {
    return overlay(overlay(defaults, file), flags);
}

std::vector<Setting> table() {
    std::vector<Setting> out;
    for (const auto& k : keys()) out.push_back(k.setting);
    return out;
}

void add_options(CLI::App& server, ServerSettings& into) {
    for (const auto& k : keys()) k.add_option(server, k, into);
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
        if (auto verdict = k->read(node, settings); !verdict) {
            return std::unexpected(fmt::format("{}:{}: {}: {}", name, line, key_name.str(), verdict.error()));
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

std::vector<Difference> differences(const ServerSettings& before, const ServerSettings& after) {
    std::vector<Difference> out;
    for (const auto& k : keys()) {
        if (k.differs(before, after)) out.push_back({k.setting.name, k.setting.apply});
    }
    return out;
}

ServerSettings apply_live(ServerSettings running, const ServerSettings& wanted) {
    for (const auto& k : keys()) {
        if (k.setting.apply == Apply::Live) k.take(running, wanted);
    }
    return running;
}

std::vector<std::pair<std::string, std::string>> describe(const ServerSettings& settings) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& k : keys()) {
        if (auto value = k.shown(settings)) out.emplace_back(std::string(k.setting.name), std::move(*value));
    }
    return out;
}

}  // namespace license_server::seat::settings
