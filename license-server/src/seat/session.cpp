/*
 * Keeps checked-out seats in memory and answers checkouts, heartbeats, check-ins, status queries
 * and releases. SessionStore works on a detail::Index under one mutex, through locked; each
 * session is one hash-map node threaded into its pool's list and a store-wide list, both in
 * heartbeat order. An expired session stops counting at once but stays stored until it is released
 * or, once stale, evicted by a later operation. Evicted sessions are carried out of the lock
 * before they are logged or told to the observer. An exception under the lock breaks the store for
 * good. The SessionBackend methods here build on snapshot and release_all alone.
 */
#include "seat/session.hpp"

#include "license_core/log.hpp"
#include "seat/policy.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace license_server::seat::session {

namespace detail {

// A keyed hash: without the key nobody can tell from a token which bucket it lands in, so tokens
// sent by clients cannot be chosen to pile up in one.
struct TokenHash {
    std::array<std::uint64_t, 2> key;
    std::size_t operator()(const Token& t) const noexcept {
        return siphash24(key[0], key[1], std::string_view(t.data(), t.size()));
    }
};

struct Node;

// The two ends of an intrusive list of sessions, oldest heartbeat first.
struct Ends {
    Node* head = nullptr;
    Node* tail = nullptr;
};

// A session's neighbours in one list. Each node carries two of these, so it sits in two lists at
// once and leaves either without a search or an allocation.
struct Links {
    Node* prev = nullptr;
    Node* next = nullptr;
};

// The sessions of one (license_id, product_id) pair. A pool exists exactly
// while it has sessions.
struct Pool {
    Ends sessions;
    // Kept by Index::add and Index::detach alone. It must match the length of the list, because
    // count_active subtracts from it and checkin and release_license take a size of 1 to mean the
    // last session.
    std::uint32_t size = 0;  // stored sessions, expired ones included
};

using PoolKey = std::pair<std::string, std::string>;
using PoolView = std::pair<std::string_view, std::string_view>;

// Byte order on license_id, then product_id; looks up by views as well.
struct PoolLess {
    using is_transparent = void;
    static PoolView view(const PoolKey& k) { return {k.first, k.second}; }
    static PoolView view(const PoolView& v) { return v; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        // Pairs compare the licence first, so the products of one licence lie next to each other
        // in the map. release_license and status_snapshot rely on that to visit one licence as a
        // single run.
        return view(a) < view(b);
    }
};

using Pools = std::map<PoolKey, Pool, PoolLess>;

// One checked-out seat. Monotonic times judge it; wall-clock times are what
// its client was told, kept for the admin view.
struct Node {
    // Points into the map's own key. An unordered_map never moves its elements, not even on a
    // rehash, so this pointer and the list links between nodes hold until the session is erased.
    const Token* token = nullptr;  // the map key this node is stored under
    // Map iterators stay valid while other pools come and go, so this one is good for as long as
    // the session is in the pool.
    Pools::iterator pool;
    Links all;    // in Index::by_heartbeat
    Links mates;  // in its pool's list
    std::int64_t last_heartbeat = 0;  // monotonic; expiry lies SESSION_TTL_SECS later
    std::int64_t checked_out_wall = 0;
    std::int64_t heartbeat_wall = 0;
    std::uint32_t max_seats = 0;  // the document's limit when the session was created
    std::string peer;
    // The peer of the latest heartbeat, or of the checkout before the first one; `peer` keeps the
    // checkout's and is the one the policy rules are matched against.
    std::string last_peer;
    std::string subject;
    // The Reserve and Max rules of the seat policy of generation `tagged`
    // this session counts for (policy::counted_by), worked out once per policy.
    std::uint64_t tagged = 0;
    // Indexes into the policy's rules. They mean something only while `tagged` equals that
    // policy's generation; under another policy the same numbers may name other rules.
    std::vector<std::uint32_t> counts_for;
};

namespace {

// The first second at which the session no longer counts: callers test expires_at <= now. Were the
// TTL 100, a heartbeat at 1000 would count at 1099 and no longer at 1100.
std::int64_t expires_at(const Node& n) { return n.last_heartbeat + SESSION_TTL_SECS; }

// The template argument picks which of a node's two link pairs is used, and it must belong to the
// list passed in. A missing neighbour means the node is at an end, so the list's head or tail is
// moved instead. The node has to be in the list: an unlinked one has no neighbours and would empty
// both ends.
template <Links Node::*L>
void unlink(Ends& list, Node& n) {
    Links& l = n.*L;
    (l.prev ? (l.prev->*L).next : list.head) = l.next;
    (l.next ? (l.next->*L).prev : list.tail) = l.prev;
    l = {};
}

// Keeps the list in heartbeat order. The monotonic clock never goes back, so
// `n` is the newest and goes to the tail at once; a clock that does go back
// (a test's) costs a walk from the tail.
template <Links Node::*L>
void link(Ends& list, Node& n) {
    // Finds the node to insert behind, and passes only strictly newer ones, so equal heartbeats
    // keep the order of their arrival. With 10, 20 and 30 in the list, a node of 25 passes 30,
    // stops at 20 and goes between them; a node of 5 passes all three, leaves `after` null and
    // becomes the head.
    Node* after = list.tail;
    while (after && after->last_heartbeat > n.last_heartbeat) after = (after->*L).prev;
    Links& l = n.*L;
    l.prev = after;
    l.next = after ? (after->*L).next : list.head;
    (l.prev ? (l.prev->*L).next : list.head) = &n;
    (l.next ? (l.next->*L).prev : list.tail) = &n;
}

}  // namespace

// Tokens in byte order, found by a prefix as well: the first token not
// before a prefix is the first that may start with it.
struct TokenLess {
    using is_transparent = void;
    static std::string_view view(const Token& t) { return {t.data(), t.size()}; }
    static std::string_view view(std::string_view s) { return s; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        // A prefix sorts before every longer string that starts with it, so lower_bound on a
        // prefix lands on its first match if there is one.
        return view(a) < view(b);
    }
};

// The token map, the pools, the store-wide heartbeat order and the tokens in
// byte order. Every session is in all four; none of them is ever left with
// an empty pool.
struct Index {
    explicit Index(TokenHash hash) : sessions(0, hash) {}

