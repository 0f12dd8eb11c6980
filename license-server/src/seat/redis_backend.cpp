/*
 * Carries out seat operations by running one Lua script each through link_ and decoding the flat,
 * positional replies into grants, snapshots and release results. Replies pass through checked(),
 * which consumes element 0 (the evicted sessions), so the operations read from index 1 on.
 * Check-ins the store was unavailable for, and failed checkouts whose script may have run, go to a
 * queue that the applier_ thread works off by running the check-in script. deferred_mu_ guards
 * that queue, applying_ and stopping_. For a while after the store was found emptied, new
 * checkouts answer unavailable while restore() reopens sessions under their old tokens.
 */
#include "seat/redis_backend.hpp"

#include "license_core/log.hpp"
#include "seat/policy.hpp"

#include <fmt/format.h>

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

// An index past the end reads as empty text, so a short reply needs no bounds check here. The
// reference points into the reply, or to the static string, and must not outlive the reply.
const std::string& text_at(const Reply& r, std::size_t i) {
    static const std::string empty;
    return i < r.elements.size() ? r.elements[i].text : empty;
}

long long int_at(const Reply& r, std::size_t i) { return i < r.elements.size() ? r.elements[i].integer : 0; }

// Text that does not start with a number, or one that does not fit, leaves v at 0; trailing
// characters are ignored, so "12x" gives 12.
std::int64_t number(const std::string& text) {
    std::int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// A negative count is taken as 0, since the plain cast would turn -1 into 4294967295.
std::uint32_t count_of(long long v) { return v < 0 ? 0 : static_cast<std::uint32_t>(v); }

std::string prefix_of(std::string_view token) { return std::string(token.substr(0, TOKEN_PREFIX_LEN)); }

// Logs what the script's eviction removed (its first element).
void log_evicted(const Reply& r, const EvictionObserver& observer) {
    if (r.elements.empty()) return;
    const auto& triples = r.elements[0].elements;  // license, product, token of each
    // Whole triples are counted, as in the loop below: 7 elements make 2 sessions and the seventh
    // is ignored.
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
    // Runs on the thread that made the call, which may be applier_, and before the operation
    // returns its result. deferred_mu_ is not held at this point.
    observer(released);
}

// The script's reply: an array with the evicted sessions first.
std::expected<Reply, StoreError> checked(const EvictionObserver& observer, std::expected<Reply, StoreError> reply) {
    // The store's own error goes through unchanged, because checkin() tells Unavailable from the
    // other kinds.
    if (!reply) return reply;
    // Past this test elements[0] exists and is an array, which evict_stale() relies on when it
    // indexes it directly.
    if (reply->kind != Reply::Kind::Array || reply->elements.empty() ||
        reply->elements[0].kind != Reply::Kind::Array) {
        return std::unexpected(malformed());
    }
    // Reported before the caller decodes the rest: the evicted sessions are gone from the store
    // even if the remainder turns out malformed.
    log_evicted(*reply, observer);
    return reply;
}

// How long the queue of check-ins waits after the store failed one.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(250);
// The key a session records for each reserve or max rule it counts for: the
// rule's scope, kind and `for`, not its number, so that a reload that only
// changes the number goes on counting the sessions granted before it.
std::string rule_key(const policy::Rule& rule) {
    // The \x1f separators keep neighbouring fields apart, so "ab" with "c" and "a" with "bc" give
    // different texts. Sessions carry the resulting key in the store: after a change to this
    // format or to the hash, sessions granted earlier no longer count for their rules.
    const auto text = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", rule.product, rule.license, static_cast<int>(rule.kind),
                                  static_cast<int>(rule.who.kind), rule.who.text);
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    // Read as unsigned char so that bytes from 0x80 up hash alike whether or not the platform's
    // char is signed.
    for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    // Fixed at 16 hex digits, so 255 becomes 00000000000000ff. A key holds no space, which the
    // space-separated tags of a checkout depend on.
    return fmt::format("{:016x}", h);
}

// rule_key of every rule of `policy`, worked out once per policy and thread.
const std::vector<std::string>& rule_keys(const policy::Policy& policy) {
    thread_local std::uint64_t generation = 0;
    thread_local std::vector<std::string> keys;
    // Generation 0 is not cached, so such a policy has its keys worked out on each call. The
    // returned reference is to this thread's vector, and a later call on the same thread with
    // another policy overwrites it.
    if (policy.generation == 0 || generation != policy.generation || keys.size() != policy.rules.size()) {
        keys.clear();
        for (const auto& rule : policy.rules) keys.push_back(rule_key(rule));
        generation = policy.generation;
    }
    return keys;
}

