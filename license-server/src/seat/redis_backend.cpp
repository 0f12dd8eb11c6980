#include "seat/redis_backend.hpp"

#include "license_core/log.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace license_server::seat::session {

namespace {

namespace log = license_core::log;
using log::field;

constexpr std::string_view TARGET = "license_server::seat::session";

using Result32 = std::expected<std::uint32_t, StoreError>;

StoreError malformed() { return StoreError::broken("redis: malformed script reply"); }

const std::string& text_at(const Reply& r, std::size_t i) {
    static const std::string empty;
    return i < r.elements.size() ? r.elements[i].text : empty;
}

long long int_at(const Reply& r, std::size_t i) { return i < r.elements.size() ? r.elements[i].integer : 0; }

std::int64_t number(const std::string& text) {
    std::int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

std::uint32_t count_of(long long v) { return v < 0 ? 0 : static_cast<std::uint32_t>(v); }

std::string prefix_of(std::string_view token) { return std::string(token.substr(0, TOKEN_PREFIX_LEN)); }

// Logs what the script's eviction removed (its first element).
void log_evicted(const Reply& r, const EvictionObserver& observer) {
    if (r.elements.empty()) return;
    const auto& triples = r.elements[0].elements;  // license, product, token of each
    const auto removed = triples.size() / 3;
    if (removed == 0) return;
    log::info(TARGET, "evicted stale sessions", {field("removed", removed)});
    if (!observer) return;
    std::vector<Released> released;
    released.reserve(removed);
    for (std::size_t i = 0; i + 2 < triples.size(); i += 3) {
        released.push_back(Released{.license_id = triples[i].text,
                                    .product_id = triples[i + 1].text,
                                    .token_prefix = triples[i + 2].text.substr(0, TOKEN_PREFIX_LEN)});
    }
    observer(released);
}

// The script's reply: an array with the evicted sessions first.
std::expected<Reply, StoreError> checked(const EvictionObserver& observer, std::expected<Reply, StoreError> reply) {
    if (!reply) return reply;
    if (reply->kind != Reply::Kind::Array || reply->elements.empty() ||
        reply->elements[0].kind != Reply::Kind::Array) {
        return std::unexpected(malformed());
    }
    log_evicted(*reply, observer);
    return reply;
}

}  // namespace

RedisBackend::RedisBackend(RedisOptions options) : link_(std::make_unique<RedisLink>(std::move(options))) {}

RedisBackend::~RedisBackend() = default;

bool RedisBackend::wait_connected(std::chrono::milliseconds timeout) { return link_->wait_connected(timeout); }

void RedisBackend::set_eviction_observer(EvictionObserver observer) { observer_ = std::move(observer); }

void RedisBackend::pin_clock(std::int64_t seconds) { link_->pin_clock(seconds); }

std::string RedisBackend::describe() const { return to_url(link_->options().address); }

RedisBackend::Result<std::optional<Grant>> RedisBackend::checkout_best(std::string_view product_id,
                                                                      std::span<const Candidate> candidates,
                                                                      std::string_view peer, std::string_view subject) {
    auto token = random_session_token();
    if (!token) return std::unexpected(StoreError::broken(std::move(token.error())));
    std::vector<std::string> args{std::string(product_id), *token, std::string(peer), std::string(subject)};
    for (const auto& c : candidates) {
        args.emplace_back(c.license_id);
        args.push_back(std::to_string(c.max_seats));
    }
    auto reply = checked(observer_, link_->call(Script::Checkout, std::move(args)));
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto chosen = int_at(*reply, 1);
    if (chosen <= 0) return std::nullopt;
    if (static_cast<std::size_t>(chosen) > candidates.size() || reply->elements.size() < 5) {
        return std::unexpected(malformed());
    }
    const auto now = int_at(*reply, 2);
    return Grant{static_cast<std::size_t>(chosen - 1),
                 CheckoutResult{*token, now, now + SESSION_TTL_SECS, count_of(int_at(*reply, 3)),
                                count_of(int_at(*reply, 4))}};
}

RedisBackend::Result<std::optional<HeartbeatResult>> RedisBackend::heartbeat(std::string_view token,
                                                                            std::string_view peer) {
    auto reply = checked(observer_, link_->call(Script::Heartbeat, {std::string(token), std::string(peer)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->elements.size() < 5) return std::nullopt;
    const auto now = int_at(*reply, 3);
    return HeartbeatResult{text_at(*reply, 1), text_at(*reply, 2), now, now + SESSION_TTL_SECS,
                           count_of(int_at(*reply, 4))};
}

RedisBackend::Result<std::optional<CheckinResult>> RedisBackend::checkin(std::string_view token) {
    auto reply = checked(observer_, link_->call(Script::Checkin, {std::string(token)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->elements.size() < 5) return std::nullopt;
    return CheckinResult{text_at(*reply, 1), text_at(*reply, 2), count_of(int_at(*reply, 3)),
                         count_of(int_at(*reply, 4))};
}

RedisBackend::Result<std::uint32_t> RedisBackend::active_count(std::string_view license_id,
                                                               std::string_view product_id) {
    auto reply = checked(observer_, link_->call(Script::Count, {std::string(license_id), std::string(product_id)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return count_of(int_at(*reply, 1));
}

RedisBackend::Result<std::uint32_t> RedisBackend::evict_stale() {
    auto reply = checked(observer_, link_->call(Script::Evict, {}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return static_cast<std::uint32_t>(reply->elements[0].elements.size() / 3);
}

RedisBackend::Result<Snapshot> RedisBackend::snapshot() {
    auto reply = checked(observer_, link_->call(Script::Snapshot, {}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    constexpr std::size_t FIELDS = 8;
    Snapshot out;
    out.server_time = int_at(*reply, 1);
    std::map<std::pair<std::string, std::string>, PoolInfo> pools;  // by license_id, then product_id (bytes)
    for (std::size_t at = 2; at + FIELDS <= reply->elements.size(); at += FIELDS) {
        auto field_at = [&](std::size_t i) -> const std::string& { return text_at(*reply, at + i); };
        auto& pool = pools[{field_at(1), field_at(2)}];
        pool.license_id = field_at(1);
        pool.product_id = field_at(2);
        const auto heartbeat = number(field_at(7));
        const auto expires = heartbeat + SESSION_TTL_SECS;
        if (expires > out.server_time) ++pool.seats_in_use;
        pool.sessions.push_back(SessionInfo{prefix_of(field_at(0)), field_at(3), field_at(4), field_at(5),
                                            number(field_at(6)), heartbeat, expires});
    }
    out.pools.reserve(pools.size());
    for (auto& [key, pool] : pools) {
        std::ranges::sort(pool.sessions, [](const SessionInfo& a, const SessionInfo& b) {
            return std::tie(a.checked_out_at, a.token_prefix) < std::tie(b.checked_out_at, b.token_prefix);
        });
        out.pools.push_back(std::move(pool));
    }
    return out;
}

RedisBackend::Result<Snapshot> RedisBackend::status_snapshot(const SnapshotQuery& query) {
    // Far beyond any reply that fits a frame, and exact in Lua's numbers.
    constexpr std::size_t MOST_LISTED = std::size_t{1} << 30;
    auto reply = checked(observer_, link_->call(Script::Status,
                                                {query.license_id ? "1" : "0", query.license_id.value_or(""),
                                                 query.product_id ? "1" : "0", query.product_id.value_or(""),
                                                 std::to_string(std::min(query.limit, MOST_LISTED))}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    constexpr std::size_t FIELDS = 6;
    const auto& r = *reply;
    Snapshot out;
    out.server_time = int_at(r, 1);
    out.sessions_omitted = static_cast<std::uint64_t>(std::max(0LL, int_at(r, 2)));
    std::size_t at = 3;
    while (at + 4 <= r.elements.size()) {
        PoolInfo pool{text_at(r, at), text_at(r, at + 1), count_of(int_at(r, at + 2)), {}};
        const auto listed = static_cast<std::size_t>(std::max(0LL, int_at(r, at + 3)));
        at += 4;
        if (listed > (r.elements.size() - at) / FIELDS) return std::unexpected(malformed());
        pool.sessions.reserve(listed);
        for (std::size_t i = 0; i < listed; ++i, at += FIELDS) {
            const auto heartbeat = number(text_at(r, at + 5));
            pool.sessions.push_back(SessionInfo{prefix_of(text_at(r, at)), text_at(r, at + 1), text_at(r, at + 2),
                                                text_at(r, at + 3), number(text_at(r, at + 4)), heartbeat,
                                                heartbeat + SESSION_TTL_SECS});
        }
        std::ranges::sort(pool.sessions, [](const SessionInfo& a, const SessionInfo& b) {
            return std::tie(a.checked_out_at, a.token_prefix) < std::tie(b.checked_out_at, b.token_prefix);
        });
        out.pools.push_back(std::move(pool));
    }
    if (at != r.elements.size()) return std::unexpected(malformed());
    // The script orders pairs by Lua's string order, which follows Redis's
    // collation locale; a snapshot's is by bytes.
    std::ranges::sort(out.pools, [](const PoolInfo& a, const PoolInfo& b) {
        return std::tie(a.license_id, a.product_id) < std::tie(b.license_id, b.product_id);
    });
    return out;
}

RedisBackend::Result<std::vector<PoolCount>> RedisBackend::pool_counts() {
    auto reply = checked(observer_, link_->call(Script::PoolCounts, {}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::vector<PoolCount> out;
    for (std::size_t at = 1; at + 3 <= reply->elements.size(); at += 3) {
        out.push_back(PoolCount{text_at(*reply, at), text_at(*reply, at + 1), count_of(int_at(*reply, at + 2))});
    }
    std::ranges::sort(out, [](const PoolCount& a, const PoolCount& b) {
        return std::tie(a.license_id, a.product_id) < std::tie(b.license_id, b.product_id);
    });
    return out;
}

std::expected<std::optional<Released>, ReleaseError> RedisBackend::release_prefix(std::string_view prefix) {
    if (prefix.size() < TOKEN_PREFIX_LEN) {
        return std::unexpected(ReleaseError{ReleaseError::Kind::ShortPrefix, std::string(SHORT_PREFIX_ERROR)});
    }
    auto reply = checked(observer_, link_->call(Script::ReleasePrefix, {std::string(prefix)}));
    if (!reply) return std::unexpected(ReleaseError::from(std::move(reply.error())));
    const auto& outcome = text_at(*reply, 1);
    if (outcome == "ambiguous") {
        return std::unexpected(ReleaseError{ReleaseError::Kind::AmbiguousPrefix, std::string(AMBIGUOUS_PREFIX_ERROR)});
    }
    if (outcome != "released") return std::nullopt;
    return Released{text_at(*reply, 2), text_at(*reply, 3), prefix_of(text_at(*reply, 4))};
}

RedisBackend::Result<std::vector<Released>> RedisBackend::release_license(std::string_view license_id) {
    auto reply = checked(observer_, link_->call(Script::ReleaseLicense, {std::string(license_id)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::vector<Released> out;
    for (std::size_t at = 1; at + 3 <= reply->elements.size(); at += 3) {
        out.push_back(Released{text_at(*reply, at), text_at(*reply, at + 1), prefix_of(text_at(*reply, at + 2))});
    }
    return out;
}

RedisBackend::Result<std::uint32_t> RedisBackend::release_all() {
    auto reply = checked(observer_, link_->call(Script::ReleaseAll, {}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return count_of(int_at(*reply, 1));
}

}  // namespace license_server::seat::session
