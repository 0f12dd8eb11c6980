// Where the seat sessions of a server live, and what every place that holds
// them answers. The handlers, the start-up summary and the shutdown only use
// SessionBackend; two implementations exist: SessionStore (seat/session.hpp),
// in this process's memory, and RedisBackend (seat/redis_backend.hpp), shared
// by every replica that names the same Redis and key prefix.
//
// The rules are the same everywhere: a session is active while its latest
// checkout or heartbeat lies less than SESSION_TTL_SECS in the past, and it is
// removed at the next eviction once that lies more than SESSION_STALE_SECS in
// the past. Each operation is atomic against every other one on the same
// sessions, also across replicas.
//
// Thread rules: every implementation is safe to call from any number of
// threads at once. A call may block its thread for a bounded time (the shared
// backend waits up to its request timeout), so callers run it on a work pool,
// never on an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace license_server::seat::policy {
struct Policy;  // seat/policy.hpp
}  // namespace license_server::seat::policy

namespace license_server::seat::session {

// A session's expiry lies this far after its checkout or latest heartbeat.
inline constexpr std::int64_t SESSION_TTL_SECS = 120;
// A session whose checkout or latest heartbeat lies more than this far in the
// past is removed at the next eviction, whatever its expiry says.
inline constexpr std::int64_t SESSION_STALE_SECS = 90;

// A granted seat. Times are wall-clock times.
struct CheckoutResult {
    std::string session_token;
    std::int64_t server_time = 0;
    std::int64_t session_expires_at = 0;
    std::uint32_t seats_in_use = 0;  // active sessions of the document, this one included
    std::uint32_t max_seats = 0;
};

// A kept seat. Times are wall-clock times.
struct HeartbeatResult {
    std::string license_id;
    std::string product_id;
    std::int64_t server_time = 0;
    std::int64_t session_expires_at = 0;
    std::uint32_t seats_in_use = 0;  // active sessions of the pair, this one included
};

// A returned seat.
struct CheckinResult {
    std::string license_id;
    std::string product_id;
    std::uint32_t max_seats = 0;
    std::uint32_t seats_in_use = 0;  // active sessions of the pair that remain
    // A shared store that could not be reached took the check-in into its
    // queue, to apply once it is back: the other fields are empty.
    bool queued = false;
};

// Session tokens are shown and matched by this many leading characters.
inline constexpr std::size_t TOKEN_PREFIX_LEN = 8;

inline constexpr std::string_view SHORT_PREFIX_ERROR = "release: token prefix shorter than 8 characters";
inline constexpr std::string_view AMBIGUOUS_PREFIX_ERROR = "release: token prefix matches more than one session";

// An admin view of one session, for the status of a running server. Times
// are wall-clock times: those the client was given.
struct SessionInfo {
    std::string token_prefix;  // the first TOKEN_PREFIX_LEN characters; the whole token never leaves the store
    std::string peer;          // address at checkout
    std::string last_peer;     // address at the latest heartbeat (at checkout until the first one)
    std::string subject;       // client certificate subject CN at checkout; empty when unknown
    std::int64_t checked_out_at = 0;
    std::int64_t last_heartbeat = 0;
    std::int64_t expires_at = 0;
};

// The sessions of one (license_id, product_id) pair.
struct PoolInfo {
    std::string license_id;
    std::string product_id;
    std::uint32_t seats_in_use = 0;     // active sessions: all of `sessions`
    std::vector<SessionInfo> sessions;  // earliest checkout first
};

// How many sessions of one (license_id, product_id) pair are live.
struct PoolCount {
    std::string license_id;
    std::string product_id;
    std::uint32_t seats_in_use = 0;
};

// Every live session at one moment, stale ones evicted first.
struct Snapshot {
    std::int64_t server_time = 0;  // wall clock
    std::vector<PoolInfo> pools;   // by license_id, then product_id (bytes); only pairs with sessions
    // Sessions counted in the pools' seats_in_use but not listed (a status's
    // limit); 0 for a whole snapshot.
    std::uint64_t sessions_omitted = 0;
};

// Which pairs a status shows, and how many of their sessions it lists.
struct SnapshotQuery {
    std::optional<std::string> license_id{};  // only this document's pairs
    std::optional<std::string> product_id{};  // only this product's pairs
    // Sessions listed at most, over all pairs. The pairs' counts are always
    // complete; each pair lists its sessions with the oldest heartbeats first
    // until the limit is reached, shown by checkout time as in a snapshot.
    std::size_t limit = SIZE_MAX;