// The letter by which the CheckoutPolicy script is told a bound's kind. Kinds other than Reserve
// and PerClient go out as 'M', so a new kind that is counted differently needs its own letter here
// and in the script.
char bound_kind(policy::Kind kind) {
    switch (kind) {
        case policy::Kind::Reserve: return 'R';
        case policy::Kind::PerClient: return 'P';
        default: return 'M';
    }
}

}  // namespace

// The thread starts at once and uses link_, the mutex, the condition variable and the queue.
// Members are initialised in the order of their declaration, so applier_ must be declared after
// all of these.
RedisBackend::RedisBackend(RedisOptions options)
    : link_(std::make_unique<RedisLink>(std::move(options))), applier_([this] { apply_deferred(); }) {}

RedisBackend::~RedisBackend() {
    {
        std::lock_guard lock(deferred_mu_);
        // Set under the lock so that applier_ cannot test stopping_, miss the change and then
        // sleep through the notification.
        stopping_ = true;
    }
    deferred_cv_.notify_all();
    // Waits for a call in progress and for what the store still takes from the queue; the members
    // applier_ uses are destroyed after this.
    applier_.join();
}

std::size_t RedisBackend::queued_checkins() const {
    std::lock_guard lock(deferred_mu_);
    // Includes the check-in being sent at the moment, which stays queued until the store has taken
    // it.
    return deferred_.size();
}

namespace {

void log_dropped(const std::string& token, bool undo, std::string_view reason) {
    log::warn(TARGET, undo ? "refused checkout not undone" : "checkin not recorded",
              {field("token_prefix", prefix_of(token)), field("reason", reason)});
}

}  // namespace

// Queues a check-in for applier_. With undo set, it takes back a checkout whose caller was told it
// failed; otherwise it is a client's own check-in. The flag changes the log messages, not what is
// sent.
void RedisBackend::defer(std::string token, bool undo) {
    {
        std::lock_guard lock(deferred_mu_);
        const auto limit = link_->options().checkin_queue_limit;
        // A limit of 0 turns the queue off. It is handled apart because the loop below would
        // otherwise look for a victim in an empty queue.
        if (limit == 0) {
            log_dropped(token, undo, "queue full");
            return;
        }
        while (deferred_.size() >= limit) {
            // The oldest, unless it is on its way to the store right now.
            auto victim = deferred_.begin();
            // With limit 2 and A being sent, B waiting and C arriving, B is dropped and A and C
            // remain. With limit 1 there is no second entry, so the one being sent is itself
            // removed; apply_deferred() allows for that.
            if (victim->token == applying_ && deferred_.size() > 1) ++victim;
            log_dropped(victim->token, victim->undo, "queue full");
            deferred_.erase(victim);
        }
        // Stamped under the lock and appended, so the entries stand in order of age and the oldest
        // is in front.
        deferred_.push_back(Deferred{std::move(token), std::chrono::steady_clock::now(), undo});
    }
    deferred_cv_.notify_one();
}

// On applier_: applies the queue's check-ins oldest first while the store
// takes them, pausing after a failure; drops those that waited too long. On
// stop, what the store does not take at once is dropped.
void RedisBackend::apply_deferred() {
    std::unique_lock lock(deferred_mu_);
    for (;;) {
        deferred_cv_.wait(lock, [&] { return stopping_ || !deferred_.empty(); });
        const auto now = std::chrono::steady_clock::now();
        // Entries are ordered by age, so the first one young enough ends the search. This runs on
        // each pass, which also bounds how long a check-in the store keeps failing is retried.
        while (!deferred_.empty() && now - deferred_.front().at > link_->options().checkin_queue_age) {
            log_dropped(deferred_.front().token, deferred_.front().undo, "the store was away too long");
            deferred_.pop_front();
        }
        // Dropping old entries may have emptied the queue. While stopping, the thread leaves here
        // only once nothing is queued.
        if (deferred_.empty()) {
            if (stopping_) return;
            continue;
        }
        // A copy, not a reference: while the lock is released below, defer() may erase this very
        // entry.
        const auto next = deferred_.front();
        applying_ = next.token;
        // The store call may take long, and checkouts and check-ins must be able to queue
        // meanwhile. applying_ was set before the release so that defer() spares this entry where
        // it can.
        lock.unlock();
        auto reply = checked(observer_, link_->call(Script::Checkin, {next.token}));
        lock.lock();
        applying_.clear();
        if (reply) {
            // Still queued unless pushed out meanwhile.
            if (auto it = std::ranges::find_if(deferred_, [&](const Deferred& d) { return d.token == next.token; });
                it != deferred_.end()) {
                deferred_.erase(it);
            }
            // A shorter reply means the store had no such session, as in checkin(). The entry is
            // done either way, just without a log line.
            if (reply->elements.size() >= 5) {
                log::info(TARGET, next.undo ? "refused checkout undone" : "queued checkin recorded",
                          {field("product", text_at(*reply, 2)), field("license_id", text_at(*reply, 1)),
                           field("seats_in_use", count_of(int_at(*reply, 4)))});
            }
            // No pause after a success, so a backlog goes out call after call.
            continue;
        }
        // While stopping, the first failure gives up the whole queue, so that the destructor's
        // join does not wait through retries.
        if (stopping_) {
            for (const auto& d : deferred_) log_dropped(d.token, d.undo, "server stopping");
            deferred_.clear();
            return;
        }
        // Only stopping_ ends the pause early; a new entry does not, so a failing store is not
        // called more often because more check-ins arrive.
        deferred_cv_.wait_for(lock, RETRY_PAUSE, [&] { return stopping_; });
    }
}