    std::unordered_map<Token, Node, TokenHash> sessions;
    Pools pools;
    Ends by_heartbeat;
    std::set<Token, TokenLess> ordered;  // release by prefix looks here, not at every session

    Node* find(std::string_view token) {
        // A text of another length cannot be a stored token and is simply not found. The check
        // also guards the memcpy below, which reads exactly as many bytes as a Token has.
        if (token.size() != Token{}.size()) return nullptr;
        Token key;
        std::memcpy(key.data(), token.data(), key.size());
        const auto it = sessions.find(key);
        return it == sessions.end() ? nullptr : &it->second;
    }

    const Pool* pool(std::string_view license_id, std::string_view product_id) const {
        const auto it = pools.find(PoolView{license_id, product_id});
        return it == pools.end() ? nullptr : &it->second;
    }

    // Sessions of the pool still active at `now`: its stored sessions less the
    // expired ones at the front of its list (none right after an eviction).
    static std::uint32_t count_active(const Pool* pool, std::int64_t now) {
        if (!pool) return 0;
        std::uint32_t n = pool->size;
        // Subtracts the expired sessions and stops at the first live one, which is right only
        // because the list is in heartbeat order: behind a live session there is no older one.
        // Five stored sessions with two expired in front give 3, after looking at three nodes. It
        // costs no more than the number of expired sessions plus one.
        for (const Node* s = pool->sessions.head; s && expires_at(*s) <= now; s = s->mates.next) --n;
        return n;
    }

    // Stores a session in all four structures. No seat limit is checked here; callers count first,
    // under the same lock. An exception part of the way through leaves the structures out of step,
    // which is why locked then declares the store broken.
    Node& add(const Token& token, std::string_view license_id, std::string_view product_id, std::uint32_t max_seats,
              std::int64_t now, std::int64_t wall, std::string_view peer, std::string_view subject) {
        auto [it, fresh] = sessions.try_emplace(token);
        if (!fresh) {
            // The same token again: the new session replaces the old one.
            detach(it->second);
            // Clears the policy tag and the links along with the old data. The token itself is
            // already in `ordered`, so the insert at the end changes nothing for it.
            it->second = Node{};
        }
        Node& n = it->second;
        n.token = &it->first;
        n.last_heartbeat = now;
        n.checked_out_wall = wall;
        n.heartbeat_wall = wall;
        n.max_seats = max_seats;
        n.peer = peer;
        n.last_peer = peer;
        n.subject = subject;
        // Looked up only now, because the detach above may have erased this very pool. The search
        // goes by views, so the key strings are built only when the pool is new.
        auto pool = pools.find(PoolView{license_id, product_id});
        if (pool == pools.end()) pool = pools.emplace(PoolKey{license_id, product_id}, Pool{}).first;
        n.pool = pool;
        link<&Node::mates>(pool->second.sessions, n);
        ++pool->second.size;
        link<&Node::all>(by_heartbeat, n);
        ordered.insert(token);
        return n;
    }

    // Moves the session to its new place in both lists. It leaves and re-enters its pool's list
    // without touching the size, so a pool with this one session is not dropped in between and
    // n.pool stays valid. The heartbeat may change only while the node is in neither list, as link
    // sorts by it.
    void renew(Node& n, std::int64_t now) {
        unlink<&Node::mates>(n.pool->second.sessions, n);
        unlink<&Node::all>(by_heartbeat, n);
        n.last_heartbeat = now;
        link<&Node::mates>(n.pool->second.sessions, n);
        link<&Node::all>(by_heartbeat, n);
    }

