#include "seat/sessions_url.hpp"

#include "license_core/fsutil.hpp"
#include "seat/session.hpp"

#include <fmt/format.h>

namespace license_server::seat::session {

using license_core::ErrorChain;

std::expected<SessionsUrl, std::string> parse_sessions_url(std::string_view text) {
    if (text == MEMORY_SESSIONS) return InMemory{};
    if (is_sentinel_url(text)) {
        auto sentinels = parse_sentinel_url(text);
        if (!sentinels) return std::unexpected(std::move(sentinels.error()));
        return std::move(*sentinels);
    }
    auto address = parse_redis_url(text);
    if (!address) return std::unexpected(std::move(address.error()));
    return std::move(*address);
}

std::expected<void, std::string> check_sessions_url(const std::string& text) {
    auto url = parse_sessions_url(text);
    if (!url) return std::unexpected(std::move(url.error()));
    return {};
}

std::expected<void, std::string> check_key_prefix(const std::string& prefix) {
    if (prefix.empty()) return std::unexpected(std::string("must not be empty"));
    return {};
}

std::expected<std::shared_ptr<SessionBackend>, ErrorChain> open_session_backend(const SessionsOptions& options) {
    auto url = parse_sessions_url(options.url);
    if (!url) return std::unexpected(ErrorChain(std::move(url.error())));
    if (std::holds_alternative<InMemory>(*url)) {
        if (options.min_replicas > 0) {
            return std::unexpected(ErrorChain(
                "sessions_min_replicas needs a Redis session store: the memory store has no replicas to wait for"));
        }
        return std::make_shared<SessionStore>();
    }
    if (!check_key_prefix(options.prefix)) {
        return std::unexpected(ErrorChain("the sessions key prefix must not be empty"));
    }
    RedisOptions redis;
    if (auto* direct = std::get_if<RedisAddress>(&*url)) {
        redis.address = std::move(*direct);
    } else {
        auto& sentinels = std::get<SentinelAddress>(*url);
        redis.address.tls = sentinels.tls;
        redis.address.db = sentinels.db;
        redis.sentinels = std::move(sentinels);
    }
    redis.min_replicas = options.min_replicas;
    redis.prefix = options.prefix;
    redis.ca_file = options.ca_file;
    if (!options.password_file.empty()) {
        auto text = license_core::fsutil::read_file(options.password_file);
        if (!text) {
            return std::unexpected(ErrorChain(text.error()).context(
                fmt::format("cannot read the sessions password file {}", options.password_file.string())));
        }
        redis.password = text->substr(0, text->find_first_of("\r\n"));
        if (redis.password.empty()) {
            return std::unexpected(
                ErrorChain(fmt::format("the sessions password file {} is empty", options.password_file.string())));
        }
    }
    const auto wait = redis.request_timeout;
    auto backend = std::make_shared<RedisBackend>(std::move(redis));
    backend->wait_connected(wait);
    return backend;
}

}  // namespace license_server::seat::session