    bool matches(std::string_view license, std::string_view product) const {
        return (!license_id || *license_id == license) && (!product_id || *product_id == product);
    }
};

// A document checkout may place a session on.
struct Candidate {
    std::string_view license_id;
    std::uint32_t max_seats = 0;
};

// A seat granted by checkout_best: the candidate it went to and the result.
struct Grant {
    std::size_t candidate = 0;  // index into the candidates passed in
    CheckoutResult result;
};

// What a checkout under a seat policy came to.
struct Checkout {
    enum class Outcome {
        Grant,         // `grant` holds the seat
        NotPermitted,  // the policy's allow or deny lists shut the client out
        NoSeats,       // no seat free to this client (all in use, or kept by a reservation or limit)
    };
    Outcome outcome = Outcome::NoSeats;
    std::optional<Grant> grant;
    // NotPermitted, NoSeats: the policy's reason for the client; empty when
    // simply every seat is in use.
    std::string message;

    // A checkout without a policy: a grant, or no seat.
    static Checkout of(std::optional<Grant> granted) {
        Checkout out;
        if (granted) out.outcome = Outcome::Grant;
        out.grant = std::move(granted);
        return out;
    }
};

// A session ended by an admin release.
struct Released {
    std::string license_id;
    std::string product_id;
    std::string token_prefix;
};

// Told of the sessions an eviction removed as stale, after the store's mutex
// is released: wherever "evicted stale sessions" is logged. Called on the
// evicting caller's thread, so it must be cheap and must not call back into
// the store.
using EvictionObserver = std::function<void(std::span<const Released>)>;

// The message of an operation that could not reach a shared session store.
inline constexpr std::string_view UNAVAILABLE_ERROR = "session store unavailable";

// Why a session store operation did nothing. Callers decide by the kind; the
// message is for the log.
struct StoreError {
    enum class Kind {
        Broken,       // the store failed (a broken memory store, a malformed reply, no random bytes)
        Unavailable,  // a shared store did not answer in time; it may again later
    };
    Kind kind = Kind::Broken;
    std::string message;

    static StoreError broken(std::string message) { return {Kind::Broken, std::move(message)}; }
    static StoreError unavailable() { return {Kind::Unavailable, std::string(UNAVAILABLE_ERROR)}; }
    bool operator==(const StoreError&) const = default;
};

// When the request being handled on this thread arrived at the server. A
// shared store's wait for its reply counts from there, so a request that
// queued for a thread first still gets its answer within the store's request
// timeout of its arrival. Set by the connection code around the handler;
// unset elsewhere (the wait then counts from the store call).
class RequestArrival {
public:
    explicit RequestArrival(std::chrono::steady_clock::time_point at) : before_(current_) { current_ = at; }
    ~RequestArrival() { current_ = before_; }
    RequestArrival(const RequestArrival&) = delete;
    RequestArrival& operator=(const RequestArrival&) = delete;

    static std::optional<std::chrono::steady_clock::time_point> current() { return current_; }

private:
    std::optional<std::chrono::steady_clock::time_point> before_;
    static inline thread_local std::optional<std::chrono::steady_clock::time_point> current_;
};

// Why a release by token prefix released nothing.
struct ReleaseError {
    enum class Kind {
        Store,            // the store is broken: message is POISONED_LOCK_ERROR
        Unavailable,      // a shared store did not answer in time
        ShortPrefix,      // fewer than TOKEN_PREFIX_LEN characters
        AmbiguousPrefix,  // more than one session matches
    };
    Kind kind = Kind::Store;
    std::string message;

    // The store's own failure, as a release's.
    static ReleaseError from(StoreError error) {
        return {error.kind == StoreError::Kind::Unavailable ? Kind::Unavailable : Kind::Store, std::move(error.message)};
    }
};

// A fresh random version 4 UUID in lower-case 8-4-4-4-12 form, from the
// OpenSSL CSPRNG.
std::expected<std::string, std::string> random_session_token();

class SessionBackend {
public:
    template <typename T>
    using Result = std::expected<T, StoreError>;

    virtual ~SessionBackend() = default;

    // What the start-up summary shows as `sessions=`: "in-memory", or the
    // store's address (never a password).
    virtual std::string describe() const = 0;
    // True when other servers use the same sessions: an ordered stop then
    // leaves them in place for the replicas that serve those clients.
    virtual bool shared() const = 0;