bool RedisBackend::wait_connected(std::chrono::milliseconds timeout) { return link_->wait_connected(timeout); }

// Assigned without a lock, while the operations and applier_ read observer_, so it must be set
// before the first operation is started.
void RedisBackend::set_eviction_observer(EvictionObserver observer) { observer_ = std::move(observer); }

void RedisBackend::pin_clock(std::int64_t seconds) { link_->pin_clock(seconds); }

std::string RedisBackend::describe() const { return session::describe(link_->options()); }

RedisBackend::Result<std::optional<Grant>> RedisBackend::checkout_best(std::string_view product_id,
                                                                      std::span<const Candidate> candidates,
                                                                      std::string_view peer, std::string_view subject) {
    // The sessions of an emptied store get their chance first.
    if (restoring()) return std::unexpected(StoreError::unavailable());
    auto token = random_session_token();
    if (!token) return std::unexpected(StoreError::broken(std::move(token.error())));
    return open_session(std::move(*token), product_id, candidates, peer, subject);
}

// Shared by the plain checkout, which passes a fresh token, and restore(), which passes the token
// a client already holds. It does not look at restoring(); its callers do.
RedisBackend::Result<std::optional<Grant>> RedisBackend::open_session(std::string token, std::string_view product_id,
                                                                     std::span<const Candidate> candidates,
                                                                     std::string_view peer, std::string_view subject) {
    // The order is the script's: product, token, peer and subject, then a license id and a seat
    // limit per candidate. Two candidates make 8 arguments. The token is copied, as it is needed
    // again for the undo and the grant.
    std::vector<std::string> args{std::string(product_id), token, std::string(peer), std::string(subject)};
    for (const auto& c : candidates) {
        args.emplace_back(c.license_id);
        args.push_back(std::to_string(c.max_seats));
    }
    // A seat its replicas do not confirm in time is handed back, not left to
    // nobody until it goes stale; so is one whose caller was told
    // "unavailable" while its script may have run.
    bool may_have_run = false;
    auto reply = checked(observer_, link_->call(Script::Checkout, std::move(args),
                                                CallControl{.deadline_arg = true,
                                                            .may_have_run = &may_have_run,
                                                            .undo = Undo{Script::Checkin, {token}}}));
    if (!reply) {
        // If the script cannot have run there is no seat to hand back. If it may have, the queued
        // check-in frees the seat, and does no harm where none was taken.
        if (may_have_run) defer(std::move(token), true);
        return std::unexpected(std::move(reply.error()));
    }
    // Counted from 1, with 0 for no free seat and a negative value for a passed deadline: 2 stands
    // for candidates[1].
    const auto chosen = int_at(*reply, 1);
    if (chosen < 0) return std::unexpected(StoreError::unavailable());  // past its deadline: nothing done
    if (chosen == 0) return std::nullopt;
    // Keeps an index beyond the candidates out of the grant, since the caller will use it to pick
    // one.
    if (static_cast<std::size_t>(chosen) > candidates.size() || reply->elements.size() < 5) {
        return std::unexpected(malformed());
    }
    // The time comes from the script's reply, not from this host, so the expiry is reckoned on the
    // clock the sessions are kept by.
    const auto now = int_at(*reply, 2);
    return Grant{static_cast<std::size_t>(chosen - 1),
                 CheckoutResult{std::move(token), now, now + SESSION_TTL_SECS, count_of(int_at(*reply, 3)),
                                count_of(int_at(*reply, 4))}};
}

