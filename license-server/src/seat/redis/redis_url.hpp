// Where a shared session store is: the "redis://" and "rediss://" URLs of
// the sessions setting, read and written back. Plain functions of text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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

}  // namespace license_server::seat::session