    // Takes the session out of its pool (dropping the pool when it empties)
    // and out of the heartbeat order; the map entry stays.
    void detach(Node& n) {
        Pool& pool = n.pool->second;
        unlink<&Node::mates>(pool.sessions, n);
        // From here on n.pool and the reference `pool` are dead when this was the last session, so
        // nothing below may use them. The heartbeat order needs neither.
        if (--pool.size == 0) pools.erase(n.pool);
        unlink<&Node::all>(by_heartbeat, n);
    }

    void remove(Node& n) {
        detach(n);
        // Copied, because n.token points into the map entry that the last erase destroys.
        const Token key = *n.token;  // n and its key go with the erase
        ordered.erase(key);
        sessions.erase(key);
    }

    // The sessions whose token starts with `prefix`: none, the one, or two
    // of them (enough to call it ambiguous).
    std::vector<Node*> starting_with(std::string_view prefix) {
        std::vector<Node*> out;
        for (auto it = ordered.lower_bound(prefix); it != ordered.end() && out.size() < 2; ++it) {
            if (!TokenLess::view(*it).starts_with(prefix)) break;
            out.push_back(&sessions.find(*it)->second);
        }
        return out;
    }

    // The sessions removed, for the log and the eviction observer.
    std::vector<Released> remove_stale(std::int64_t now) {
        // Strictly older than the cutoff, so a session whose last heartbeat is exactly
        // SESSION_STALE_SECS ago stays. The head is the oldest session of the whole store, so the
        // loop ends at the first one to keep and costs nothing when none is stale.
        const std::int64_t cutoff = now - SESSION_STALE_SECS;
        std::vector<Released> removed;
        while (by_heartbeat.head && by_heartbeat.head->last_heartbeat < cutoff) {
            Node& n = *by_heartbeat.head;
            // The identifiers are copied before remove, which destroys the node and perhaps its
            // pool.
            removed.push_back(Released{n.pool->first.first, n.pool->first.second,
                                       std::string(n.token->data(), TOKEN_PREFIX_LEN)});
            remove(n);
        }
        return removed;
    }

    // Drops every session at once, with no unlinking one by one: the nodes go with the map, so the
    // list ends must be reset here or they would point at freed nodes. The count includes expired
    // and stale sessions.
    std::uint32_t clear() {
        const auto n = static_cast<std::uint32_t>(sessions.size());
        sessions.clear();  // keeps the bucket array
        pools.clear();
        ordered.clear();
        by_heartbeat = {};
        return n;
    }
};

}  // namespace detail

namespace {

constexpr std::string_view TARGET = "license_server::seat::session";

using detail::Node;
using detail::Token;

// The hash key of every token map in this process, chosen once at random.
std::array<std::uint64_t, 2> process_hash_key() {
    // A static local is initialised once even when several threads arrive together, so every
    // caller gets the same key.
    static const std::array<std::uint64_t, 2> key = [] {
        std::array<std::uint64_t, 2> k{};
        if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), sizeof k) != 1) {
            // The key only needs to be unpredictable from outside, and the
            // operating system's source serves for that as well.
            std::random_device rd;
            // Two draws of 32 bits fill one 64-bit word, the first in the upper half.
            for (auto& word : k) word = (std::uint64_t{rd()} << 32) | rd();
        }
        return k;
    }();
    return key;
}

// A fresh version 4 UUID in lower-case 8-4-4-4-12 form.
std::expected<Token, std::string> new_token() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        return std::unexpected(std::string("random: no random bytes for a session token"));
    }
    // Overwrites the upper four bits with 4 and keeps the lower four: 0xab becomes 0x4b. The next
    // line sets the top two bits to 10 in the same way, so 0xff becomes 0xbf. That leaves 122 of
    // the 128 bits random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    constexpr std::string_view hex = "0123456789abcdef";
    Token out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 hex digits. With
        // the 32 digits they make the 36 characters of a Token.
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = hex[b[i] >> 4];
        out[at++] = hex[b[i] & 0x0f];
    }
    return out;
}

StoreError poisoned() { return StoreError::broken(std::string(POISONED_LOCK_ERROR)); }

std::string prefix_of(const Token& token) { return std::string(token.data(), TOKEN_PREFIX_LEN); }

// Earliest checkout first, as a snapshot lists a pair's sessions.
void by_checkout(std::vector<SessionInfo>& sessions) {
    // The token prefix breaks ties between checkouts of the same second, so the order does not
    // depend on the order of heartbeats.
    std::ranges::sort(sessions, [](const SessionInfo& a, const SessionInfo& b) {
        return std::tie(a.checked_out_at, a.token_prefix) < std::tie(b.checked_out_at, b.token_prefix);
    });
}

}  // namespace

std::expected<std::string, std::string> random_session_token() {
    auto token = new_token();
    if (!token) return std::unexpected(std::move(token.error()));
    return std::string(token->data(), token->size());
}