// Same contract as the plain checkout, but with the policy's rules planned here and their counts
// checked inside the script, in one step with taking the seat. Without rules it takes the plain
// path and its simpler script.
RedisBackend::Result<Checkout> RedisBackend::checkout_best(std::string_view product_id,
                                                          std::span<const Candidate> candidates,
                                                          std::string_view peer, std::string_view subject,
                                                          const policy::Policy* policy) {
    if (!policy || policy->empty()) {
        auto granted = checkout_best(product_id, candidates, peer, subject);
        if (!granted) return std::unexpected(std::move(granted.error()));
        return Checkout::of(std::move(*granted));
    }
    std::vector<policy::Document> documents;
    documents.reserve(candidates.size());
    // Documents keep the positions of the candidates; plan.permitted, the bounds and the script's
    // choice all refer to these positions.
    for (const auto& c : candidates) documents.push_back({c.license_id, c.max_seats});
    const policy::Identity who{subject, policy::parse_address(peer)};
    const auto plan = policy::plan(*policy, product_id, documents, who);
    // Turns counts into the answer for the client. When the reason is merely that all seats are in
    // use, the message stays empty, as in a plain checkout that found no seat.
    const auto refuse = [&](const policy::Usage& usage) {
        auto decision = policy::decide(*policy, product_id, documents, plan, usage, subject);
        Checkout out;
        if (decision.outcome == policy::Decision::Outcome::NotPermitted) {
            out.outcome = Checkout::Outcome::NotPermitted;
            out.message = std::move(decision.message);
        } else if (decision.outcome == policy::Decision::Outcome::NoSeats &&
                   decision.message != policy::ALL_SEATS_IN_USE) {
            out.message = std::move(decision.message);
        }
        return out;
    };
    // Allow and deny need no count: a client shut out of every document is
    // refused without a round trip.
    if (!candidates.empty() && std::ranges::none_of(plan.permitted, [](bool p) { return p; })) return refuse({});
    // The sessions of an emptied store get their chance first.
    if (restoring()) return std::unexpected(StoreError::unavailable());

    auto token = random_session_token();
    if (!token) return std::unexpected(StoreError::broken(std::move(token.error())));
    std::vector<std::string> args{std::string(product_id), *token, std::string(peer), std::string(subject),
                                  std::to_string(candidates.size())};
    for (std::size_t d = 0; d < candidates.size(); ++d) {
        args.emplace_back(candidates[d].license_id);
        args.push_back(std::to_string(candidates[d].max_seats));
        // A document the client may not use is still sent, marked "0", so that positions do not
        // shift: if just the second of two is permitted, a grant still comes back as 2.
        args.emplace_back(plan.permitted[d] ? "1" : "0");
    }
    const auto& keys = rule_keys(*policy);
    // Documents and bounds both vary in number, so each list is preceded by its length. A bound
    // takes four arguments: kind, number, document and rule key.
    args.push_back(std::to_string(plan.bounds.size()));
    for (const auto& b : plan.bounds) {
        args.emplace_back(1, bound_kind(b.kind));
        args.push_back(std::to_string(b.number));
        // Documents count from 1 here because "0" stands for all of them: document 0 is sent as
        // "1".
        args.push_back(b.document == policy::ALL_DOCUMENTS ? std::string("0") : std::to_string(b.document + 1));
        args.push_back(keys[b.rule]);
    }
    // Each key has a space on both sides, the first and last included, so a key can be matched as
    // a whole word. Two keys give " k1 k2 ", and none gives a single space.
    std::string tags = " ";
    for (const auto& b : plan.counts_for) tags += keys[b.rule] + " ";
    args.push_back(std::move(tags));

    // Told "unavailable", the caller holds no seat: as for a plain checkout.
    bool may_have_run = false;
    auto reply = checked(observer_, link_->call(Script::CheckoutPolicy, std::move(args),
                                                CallControl{.deadline_arg = true,
                                                            .may_have_run = &may_have_run,
                                                            .undo = Undo{Script::Checkin, {*token}}}));
    if (!reply) {
        if (may_have_run) defer(std::move(*token), true);
        return std::unexpected(std::move(reply.error()));
    }
    const auto chosen = int_at(*reply, 1);
    if (chosen < 0) return std::unexpected(StoreError::unavailable());  // past its deadline: nothing done
    if (chosen == 0) {
        // The counts the script decided by, for the reason.
        policy::Usage usage;
        usage.documents.resize(candidates.size());
        // The document counts start at element 3 and the bound counts follow them. With 2
        // candidates and 3 bounds, elements 3 and 4 are documents and 5 to 7 are bounds.
        for (std::size_t d = 0; d < candidates.size(); ++d) usage.documents[d] = count_of(int_at(*reply, 3 + d));
        usage.rules.assign(policy->rules.size(), 0);
        for (std::size_t b = 0; b < plan.bounds.size(); ++b) {
            // Bounds come back in the order they were sent, and b.rule leads each count to its
            // rule. Rules without a bound keep the 0 set above; if several bounds share a rule,
            // the last count stands.
            usage.rules[plan.bounds[b].rule] = count_of(int_at(*reply, 3 + candidates.size() + b));
        }
        return refuse(usage);
    }
    if (static_cast<std::size_t>(chosen) > candidates.size() || reply->elements.size() < 5) {
        return std::unexpected(malformed());
    }
    const auto now = int_at(*reply, 2);
    Checkout out;
    out.outcome = Checkout::Outcome::Grant;
    out.grant = Grant{static_cast<std::size_t>(chosen - 1),
                      CheckoutResult{*token, now, now + SESSION_TTL_SECS, count_of(int_at(*reply, 3)),
                                     count_of(int_at(*reply, 4))}};
    return out;
}

