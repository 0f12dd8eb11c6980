// Where the server keeps its seat sessions, named by one text: "memory", a
// redis:// or rediss:// URL, or a redis-sentinel:// URL naming the sentinels
// that know the primary. One parser reads that text for every door it
// comes through (the command line, server.toml, a reload) and for opening the
// backend, so a value is accepted or refused alike everywhere. Plain functions
// over values, safe from any thread.
#pragma once

#include "license_core/error.hpp"
#include "seat/redis_backend.hpp"
#include "seat/session_backend.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace license_server::seat::session {

// The sessions text naming this process's own, unshared session store.
inline constexpr std::string_view MEMORY_SESSIONS = "memory";

struct InMemory {};
using SessionsUrl = std::variant<InMemory, RedisAddress, SentinelAddress>;

// "memory", a Redis URL as parse_redis_url reads it or a sentinel URL as
// parse_sentinel_url reads it; the error says what is wrong (never echoing a
// password).
std::expected<SessionsUrl, std::string> parse_sessions_url(std::string_view text);

// Success when `text` names a session store, else what is wrong.
std::expected<void, std::string> check_sessions_url(const std::string& text);
// Success when `prefix` can prefix a shared store's keys, else what is wrong.
std::expected<void, std::string> check_key_prefix(const std::string& prefix);

// Where the server command keeps its seat sessions: the settings' sessions,
// sessions_prefix, sessions_password_file, sessions_ca and
// sessions_min_replicas, as resolved
// (seat/settings.hpp holds their defaults).
struct SessionsOptions {
    std::string url;                      // as parse_sessions_url reads it
    std::string prefix;                   // Redis key prefix of this installation
    std::filesystem::path password_file;  // Redis password, first line; empty: none
    std::filesystem::path ca_file;        // rediss: CA certificates; empty: the system's
    unsigned min_replicas = 0;            // Redis replicas that must confirm each write; 0: none
};

// The backend `options` name. A Redis backend is connected in the background;
// this waits up to its request timeout for the first attempt, so that the
// start-up summary can read the shared sessions. Fails on a malformed URL or
// prefix, an unreadable password file, or replicas to wait for on the memory
// store.
std::expected<std::shared_ptr<SessionBackend>, license_core::ErrorChain> open_session_backend(
    const SessionsOptions& options);

}  // namespace license_server::seat::session