SessionBackend::Result<std::vector<PoolCount>> SessionBackend::pool_counts() {
    auto snap = snapshot();
    if (!snap) return std::unexpected(std::move(snap.error()));
    std::vector<PoolCount> counts;
    counts.reserve(snap->pools.size());
    for (auto& pool : snap->pools) {
        counts.push_back(PoolCount{.license_id = std::move(pool.license_id),
                                   .product_id = std::move(pool.product_id),
                                   .seats_in_use = pool.seats_in_use});
    }
    return counts;
}

// Cuts a full snapshot down to the query. The limit is one allowance for all matching pools
// together, spent in snapshot order, not a limit for each pool.
SessionBackend::Result<Snapshot> SessionBackend::status_snapshot(const SnapshotQuery& query) {
    auto snap = snapshot();
    if (!snap) return std::unexpected(std::move(snap.error()));
    Snapshot out{.server_time = snap->server_time, .pools = {}, .sessions_omitted = 0};
    std::size_t room = query.limit;
    for (auto& pool : snap->pools) {
        if (!query.matches(pool.license_id, pool.product_id)) continue;
        // With a limit of 5 and pools of 3 and 4 sessions, the first is listed whole and leaves
        // room for 2; the second keeps its 2 oldest heartbeats and adds 2 to sessions_omitted.
        // Later pools are still listed, with no sessions but with their seats_in_use.
        if (pool.sessions.size() > room) {
            // The oldest heartbeats first, as the stores that pick do.
            std::ranges::stable_sort(pool.sessions, std::less<>{}, &SessionInfo::last_heartbeat);
            out.sessions_omitted += pool.sessions.size() - room;
            pool.sessions.resize(room);
            by_checkout(pool.sessions);
        }
        room -= pool.sessions.size();
        out.pools.push_back(std::move(pool));
    }
    return out;
}

// The names are gathered before the release, since afterwards there is nothing left to name. When
// the release fails its error is returned, not the list.
SessionBackend::Result<std::vector<Released>> SessionBackend::release_all_listed() {
    auto snap = snapshot();
    if (!snap) return std::unexpected(std::move(snap.error()));
    std::vector<Released> listed;
    for (const auto& pool : snap->pools) {
        for (const auto& info : pool.sessions) {
            listed.push_back(Released{.license_id = pool.license_id,
                                      .product_id = pool.product_id,
                                      .token_prefix = info.token_prefix});
        }
    }
    auto released = release_all();
    if (!released) return std::unexpected(std::move(released.error()));
    return listed;
}

std::int64_t system_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// For measuring ages only: steady_clock is not moved by changes of the system time, but its values
// have no meaning as dates and must not reach a client.
std::int64_t monotonic_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

SessionStore::SessionStore() : SessionStore(system_now, monotonic_now) {}


// One clock for both readings, so a clock set by hand moves expiry and the reported times
// together.
SessionStore::SessionStore(Clock clock) : SessionStore(clock, clock) {}

SessionStore::SessionStore(Clock wall, Clock monotonic) : SessionStore(std::move(wall), std::move(monotonic), {}) {}

SessionStore::SessionStore(Clock wall, Clock monotonic, TokenSource tokens)
    : wall_(std::move(wall)),
      monotonic_(std::move(monotonic)),
      tokens_(std::move(tokens)),
      index_(std::make_unique<detail::Index>(detail::TokenHash{process_hash_key()})) {}

// Takes a token from the given source, or makes a random one when none is set. A source's text
// must have exactly the length of a Token; its form and uniqueness are not checked, and a repeated
// token makes Index::add replace the older session.
std::expected<Token, std::string> SessionStore::next_token() {
    if (!tokens_) return new_token();
    auto made = tokens_();
    if (!made) return std::unexpected(std::move(made.error()));
    Token token{};
    if (made->size() != token.size()) return std::unexpected(std::string("token: not 36 characters"));
    std::memcpy(token.data(), made->data(), token.size());
    return token;
}

SessionStore::~SessionStore() = default;

// The one way to the index: f runs with the mutex held, and whatever it throws is turned into the
// poisoned error. That flag is not reset, so each later call fails without running its f. Results
// must carry copies, as nodes and pools may be gone once the mutex is released.
template <typename F>
auto SessionStore::locked(F&& f) -> Result<decltype(f())> {
    std::lock_guard lock(mu_);
    if (broken_) return std::unexpected(poisoned());
    try {
        return f();
    } catch (...) {
        // The indexes may be half-updated; nobody may trust them from now on.
        broken_ = true;
        return std::unexpected(poisoned());
    }
}

std::int64_t SessionStore::wall_now() {
    // A clock that fails breaks the store, as in every other operation; the
    // system's time stands in, and the next operation reports the break.
    auto now = locked([&] { return wall_(); });
    return now ? *now : system_now();
}

// The observer is written here and read in evicted and checkout without the mutex, so it has to be
// set before other threads use the store.
void SessionStore::set_eviction_observer(EvictionObserver observer) { on_evicted_ = std::move(observer); }

