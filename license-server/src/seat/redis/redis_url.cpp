/*
 * Turns the text of a session store setting into an address struct and back into text. Both
 * parsers take the scheme off first, cut the rest at its first slash, refuse an '@' before that
 * slash, and hand host and port text to one shared splitter. The first problem found ends the
 * parse with a message, so a caller gets a complete address or an error. Fields the text leaves
 * out keep the struct's defaults, which the writers then spell out. No state is kept between
 * calls.
 */
#include "seat/redis/redis_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

namespace license_server::seat::session {

namespace {

constexpr std::string_view SENTINEL_SCHEME = "redis-sentinel://";
constexpr std::string_view SENTINEL_TLS_SCHEME = "rediss-sentinel://";

// HOST[:PORT] or [IPV6][:PORT] into `host` and `port` (left as it is when
// the text gives none); the error says what is wrong.
std::expected<void, std::string> split_host_port(std::string_view authority, std::string& host, std::uint16_t& port_out) {
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("unclosed '[' in the host"));
        host = std::string(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            return std::unexpected(std::string("expected ':' after the IPv6 address"));
        }
        // A lone ':' must be refused here: it would leave `port` empty, which the check further
        // down takes for "no port given", and the default would be used silently.
        if (after == ":") return std::unexpected(std::string("the port must be a number from 1 to 65535"));
        if (!after.empty()) port = after.substr(1);
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "fe80::1"
        // gives host "fe80" and port ":1", which is not a number.
        const auto colon = authority.find(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return std::unexpected(std::string("the port must be a number from 1 to 65535"));
        }
    }
    if (host.empty()) return std::unexpected(std::string("the host is missing"));
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first non-digit, so the end check is what refuses "6379x". The
        // range is checked before the cast below, which would turn 65536 into 0.
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return std::unexpected(std::string("the port must be a number from 1 to 65535"));
        }
        port_out = static_cast<std::uint16_t>(value);
    }
    return {};
}

std::expected<unsigned, std::string> parse_db(std::string_view db) {
    unsigned out = 0;
    const auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), out);
    // An empty text is an error, so a URL that ends in "/" is refused and does not mean database
    // 0.
    if (db.empty() || ec != std::errc() || end != db.data() + db.size()) {
        return std::unexpected(std::string("the database must be a number"));
    }
    return out;
}

// Puts back the brackets that split_host_port took off; without them the port could not be told
// from the address when the URL is read again.
std::string host_text(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::expected<RedisAddress, std::string> parse_redis_url(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid sessions URL \"{}\": {}", text, why));
    };
    RedisAddress out;
    std::string_view rest = text;
    if (rest.starts_with("redis://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("rediss://")) {
        out.tls = true;
        rest.remove_prefix(9);
    } else {
        return invalid(
            "expected memory, redis://HOST[:PORT][/DB] or rediss://HOST[:PORT][/DB] "
            "(or redis-sentinel://HOST[:PORT],.../MASTER[/DB])");
    }
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) {
        // Not echoed: the text holds a password.
        return std::unexpected(std::string(
            "invalid sessions URL: a user or password in the URL is not accepted; use --sessions-password-file"));
    }
    if (slash != std::string_view::npos) {
        auto db = parse_db(rest.substr(slash + 1));
        if (!db) return invalid(db.error());
        out.db = *db;
    }
    if (auto split = split_host_port(authority, out.host, out.port); !split) return invalid(split.error());
    return out;
}

std::string to_url(const RedisAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}/{}", address.tls ? "rediss" : "redis", v6 ? "[" : "", address.host, v6 ? "]" : "",
                       address.port, address.db);
}

bool is_sentinel_url(std::string_view text) {
    return text.starts_with(SENTINEL_SCHEME) || text.starts_with(SENTINEL_TLS_SCHEME);
}

std::expected<SentinelAddress, std::string> parse_sentinel_url(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid sessions URL \"{}\": {}", text, why));
    };
    SentinelAddress out;
    std::string_view rest = text;
    if (rest.starts_with(SENTINEL_SCHEME)) {
        rest.remove_prefix(SENTINEL_SCHEME.size());
    } else if (rest.starts_with(SENTINEL_TLS_SCHEME)) {
        out.tls = true;
        rest.remove_prefix(SENTINEL_TLS_SCHEME.size());
    } else {
        return invalid("expected redis-sentinel://HOST[:PORT],.../MASTER[/DB]");
    }
    const auto slash = rest.find('/');
    const std::string_view hosts = rest.substr(0, slash);
    if (hosts.find('@') != std::string_view::npos) {
        return std::unexpected(std::string(
            "invalid sessions URL: a user or password in the URL is not accepted; use --sessions-password-file"));
    }
    // The bound is <= so that an empty last entry is still seen: "a," has size 2, the second round
    // starts at 2 and fails with "sentinel 2: the host is missing". An empty list fails the same
    // way in its first round, so success means at least one sentinel.
    for (std::size_t start = 0; start <= hosts.size();) {
        const auto comma = std::min(hosts.find(',', start), hosts.size());
        // Made anew for each entry, so one without a port gets the default and not its neighbour's
        // port.
        SentinelHost sentinel;
        if (auto split = split_host_port(hosts.substr(start, comma - start), sentinel.host, sentinel.port); !split) {
            return invalid(fmt::format("sentinel {}: {}", out.sentinels.size() + 1, split.error()));
        }
        out.sentinels.push_back(std::move(sentinel));
        start = comma + 1;
    }
    // Must come before the substr below: npos + 1 wraps to 0, and the host list would be read as
    // the name.
    if (slash == std::string_view::npos) return invalid("the primary's name is missing after the sentinels");
    std::string_view path = rest.substr(slash + 1);
    const auto db_slash = path.find('/');
    const auto name = path.substr(0, db_slash);
    if (name.empty()) return invalid("the primary's name is missing after the sentinels");
    for (const char c : name) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // names would be refused as control characters.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            return invalid("the primary's name must not hold blanks or control characters");
        }
    }
    out.master = std::string(name);
    if (db_slash != std::string_view::npos) {
        auto db = parse_db(path.substr(db_slash + 1));
        if (!db) return invalid(db.error());
        out.db = *db;
    }
    return out;
}

std::string to_url(const SentinelAddress& address) {
    std::string hosts;
    for (const auto& s : address.sentinels) {
        hosts += fmt::format("{}{}:{}", hosts.empty() ? "" : ",", host_text(s.host), s.port);
    }
    return fmt::format("{}{}/{}/{}", address.tls ? SENTINEL_TLS_SCHEME : SENTINEL_SCHEME, hosts, address.master,
                       address.db);
}

}  // namespace license_server::seat::session
