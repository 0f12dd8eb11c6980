// Where a shared session store is: the "redis://" and "rediss://" URLs of
// the sessions setting, and the "redis-sentinel://" ones naming a set of
// sentinels that know the primary, read and written back. Plain functions of
// text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace license_server::seat::session {

// Where the Redis server is: "redis://HOST[:PORT][/DB]", or "rediss://" for
// TLS. HOST is a name, an IPv4 address or an IPv6 address in brackets; PORT
// defaults to 6379, DB to 0.
struct RedisAddress {
    bool tls = false;
    std::string host;
    std::uint16_t port = 6379;
    unsigned db = 0;
};

// The error says what is wrong with the text. A user or password in the URL
// is refused: passwords come from a file, never from the command line.
std::expected<RedisAddress, std::string> parse_redis_url(std::string_view text);
// The URL again, in its full form ("redis://host:6379/0").
std::string to_url(const RedisAddress& address);

// One sentinel of a set.
struct SentinelHost {
    std::string host;
    std::uint16_t port = 26379;
    bool operator==(const SentinelHost&) const = default;
};

// A primary found through sentinels:
// "redis-sentinel://HOST1[:PORT1],HOST2[:PORT2],.../MASTER_NAME[/DB]", or
// "rediss-sentinel://" when the sentinels and the primary speak TLS. PORT
// defaults to 26379, DB to 0.
struct SentinelAddress {
    bool tls = false;
    std::vector<SentinelHost> sentinels;  // at least one, in the order given
    std::string master;                   // the name the sentinels monitor the primary by
    unsigned db = 0;
};

// True when `text` starts with a sentinel URL's scheme.
bool is_sentinel_url(std::string_view text);
// The error says what is wrong with the text; as parse_redis_url, a user or
// password in the URL is refused.
std::expected<SentinelAddress, std::string> parse_sentinel_url(std::string_view text);
// The URL again, in its full form ("redis-sentinel://a:26379,b:26379/main/0").
std::string to_url(const SentinelAddress& address);

}  // namespace license_server::seat::session