// Called after the mutex is released, so a slow observer does not hold up other clients. An empty
// list is neither logged nor reported.
void SessionStore::evicted(const std::vector<Released>& removed) const {
    if (removed.empty()) return;
    license_core::log::info(TARGET, "evicted stale sessions", {license_core::log::field("removed", removed.size())});
    if (on_evicted_) on_evicted_(removed);
}

SessionStore::Result<std::uint32_t> SessionStore::evict_stale() {
    auto removed = locked([&] { return index_->remove_stale(monotonic_()); });
    if (!removed) return std::unexpected(std::move(removed.error()));
    evicted(*removed);
    return static_cast<std::uint32_t>(removed->size());
}

SessionStore::Result<std::optional<CheckoutResult>> SessionStore::checkout(std::string_view license_id,
                                                                          std::string_view product_id,
                                                                          std::uint32_t max_seats,
                                                                          std::string_view peer,
                                                                          std::string_view subject) {
    // Drawn before taking the mutex: the random source may reseed from the
    // kernel, and a refused checkout merely wastes 16 bytes.
    auto token = next_token();
    if (!token) return std::unexpected(StoreError::broken(std::move(token.error())));

    std::vector<Released> removed;
    auto result = locked([&]() -> std::optional<CheckoutResult> {
        const std::int64_t now = monotonic_();
        removed = index_->remove_stale(now);
        const std::uint32_t in_use = detail::Index::count_active(index_->pool(license_id, product_id), now);
        // Expired sessions hold no seat even while they are stored: with a limit of 3 and 3 stored
        // sessions, one of them expired, in_use is 2 and the checkout is granted as seat 3. A
        // limit of 0 refuses everyone. Counting and adding happen under one hold of the mutex, so
        // two clients cannot both get the last seat.
        if (in_use >= max_seats) return std::nullopt;

        const std::int64_t wall = wall_();
        index_->add(*token, license_id, product_id, max_seats, now, wall, peer, subject);
        return CheckoutResult{std::string(token->data(), token->size()), wall, wall + SESSION_TTL_SECS, in_use + 1,
                              max_seats};
    });
    // Not logged here, but the observer hears of every eviction.
    if (result && !removed.empty() && on_evicted_) on_evicted_(removed);
    return result;
}

