#include "seat/redis/redis_url.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace license_server::seat::session {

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
        return invalid("expected memory, redis://HOST[:PORT][/DB] or rediss://HOST[:PORT][/DB]");
    }
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) {
        // Not echoed: the text holds a password.
        return std::unexpected(std::string(
            "invalid sessions URL: a user or password in the URL is not accepted; use --sessions-password-file"));
    }
    if (slash != std::string_view::npos) {
        const auto db = rest.substr(slash + 1);
        const auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), out.db);
        if (db.empty() || ec != std::errc() || end != db.data() + db.size()) {
            return invalid("the database must be a number");
        }
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return invalid("unclosed '[' in the host");
        out.host = std::string(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return invalid("expected ':' after the IPv6 address");
        if (!after.empty()) port = after.substr(1);
        if (after == ":") return invalid("the port must be a number from 1 to 65535");
    } else {
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return invalid("the port must be a number from 1 to 65535");
        }
    }
    if (out.host.empty()) return invalid("the host is missing");
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return invalid("the port must be a number from 1 to 65535");
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

std::string to_url(const RedisAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}/{}", address.tls ? "rediss" : "redis", v6 ? "[" : "", address.host, v6 ? "]" : "",
                       address.port, address.db);
}

}  // namespace license_server::seat::session