RedisBackend::Result<std::optional<HeartbeatResult>> RedisBackend::heartbeat(std::string_view token,
                                                                            std::string_view peer) {
    auto reply = checked(observer_, link_->call(Script::Heartbeat, {std::string(token), std::string(peer)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A reply without the session's fields means the token has no session, which is an answer and
    // not an error.
    if (reply->elements.size() < 5) return std::nullopt;
    const auto now = int_at(*reply, 3);
    return HeartbeatResult{text_at(*reply, 1), text_at(*reply, 2), now, now + SESSION_TTL_SECS,
                           count_of(int_at(*reply, 4))};
}

RedisBackend::Result<std::optional<CheckinResult>> RedisBackend::checkin(std::string_view token) {
    auto reply = checked(observer_, link_->call(Script::Checkin, {std::string(token)}));
    // Only Unavailable is worth repeating later; other errors go to the caller. Should the script
    // have run after all, the repeat finds no session and changes nothing.
    if (!reply && reply.error().kind == StoreError::Kind::Unavailable) {
        defer(std::string(token), false);
        // The ids and counts stay empty because the store did not answer; queued tells the caller
        // not to read them as real values.
        return CheckinResult{.license_id = {}, .product_id = {}, .max_seats = 0, .seats_in_use = 0, .queued = true};
    }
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
    // Element 0 holds three strings per session, so 6 strings are 2 evicted sessions.
    return static_cast<std::uint32_t>(reply->elements[0].elements.size() / 3);
}

RedisBackend::Result<Snapshot> RedisBackend::snapshot() {
    auto reply = checked(observer_, link_->call(Script::Snapshot, {}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    constexpr std::size_t FIELDS = 8;
    Snapshot out;
    out.server_time = int_at(*reply, 1);
    std::map<std::pair<std::string, std::string>, PoolInfo> pools;  // by license_id, then product_id (bytes)
    // After the evicted sessions and the time come 8 elements per session. With 18 elements,
    // records start at 2 and 10; an incomplete record at the end is left out.
    for (std::size_t at = 2; at + FIELDS <= reply->elements.size(); at += FIELDS) {
        auto field_at = [&](std::size_t i) -> const std::string& { return text_at(*reply, at + i); };
        auto& pool = pools[{field_at(1), field_at(2)}];
        pool.license_id = field_at(1);
        pool.product_id = field_at(2);
        const auto heartbeat = number(field_at(7));
        const auto expires = heartbeat + SESSION_TTL_SECS;
        // Every session is listed, but one whose expiry is at or before the server's time holds no
        // seat and is not counted.
        if (expires > out.server_time) ++pool.seats_in_use;
        pool.sessions.push_back(SessionInfo{prefix_of(field_at(0)), field_at(3), field_at(4), field_at(5),
                                            number(field_at(6)), heartbeat, expires});
    }
    out.pools.reserve(pools.size());
    for (auto& [key, pool] : pools) {
        // The token prefix breaks ties between sessions checked out in the same second, which
        // keeps the listing steady from call to call.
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
    // A filter goes as a flag and a value, so that an absent filter differs from one for an empty
    // id.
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
    // Each pool is a header of 4 elements followed by 6 per listed session. One pool with 2
    // sessions makes 19 elements: at goes from 3 to 7 and ends at 19.
    while (at + 4 <= r.elements.size()) {
        // The seat count is the script's own, not the number of sessions that follow, since the
        // limit may have left some out.
        PoolInfo pool{text_at(r, at), text_at(r, at + 1), count_of(int_at(r, at + 2)), {}};
        const auto listed = static_cast<std::size_t>(std::max(0LL, int_at(r, at + 3)));
        at += 4;
        // Checked before reserve() so that a wrong count cannot ask for huge memory. Dividing what
        // is left avoids the overflow that multiplying listed by FIELDS could bring.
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
    // One to three elements left over mean the headers and the records did not line up, so the
    // pools read so far are not to be relied on.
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
    // Triples of license, product and count start at 1; element 0 holds triples too, but those are
    // evicted sessions.
    for (std::size_t at = 1; at + 3 <= reply->elements.size(); at += 3) {
        out.push_back(PoolCount{text_at(*reply, at), text_at(*reply, at + 1), count_of(int_at(*reply, at + 2))});
    }
    std::ranges::sort(out, [](const PoolCount& a, const PoolCount& b) {
        return std::tie(a.license_id, a.product_id) < std::tie(b.license_id, b.product_id);
    });
    return out;
}

std::expected<std::optional<Released>, ReleaseError> RedisBackend::release_prefix(std::string_view prefix) {
    // Refused before any call, since a shorter prefix could fit many sessions.
    if (prefix.size() < TOKEN_PREFIX_LEN) {
        return std::unexpected(ReleaseError{ReleaseError::Kind::ShortPrefix, std::string(SHORT_PREFIX_ERROR)});
    }
    auto reply = checked(observer_, link_->call(Script::ReleasePrefix, {std::string(prefix)}));
    if (!reply) return std::unexpected(ReleaseError::from(std::move(reply.error())));
    const auto& outcome = text_at(*reply, 1);
    if (outcome == "ambiguous") {
        return std::unexpected(ReleaseError{ReleaseError::Kind::AmbiguousPrefix, std::string(AMBIGUOUS_PREFIX_ERROR)});
    }
    // Any other outcome is taken as no session matching, which is not an error.
    if (outcome != "released") return std::nullopt;
    return Released{text_at(*reply, 2), text_at(*reply, 3), prefix_of(text_at(*reply, 4))};
}

RedisBackend::Result<std::vector<Released>> RedisBackend::release_license(std::string_view license_id) {
    auto reply = checked(observer_, link_->call(Script::ReleaseLicense, {std::string(license_id)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::vector<Released> out;
    // Starts at 1 so that sessions removed by the eviction are not reported as released by this
    // call.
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

namespace license_server::seat::session {

// Shows whether the store runs a script now, without touching a client's session, since the token
// is fresh. The epoch in the reply goes to link_, which also supplies the emptied_at() that
// restoring() works from.
RedisBackend::Result<void> RedisBackend::probe_writes() {
    auto fresh = random_session_token();
    if (!fresh) return std::unexpected(StoreError::broken(std::move(fresh.error())));
    auto reply = checked(observer_, link_->call(Script::Probe, {std::move(*fresh)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    link_->observe_epoch(text_at(*reply, 1));
    return {};
}

bool RedisBackend::restoring() {
    const auto emptied = link_->emptied_at();
    // The window's end is exclusive: with a window of 60 s, 59 s after the emptying is still
    // inside and 60 s is not. If no emptying is known, the answer is false.
    return emptied && std::chrono::steady_clock::now() - *emptied < link_->options().restore_window;
}

RedisBackend::Result<std::optional<Grant>> RedisBackend::restore(std::string_view token, std::string_view product_id,
                                                                std::span<const Candidate> candidates,
                                                                std::string_view peer) {
    // Outside the window an unknown token is not revived, and the caller gets the same empty
    // result as when no seat is free.
    if (!restoring()) return std::nullopt;
    // Calls open_session() directly, because checkout_best() would answer unavailable during the
    // window. The session keeps its old token, gets an empty subject and is granted without policy
    // rules.
    return open_session(std::string(token), product_id, candidates, peer, {});
}

}  // namespace license_server::seat::session