    // Removes stale sessions, then opens a session on the candidate with the
    // most free seats (max_seats minus its active sessions), the earliest in
    // `candidates` among equals; candidates without a free seat are skipped.
    // Nothing when none has a free seat. Logs "evicted stale sessions" when
    // any went. `peer` and `subject` are kept for the admin view.
    virtual Result<std::optional<Grant>> checkout_best(std::string_view product_id,
                                                       std::span<const Candidate> candidates,
                                                       std::string_view peer = {}, std::string_view subject = {}) = 0;
    // The same under a seat policy, decided atomically with the insert: the
    // requesting identity is `subject` (its certificate's CN) and `peer` (as
    // format_peer writes it); the policy decides among the candidates over
    // the product's live sessions and their holders (seat/policy.hpp). A
    // null or empty `policy` is exactly the overload above.
    virtual Result<Checkout> checkout_best(std::string_view product_id, std::span<const Candidate> candidates,
                                           std::string_view peer, std::string_view subject,
                                           const policy::Policy* policy) = 0;
    // Removes stale sessions, then renews the session and records `peer` as
    // its last peer; nothing for an unknown token.
    virtual Result<std::optional<HeartbeatResult>> heartbeat(std::string_view token, std::string_view peer = {}) = 0;
    // Removes the session, without evicting anything; nothing for an unknown token.
    virtual Result<std::optional<CheckinResult>> checkin(std::string_view token) = 0;
    // Removes stale sessions, then the number of active sessions of the pair.
    virtual Result<std::uint32_t> active_count(std::string_view license_id, std::string_view product_id) = 0;
    // Removes stale sessions, then lists every session at one moment.
    virtual Result<Snapshot> snapshot() = 0;
    // Removes stale sessions, then the pairs `query` asks for with their
    // complete counts and at most query.limit sessions listed. This one cuts
    // a whole snapshot; a store that can pick without visiting every session
    // overrides it.
    virtual Result<Snapshot> status_snapshot(const SnapshotQuery& query);
    // The live sessions of every pair that has any, by license_id, then
    // product_id (bytes). Changes nothing: stale sessions are left out of the
    // counts but stay until the next eviction. This one counts a snapshot's
    // pools, so it evicts as snapshot() does; a store that can count without
    // changing anything overrides it.
    virtual Result<std::vector<PoolCount>> pool_counts();
    // Removes stale sessions, then ends the one session whose token starts
    // with `prefix` (at least TOKEN_PREFIX_LEN characters, compared byte for
    // byte); nothing when no session matches, and a refusal when several do.
    virtual std::expected<std::optional<Released>, ReleaseError> release_prefix(std::string_view prefix) = 0;
    // Removes stale sessions, then ends every session of the document
    // `license_id`, whatever their product; the sessions released.
    virtual Result<std::vector<Released>> release_license(std::string_view license_id) = 0;
    // Removes every stale session; logs "evicted stale sessions" when any went.
    virtual Result<std::uint32_t> evict_stale() = 0;
    // Removes every session, silently; returns how many there were.
    virtual Result<std::uint32_t> release_all() = 0;
    // The same, listing the sessions removed (in no particular order). This
    // one lists a snapshot, then releases: a store that can do both at once
    // overrides it.
    virtual Result<std::vector<Released>> release_all_listed();

    // The wall-clock time results are stamped with, in seconds since the Unix
    // epoch: what licence validity windows are judged against.
    virtual std::int64_t wall_now() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Nothing when the store takes writes; else why not (a shared store that
    // cannot be reached, or answers writes with an error: read-only after a
    // failover, out of memory). What /healthz reports. Changes nothing that
    // a reader could see.
    virtual Result<void> probe_writes() { return {}; }

    // After a shared store was found emptied (restarted without its data),
    // for one stale period: heartbeats of sessions it lost may restore them
    // (restore), and checkouts are refused as unavailable meanwhile.
    virtual bool restoring() { return false; }
    // Opens the session `token` again, as checkout_best would open a new one
    // (the candidate with the most free seats, while seats remain); nothing
    // when no candidate has a free seat. Only while restoring().
    virtual Result<std::optional<Grant>> restore(std::string_view /*token*/, std::string_view /*product_id*/,
                                                 std::span<const Candidate> /*candidates*/,
                                                 std::string_view /*peer*/ = {}) {
        return std::nullopt;
    }

    // Replaces the eviction observer (empty: none). Not synchronised with the
    // operations: set it before the store is shared.
    virtual void set_eviction_observer(EvictionObserver observer) = 0;
};

}  // namespace license_server::seat::session