SessionStore::Result<std::optional<Grant>> SessionStore::checkout_best(std::string_view product_id,
                                                                      std::span<const Candidate> candidates,
                                                                      std::string_view peer,
                                                                      std::string_view subject) {
    auto token = next_token();
    if (!token) return std::unexpected(StoreError::broken(std::move(token.error())));

    struct Outcome {
        std::vector<Released> evicted;
        std::optional<Grant> grant;
    };
    auto outcome = locked([&] {
        Outcome out;
        const std::int64_t now = monotonic_();
        out.evicted = index_->remove_stale(now);

        // The first candidate with the most free seats: what a stable sort by
        // free seats, largest first, puts in front.
        std::optional<std::size_t> best;
        std::uint32_t best_free = 0;
        std::uint32_t best_in_use = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto in_use = detail::Index::count_active(index_->pool(candidates[i].license_id, product_id), now);
            // Full candidates are passed over before the subtraction, which is unsigned and would
            // wrap to a huge number when more seats are in use than allowed.
            if (candidates[i].max_seats <= in_use) continue;
            const std::uint32_t free = candidates[i].max_seats - in_use;
            // Strictly greater, so the earlier candidate wins a tie. Limits of 5, 10 and 4 with 3,
            // 8 and 1 in use leave 2, 2 and 3 free: the second does not displace the first, the
            // third does.
            if (free > best_free) {
                best = i;
                best_free = free;
                best_in_use = in_use;
            }
        }
        // A refusal still returns the outcome, because the evictions made above have to reach the
        // observer.
        if (!best) return out;

        const Candidate& chosen = candidates[*best];
        const std::int64_t wall = wall_();
        index_->add(*token, chosen.license_id, product_id, chosen.max_seats, now, wall, peer, subject);
        out.grant = Grant{*best, CheckoutResult{std::string(token->data(), token->size()), wall,
                                                wall + SESSION_TTL_SECS, best_in_use + 1, chosen.max_seats}};
        return out;
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    evicted(outcome->evicted);
    return std::move(outcome->grant);
}

SessionStore::Result<Checkout> SessionStore::checkout_best(std::string_view product_id,
                                                          std::span<const Candidate> candidates,
                                                          std::string_view peer, std::string_view subject,
                                                          const policy::Policy* policy) {
    // Without rules the plain choice by free seats applies, and the sessions need not be walked.
    if (!policy || policy->empty()) {
        auto granted = checkout_best(product_id, candidates, peer, subject);
        if (!granted) return std::unexpected(std::move(granted.error()));
        return Checkout::of(std::move(*granted));
    }
    auto token = next_token();
    if (!token) return std::unexpected(StoreError::broken(std::move(token.error())));

    std::vector<policy::Document> documents;
    documents.reserve(candidates.size());
    for (const auto& c : candidates) documents.push_back({c.license_id, c.max_seats});
    const policy::Identity who{subject, policy::parse_address(peer)};
    // Counts nothing: worked out before the mutex is taken.
    const auto plan = policy::plan(*policy, product_id, documents, who);
    // Limits per client depend on who is asking, so they cannot be kept with a session as
    // counts_for is; they are picked out here and counted afresh in the walk. The pointers lead
    // into plan.bounds, which must not change while they are used.
    std::vector<const policy::Bound*> per_client;
    for (const auto& b : plan.bounds) {
        if (b.kind == policy::Kind::PerClient) per_client.push_back(&b);
    }
    std::unordered_map<std::string_view, std::uint32_t> candidate_of;
    for (std::size_t d = 0; d < candidates.size(); ++d) {
        // Keyed by views of the candidates' own strings, which outlive the map. When a licence is
        // listed twice the first position stays, as emplace does not overwrite.
        candidate_of.emplace(candidates[d].license_id, static_cast<std::uint32_t>(d));
    }

    struct Outcome {
        std::vector<Released> evicted;
        Checkout checkout;
    };
    auto outcome = locked([&] {
        Outcome out;
        const std::int64_t now = monotonic_();
        out.evicted = index_->remove_stale(now);

        // The live sessions of every document of the product, those out of
        // the candidates too (product-wide rules count them), measured as
        // policy::tally does, each holder matched once per policy.
        policy::Usage usage;
        usage.documents.assign(candidates.size(), 0);
        usage.rules.assign(policy->rules.size(), 0);
        for (auto& [key, pool] : index_->pools) {
            if (key.second != product_id) continue;
            const auto at = candidate_of.find(key.first);
            // ALL_DOCUMENTS marks a pool whose licence is not among the candidates. Its sessions
            // count towards rules but have no entry in usage.documents.
            const std::uint32_t document = at == candidate_of.end() ? policy::ALL_DOCUMENTS : at->second;
            for (Node* n = pool.sessions.head; n; n = n->mates.next) {
                if (detail::expires_at(*n) <= now) continue;
                if (document != policy::ALL_DOCUMENTS) ++usage.documents[document];
                // Generation 0 is never taken as already matched. A new node has `tagged` 0 and an
                // empty counts_for, so without the first test a policy of generation 0 would seem
                // to match no session at all.
                if (policy->generation == 0 || n->tagged != policy->generation) {
                    const auto address = policy::parse_address(n->peer);
                    n->counts_for = policy::counted_by(*policy, product_id, key.first, {n->subject, address});
                    n->tagged = policy->generation;
                }
                for (const auto r : n->counts_for) ++usage.rules[r];
                // Sessions of the same subject count towards the asker's own limits, each bound
                // taking those of its one document or, with ALL_DOCUMENTS, of the whole product.
                if (n->subject != subject) continue;
                for (const auto* b : per_client) {
                    if (b->document == policy::ALL_DOCUMENTS || b->document == document) ++usage.rules[b->rule];
                }
            }
        }

        auto decision = policy::decide(*policy, product_id, documents, plan, usage, subject);
        // Both refusals leave through `out` as well, so the evictions are reported whatever the
        // decision.
        switch (decision.outcome) {
            case policy::Decision::Outcome::NotPermitted:
                out.checkout = {Checkout::Outcome::NotPermitted, std::nullopt, std::move(decision.message)};
                return out;
            case policy::Decision::Outcome::NoSeats:
                // Every seat in use is no news of the policy's: today's plain refusal.
                if (decision.message == policy::ALL_SEATS_IN_USE) decision.message.clear();
                out.checkout = {Checkout::Outcome::NoSeats, std::nullopt, std::move(decision.message)};
                return out;
            case policy::Decision::Outcome::Grant:
                break;
        }
        const std::size_t chosen = decision.document;
        const Candidate& c = candidates[chosen];
        // Counted before the new session is added, hence the in_use + 1 in the reply.
        const std::uint32_t in_use = detail::Index::count_active(index_->pool(c.license_id, product_id), now);
        const std::int64_t wall = wall_();
        index_->add(*token, c.license_id, product_id, c.max_seats, now, wall, peer, subject);
        out.checkout.outcome = Checkout::Outcome::Grant;
        out.checkout.grant = Grant{chosen, CheckoutResult{std::string(token->data(), token->size()), wall,
                                                          wall + SESSION_TTL_SECS, in_use + 1, c.max_seats}};
        return out;
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    evicted(outcome->evicted);
    return std::move(outcome->checkout);
}

SessionStore::Result<std::optional<HeartbeatResult>> SessionStore::heartbeat(std::string_view token,
                                                                            std::string_view peer) {
    // Stale sessions go first, under a lock of their own, so a client that was silent for too long
    // finds its token unknown and gets no value back. A session that has merely expired is still
    // stored and is renewed for a full term.
    if (auto evicted = evict_stale(); !evicted) return std::unexpected(std::move(evicted.error()));

    return locked([&]() -> std::optional<HeartbeatResult> {
        const std::int64_t now = monotonic_();
        detail::Node* n = index_->find(token);
        if (!n) return std::nullopt;
        const std::int64_t wall = wall_();
        // Renewed before the count at the end, so that a session which had expired is counted
        // again in its own reply.
        index_->renew(*n, now);
        n->heartbeat_wall = wall;
        n->last_peer = peer;
        const auto& [license_id, product_id] = n->pool->first;
        return HeartbeatResult{license_id, product_id, wall, wall + SESSION_TTL_SECS,
                               detail::Index::count_active(&n->pool->second, now)};
    });
}

// Evicts nothing, so even a stale session that is still stored can be checked in and is reported
// as such.
SessionStore::Result<std::optional<CheckinResult>> SessionStore::checkin(std::string_view token) {
    return locked([&]() -> std::optional<CheckinResult> {
        const std::int64_t now = monotonic_();
        detail::Node* n = index_->find(token);
        if (!n) return std::nullopt;
        const auto pool = n->pool;
        // Read before the removal, after which the iterator is dead if the pool went with the
        // session; seats_in_use then keeps its 0. Otherwise the iterator is still valid: 3 stored
        // sessions, one of them expired, leave 1 in use after a live one checks in.
        const bool last = pool->second.size == 1;  // the pool goes with its last session
        CheckinResult result{pool->first.first, pool->first.second, n->max_seats, 0};
        index_->remove(*n);
        if (!last) result.seats_in_use = detail::Index::count_active(&pool->second, now);
        return result;
    });
}

SessionStore::Result<std::uint32_t> SessionStore::active_count(std::string_view license_id,
                                                               std::string_view product_id) {
    if (auto evicted = evict_stale(); !evicted) return std::unexpected(std::move(evicted.error()));

    return locked([&] { return detail::Index::count_active(index_->pool(license_id, product_id), monotonic_()); });
}

SessionStore::Result<Snapshot> SessionStore::snapshot() {
    struct Outcome {
        std::vector<Released> evicted;
        Snapshot snapshot;
    };
    auto outcome = locked([&] {
        Outcome out;
        const std::int64_t now = monotonic_();
        out.evicted = index_->remove_stale(now);
        out.snapshot.server_time = wall_();
        out.snapshot.pools.reserve(index_->pools.size());
        for (const auto& [key, pool] : index_->pools) {
            // The count leaves out expired sessions while the list below holds every stored one,
            // so a pool may list more sessions than it has seats in use.
            PoolInfo info{key.first, key.second, detail::Index::count_active(&pool, now), {}};
            info.sessions.reserve(pool.size);
            for (const detail::Node* n = pool.sessions.head; n; n = n->mates.next) {
                // The wall-clock times are what the client was told. Whether the session still
                // counts is judged by the monotonic clock, so the two can differ after a change of
                // the system time.
                info.sessions.push_back(SessionInfo{prefix_of(*n->token), n->peer, n->last_peer, n->subject,
                                                    n->checked_out_wall, n->heartbeat_wall,
                                                    n->heartbeat_wall + SESSION_TTL_SECS});
            }
            std::ranges::sort(info.sessions, [](const SessionInfo& a, const SessionInfo& b) {
                return std::tie(a.checked_out_at, a.token_prefix) < std::tie(b.checked_out_at, b.token_prefix);
            });
            out.snapshot.pools.push_back(std::move(info));
        }
        return out;
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    evicted(outcome->evicted);
    return std::move(outcome->snapshot);
}

SessionStore::Result<Snapshot> SessionStore::status_snapshot(const SnapshotQuery& query) {
    struct Outcome {
        std::vector<Released> evicted;
        Snapshot snapshot;
    };
    auto outcome = locked([&] {
        Outcome out;
        const std::int64_t now = monotonic_();
        out.evicted = index_->remove_stale(now);
        out.snapshot.server_time = wall_();
        std::size_t room = query.limit;
        // The empty product id sorts before every other, so this finds the licence's first pool,
        // and the loop breaks at the next licence. Without a licence in the query it starts at the
        // beginning.
        auto it = query.license_id ? index_->pools.lower_bound(detail::PoolView{*query.license_id, {}})
                                   : index_->pools.begin();
        for (; it != index_->pools.end(); ++it) {
            const auto& [key, pool] = *it;
            if (query.license_id && key.first != *query.license_id) break;
            if (!query.matches(key.first, key.second)) continue;
            PoolInfo info{key.first, key.second, detail::Index::count_active(&pool, now), {}};
            // Once the room is used up this is 0, and the loop goes on: later pools are still
            // listed with their counts, and their sessions add to sessions_omitted.
            const std::size_t listed = std::min<std::size_t>(room, pool.size);
            info.sessions.reserve(listed);
            // Pool lists run oldest heartbeat first.
            for (const detail::Node* n = pool.sessions.head; n && info.sessions.size() < listed; n = n->mates.next) {
                info.sessions.push_back(SessionInfo{prefix_of(*n->token), n->peer, n->last_peer, n->subject,
                                                    n->checked_out_wall, n->heartbeat_wall,
                                                    n->heartbeat_wall + SESSION_TTL_SECS});
            }
            by_checkout(info.sessions);
            room -= listed;
            out.snapshot.sessions_omitted += pool.size - listed;
            out.snapshot.pools.push_back(std::move(info));
        }
        return out;
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    evicted(outcome->evicted);
    return std::move(outcome->snapshot);
}

// Only reads: stale sessions are skipped, not evicted, so asking for counts changes nothing and
// calls no observer.
SessionStore::Result<std::vector<PoolCount>> SessionStore::pool_counts() {
    return locked([&] {
        const std::int64_t now = monotonic_();
        const std::int64_t cutoff = now - SESSION_STALE_SECS;
        std::vector<PoolCount> counts;
        counts.reserve(index_->pools.size());
        for (const auto& [key, pool] : index_->pools) {
            // Pool lists run oldest heartbeat first: the stale and expired
            // sessions are at the front.
            std::uint32_t live = pool.size;
            for (const detail::Node* s = pool.sessions.head;
                 s && (s->last_heartbeat < cutoff || detail::expires_at(*s) <= now); s = s->mates.next) {
                --live;
            }
            // A pool whose stored sessions are all stale or expired is left out instead of being
            // reported with 0.
            if (live != 0) counts.push_back({key.first, key.second, live});
        }
        return counts;
    });
}

std::expected<std::optional<Released>, ReleaseError> SessionStore::release_prefix(std::string_view prefix) {
    // Turned away before the lock is taken, so a short prefix evicts nothing.
    if (prefix.size() < TOKEN_PREFIX_LEN) {
        return std::unexpected(ReleaseError{ReleaseError::Kind::ShortPrefix, std::string(SHORT_PREFIX_ERROR)});
    }
    struct Outcome {
        std::vector<Released> evicted;
        bool ambiguous = false;
        std::optional<Released> released;
    };
    auto outcome = locked([&] {
        Outcome out;
        // Evicting first keeps a stale session from making the prefix ambiguous or from being
        // released in place of a live one.
        out.evicted = index_->remove_stale(monotonic_());
        const auto matches = index_->starting_with(prefix);
        if (matches.size() > 1) {
            out.ambiguous = true;
            return out;
        }
        if (!matches.empty()) {
            detail::Node* match = matches.front();
            // Filled in before the removal, which frees the node and perhaps the pool these names
            // come from.
            out.released = Released{match->pool->first.first, match->pool->first.second, prefix_of(*match->token)};
            index_->remove(*match);
        }
        return out;
    });
    if (!outcome) return std::unexpected(ReleaseError::from(std::move(outcome.error())));
    evicted(outcome->evicted);
    if (outcome->ambiguous) {
        return std::unexpected(ReleaseError{ReleaseError::Kind::AmbiguousPrefix, std::string(AMBIGUOUS_PREFIX_ERROR)});
    }
    return std::move(outcome->released);
}

SessionStore::Result<std::vector<Released>> SessionStore::release_license(std::string_view license_id) {
    struct Outcome {
        std::vector<Released> evicted;
        std::vector<Released> released;
    };
    auto outcome = locked([&] {
        Outcome out;
        out.evicted = index_->remove_stale(monotonic_());
        auto& pools = index_->pools;
        auto it = pools.lower_bound(detail::PoolView{license_id, {}});
        while (it != pools.end() && it->first.first == license_id) {
            // Taken before the inner loop, whose last removal erases the pool `it` points at.
            // Other map iterators survive that, so `next` stays good.
            const auto next = std::next(it);
            // Pools are never empty, and the last removal drops this one.
            for (bool last = false; !last;) {
                detail::Node& n = *it->second.sessions.head;
                // Has to be read before the removal: afterwards the pool may no longer exist to be
                // asked for its size.
                last = it->second.size == 1;
                out.released.push_back(Released{it->first.first, it->first.second, prefix_of(*n.token)});
                index_->remove(n);
            }
            it = next;
        }
        return out;
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    evicted(outcome->evicted);
    return std::move(outcome->released);
}

SessionStore::Result<std::uint32_t> SessionStore::release_all() {
    return locked([&] { return index_->clear(); });
}

SessionStore::Result<std::vector<Released>> SessionStore::release_all_listed() {
    // Listing and clearing share one hold of the mutex, so the list names exactly the sessions
    // that were dropped, expired and stale ones included. They count as released, and the eviction
    // observer is not called.
    return locked([&] {
        std::vector<Released> released;
        released.reserve(index_->sessions.size());
        for (const auto& [token, node] : index_->sessions) {
            released.push_back(Released{node.pool->first.first, node.pool->first.second, prefix_of(token)});
        }
        index_->clear();
        return released;
    });
}

}  // namespace license_server::seat::session
