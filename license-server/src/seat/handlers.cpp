/*
 * Answers each kind of client request from the licence documents and the session store, and turns
 * every outcome into a protocol message. Checkout narrows a product's documents to those in force
 * and lets the session store choose one; checkout_in_line can put a waiting line in front of that.
 * Heartbeat renews a session or tries to reopen a lost one, checkin gives a seat back, and status
 * and release serve administrators. The functions keep no state of their own: sessions, documents,
 * line and journal are passed in. Several steps hand the session store a list of candidates and
 * use the index it returns, so that list must stay parallel to the list of documents it was built
 * from.
 */
#include "seat/handlers.hpp"

#include "license_core/log.hpp"
#include "license_core/wire.hpp"
#include "seat/policy_status.hpp"
#include "seat/sniff.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

namespace license_server::seat {

namespace {

namespace log = license_core::log;
namespace protocol = license_core::protocol;
namespace wire = license_core::wire;
namespace error_code = license_core::protocol::error_code;
using log::field;

constexpr std::string_view TARGET = "license_server::seat";

// The error reply to a release by token prefix that the store refused.
protocol::ErrorResponse refusal(const session::ReleaseError& error) {
    using Kind = session::ReleaseError::Kind;
    // The two prefix errors are the caller's to correct and get codes of their own; the store
    // errors leave the switch and share the server error below, with the store's own message.
    switch (error.kind) {
        case Kind::ShortPrefix:
            return {std::string(error_code::PREFIX_TOO_SHORT),
                    fmt::format("token prefix must have at least {} characters", session::TOKEN_PREFIX_LEN)};
        case Kind::AmbiguousPrefix:
            return {std::string(error_code::AMBIGUOUS_PREFIX), "token prefix matches more than one session"};
        case Kind::Store:
        case Kind::Unavailable:
            break;
    }
    return {std::string(error_code::SERVER_ERROR), error.message};
}

// `known`: the store has a document for the product (the rule the metrics
// label checkouts by). Any other id came from the client alone and may be
// megabytes long; the journal keeps its length, not the id.
void journal_denial(usage_journal::Journal* journal, std::string_view product, bool known, std::string_view code) {
    // A null journal means nothing is recorded, so callers need not test for it.
    if (!journal) return;
    usage_journal::Event e;
    e.at_ms = usage_journal::now_ms();
    e.kind = usage_journal::Kind::Denial;
    if (known) {
        e.product_id = product;
    } else {
        // For example, an unknown id of 3,000,000 bytes is stored as the fixed UNKNOWN_PRODUCT
        // label with product_bytes 3000000.
        e.product_id = usage_journal::UNKNOWN_PRODUCT;
        e.product_bytes = product.size();
    }
    e.code = code;
    journal->record(std::move(e));
}

bool unavailable(const session::StoreError& error) { return error.kind == session::StoreError::Kind::Unavailable; }

// The reply while the shared session store cannot be reached. The outage is
// logged once by the store itself, so each request only logs at DEBUG.
ServerMessage unavailable_reply(std::string_view request) {
    log::debug(TARGET, "request refused: session store unavailable",
               {field("request", request), field("code", error_code::UNAVAILABLE)});
    return protocol::ErrorResponse{std::string(error_code::UNAVAILABLE), std::string(session::UNAVAILABLE_ERROR)};
}

// The heartbeat of a session that an emptied store lost opens it again, on
// the document in force for the heartbeat's product with the most free seats,
// while seats remain. Nothing when it is not reopened.
std::optional<ServerMessage> restored(session::SessionBackend& sessions, const license_core::store::LicenseStore& store,
                                      const license_core::oauth_config::OAuthConfigSource& oauth,
                                      const protocol::HeartbeatRequest& request, std::string_view peer) {
    // Each early return of nothing makes handle_heartbeat answer "session not found or expired",
    // so this gate leaves an ordinary unknown token refused.
    if (!sessions.restoring()) return std::nullopt;
    const auto snapshot = store.snapshot();
    if (!snapshot) return std::nullopt;
    const auto& documents = (*snapshot)->documents_for_product(request.product_id);
    const auto now = sessions.wall_now();
    std::vector<session::Candidate> candidates;
    std::vector<const license_core::license::LicenseDocument*> placed;
    for (const auto& doc : documents) {
        if (license_core::license::window_at(doc.payload, now) != license_core::license::Window::Valid) continue;
        // `candidates` and `placed` grow together, so the index the store returns names the same
        // document in both. With documents A (expired), B and C (both valid), index 1 is C,
        // although C is at 2 in `documents`.
        candidates.push_back({doc.payload.license_id, doc.payload.max_seats});
        placed.push_back(&doc);
    }
    if (candidates.empty()) return std::nullopt;
    auto granted = sessions.restore(request.session_token, request.product_id, candidates, peer);
    // An unreachable store must be told apart first: the client then hears that the service is
    // unavailable, not that its session is gone. Other errors and a refused restore both end as
    // "not reopened".
    if (!granted && unavailable(granted.error())) return unavailable_reply("heartbeat");
    if (!granted || !*granted) return std::nullopt;
    const auto& r = (*granted)->result;
    log::info(TARGET, "seat restored after the session store was emptied",
              {field("product", request.product_id), field("license_id", placed[(*granted)->candidate]->payload.license_id),
               field("seats_in_use", r.seats_in_use), field("max_seats", r.max_seats)});
    return protocol::HeartbeatResponse{
        .server_time = r.server_time,
        .session_expires_at = r.session_expires_at,
        .seats_in_use = r.seats_in_use,
        .oauth_config = *oauth.for_clients(),
    };
}

}  // namespace

// Copies both texts into the reply, so a caller may pass a message owned by a local that is about
// to go, such as a snapshot's error.
ServerMessage error_msg(std::string_view code, std::string_view message) {
    return protocol::ErrorResponse{std::string(code), std::string(message)};
}

// Denials are tried from the general to the specific: no snapshot, no document for the product,
// none in force, store unreachable, refused by policy, and last no free seat. Each one is logged
// or handed to unavailable_reply, journaled once and answered with its code.
ServerMessage handle_checkout(session::SessionBackend& sessions, const license_core::store::LicenseStore& store,
                              const license_core::oauth_config::OAuthConfigSource& oauth,
                              const protocol::CheckoutRequest& request, std::string_view peer,
                              std::string_view subject, usage_journal::Journal* journal,
                              const policy::Policy* policy) {
    const auto& product = request.product_id;
    // This local must live to the end of the call: `documents`, `in_force` and the payload used
    // for the reply all point into it.
    const auto snapshot = store.snapshot();
    if (!snapshot) {
        log::warn(TARGET, "checkout denied",
                  {field("peer", peer), field("product", product), field("code", error_code::INVALID_LICENSE),
                   field("error", snapshot.error().message)});
        // Passed as not known, because without a snapshot nothing shows whether the product has a
        // document.
        journal_denial(journal, product, false, error_code::INVALID_LICENSE);
        return error_msg(error_code::INVALID_LICENSE, snapshot.error().message);
    }
    // Owned by the snapshot, which this call holds.
    const auto* documents = &(*snapshot)->documents_for_product(product);
    if (documents->empty()) {
        log::warn(TARGET, "checkout denied: no valid license for this product",
                  {field("peer", peer), field("product", product), field("code", error_code::INVALID_LICENSE)});
        journal_denial(journal, product, false, error_code::INVALID_LICENSE);
        return error_msg(error_code::INVALID_LICENSE, "no valid license for this product");
    }

    // A document outside its validity window grants no new seat; sessions it
    // granted before run on until they end.
    const auto now = sessions.wall_now();
    std::vector<const license_core::license::LicenseDocument*> in_force;
    in_force.reserve(documents->size());
    bool expired = false;
    for (const auto& doc : *documents) {
        const auto window = license_core::license::window_at(doc.payload, now);
        if (window == license_core::license::Window::Valid) in_force.push_back(&doc);
        // Evaluated for every document, since it only chooses the message when none is in force.
        expired = expired || window == license_core::license::Window::Expired;
    }
    if (in_force.empty()) {
        // One expired document is enough for "licence expired": a product with one expired and one
        // future document gets that text, and "licence not yet valid" is left for products where
        // none has expired.
        const std::string_view message = expired ? "licence expired" : "licence not yet valid";
        log::warn(TARGET, "checkout denied: no licence in force for this product",
                  {field("peer", peer), field("product", product), field("code", error_code::INVALID_LICENSE),
                   field("reason", message)});
        journal_denial(journal, product, true, error_code::INVALID_LICENSE);
        return error_msg(error_code::INVALID_LICENSE, message);
    }

    std::vector<session::Candidate> candidates;
    candidates.reserve(in_force.size());
    // Same order as `in_force`, so the candidate index in the grant can be used on `in_force`
    // directly.
    for (const auto* doc : in_force) candidates.push_back({doc->payload.license_id, doc->payload.max_seats});
    // The session store places the seat on the document with the most free
    // seats (the policy permitting), atomically with its count. A store
    // failure reads as no seat.
    auto checkout = sessions.checkout_best(product, candidates, peer, subject, policy);
    // Has to come before the outcome is worked out, since the next step reads any failed checkout
    // as NoSeats and would tell the client that all seats are taken.
    if (!checkout && unavailable(checkout.error())) {
        journal_denial(journal, product, true, error_code::UNAVAILABLE);
        return unavailable_reply("checkout");
    }
    using Outcome = session::Checkout::Outcome;
    const auto outcome = checkout ? checkout->outcome : Outcome::NoSeats;
    // A non-empty message marks a refusal that carries its own reason, which goes to the client
    // unchanged. Without a message, the general reply at the end of the function is used.
    if (outcome != Outcome::Grant && checkout && !checkout->message.empty()) {
        const auto code = outcome == Outcome::NotPermitted ? error_code::NOT_PERMITTED : error_code::NO_SEATS;
        log::warn(TARGET, "checkout denied by the seat policy",
                  {field("peer", peer), field("product", product), field("code", code), field("subject", subject),
                   field("reason", checkout->message)});
        journal_denial(journal, product, true, code);
        return error_msg(code, checkout->message);
    }
    // The grant is an optional of its own, so it is tested along with the outcome before it is
    // dereferenced.
    if (outcome == Outcome::Grant && checkout->grant) {
        const auto& payload = in_force[checkout->grant->candidate]->payload;
        const auto& r = checkout->grant->result;
        log::info(TARGET, "seat checkout",
                  {field("product", product), field("license_id", payload.license_id),
                   field("seats_in_use", r.seats_in_use), field("max_seats", r.max_seats),
                   field("seats_available", seats_available(r.max_seats, r.seats_in_use))});
        if (journal) {
            usage_journal::Event e;
            e.at_ms = usage_journal::now_ms();
            e.kind = usage_journal::Kind::Grant;
            // Only the prefix is journaled: the whole token is what a client presents to renew or
            // return its seat, and a prefix is enough for an administrator's release.
            e.token_prefix = r.session_token.substr(0, session::TOKEN_PREFIX_LEN);
            e.license_id = payload.license_id;
            e.product_id = product;
            e.max_seats = r.max_seats;
            e.peer = peer;
            e.subject = subject;
            journal->record(std::move(e));
        }
        return protocol::CheckoutResponse{
            .session_token = r.session_token,
            .server_time = r.server_time,
            .session_expires_at = r.session_expires_at,
            .seats_in_use = r.seats_in_use,
            .max_seats = r.max_seats,
            .license_id = payload.license_id,
            .oauth_config = *oauth.for_clients(),
        };
    }

    // Also reached when the session store failed for a reason other than being unavailable.
    log::warn(TARGET, "checkout denied: all seats in use",
              {field("peer", peer), field("product", product), field("code", error_code::NO_SEATS)});
    journal_denial(journal, product, true, error_code::NO_SEATS);
    return error_msg(error_code::NO_SEATS, "all seats in use");
}

// Gives the place in line twice: as text for people ("position 2 of 5") and as fields a client can
// use without parsing that text. The retry delay is in whole seconds.
ServerMessage queued_reply(const WaitQueue::Turn& turn, std::chrono::seconds retry_after) {
    protocol::ErrorResponse reply{std::string(error_code::QUEUED),
                                  fmt::format("position {} of {}", turn.position, turn.length)};
    reply.position = turn.position;
    reply.retry_after = static_cast<std::uint32_t>(retry_after.count());
    return reply;
}

// Asks the line first and runs `checkout` only if the answer is neither Held nor Wait. Afterwards
// the line is brought up to date with the result: the caller joins it when no seat was free and it
// is willing to wait, and leaves it once it has nothing more to wait for.
ServerMessage checkout_in_line(WaitQueue& line, const protocol::CheckoutRequest& request, std::string_view peer,
                               std::string_view subject, usage_journal::Journal* journal,
                               const std::function<ServerMessage()>& checkout) {
    const auto& product = request.product_id;
    // A request without the flag counts as unwilling to wait.
    const bool waits = request.queue.value_or(false);
    using Kind = WaitQueue::Turn::Kind;
    const auto turn = line.ask(product, subject, waits);
    if (turn.kind == Kind::Held) {
        // The seat that frees next belongs to the head of the line.
        log::warn(TARGET, "checkout denied: all seats in use",
                  {field("peer", peer), field("product", product), field("code", error_code::NO_SEATS),
                   field("reason", "held for a waiting client")});
        journal_denial(journal, product, true, error_code::NO_SEATS);
        return error_msg(error_code::NO_SEATS, "all seats in use");
    }
    if (turn.kind == Kind::Wait) {
        log::info(TARGET, "checkout queued",
                  {field("peer", peer), field("product", product), field("position", turn.position),
                   field("waiting", turn.length)});
        // Journaled here because `checkout` does not run on this path, so nothing else would
        // record the denial.
        journal_denial(journal, product, true, error_code::QUEUED);
        return queued_reply(turn, line.retry_after());
    }
    auto reply = checkout();
    const auto* error = std::get_if<protocol::ErrorResponse>(&reply);
    // A caller that does not wait gets its reply unchanged, so "no seats" stays a plain refusal.
    // The line is touched only after a grant, to clear a place the same subject may hold from an
    // earlier request.
    if (!waits) {
        // A waiter that took its seat without waiting is done waiting.
        if (!error) line.leave(product, subject);
        return reply;
    }
    // Nothing is journaled here, unlike in the Wait case above: handle_checkout has already
    // recorded its own no-seats denial. A client that joins the line this way therefore leaves a
    // NO_SEATS entry first and QUEUED entries for later requests answered with Wait.
    if (error && error->code == error_code::NO_SEATS) {
        const auto place = line.wait(product, subject);
        log::info(TARGET, "checkout queued",
                  {field("peer", peer), field("product", product), field("position", place.position),
                   field("waiting", place.length)});
        return queued_reply(place, line.retry_after());
    }
    // A store that cannot be reached keeps the caller's place for its retry.
    if (!error || error->code != error_code::UNAVAILABLE) line.leave(product, subject);
    return reply;
}

// The store's answer has three forms: an error, an empty value for a token it does not know, and
// the renewed session. Only the empty one leads to an attempt to reopen the session.
ServerMessage handle_heartbeat(session::SessionBackend& sessions, const license_core::store::LicenseStore& store,
                               const license_core::oauth_config::OAuthConfigSource& oauth,
                               const protocol::HeartbeatRequest& request, std::string_view peer) {
    auto kept = sessions.heartbeat(request.session_token, peer);
    if (!kept && unavailable(kept.error())) return unavailable_reply("heartbeat");
    if (kept && !*kept) {
        if (auto reply = restored(sessions, store, oauth, request, peer)) return std::move(*reply);
    }
    // A store error other than unavailable ends here too, with the same reply as an unknown token.
    if (!kept || !*kept) {
        log::warn(TARGET, "heartbeat denied", {field("peer", peer), field("code", error_code::UNKNOWN_SESSION)});
        return error_msg(error_code::UNKNOWN_SESSION, "session not found or expired");
    }
    const auto& r = **kept;
    // Looked up by the licence the session was granted on, not by the product in the request. Only
    // its presence is tested here, not its validity window, and a failed lookup gets the same
    // reply as a missing document.
    auto document = store.get_document(r.license_id);
    if (!document || !*document) {
        // The renewal above stands: the session lives until it goes stale.
        log::warn(TARGET, "heartbeat denied",
                  {field("peer", peer), field("code", error_code::INVALID_LICENSE), field("license_id", r.license_id)});
        return error_msg(error_code::INVALID_LICENSE, "license document not found");
    }
    return protocol::HeartbeatResponse{
        .server_time = r.server_time,
        .session_expires_at = r.session_expires_at,
        .seats_in_use = r.seats_in_use,
        .oauth_config = *oauth.for_clients(),
    };
}

// The client gets the same reply whatever happens; the four outcomes differ only in what is logged
// and whether the journal gets an entry.
ServerMessage handle_checkin(session::SessionBackend& sessions, const protocol::CheckinRequest& request,
                             std::string_view peer, usage_journal::Journal* journal) {
    auto returned = sessions.checkin(request.session_token);
    // Tested before the plain success, because a queued checkin also holds a value and would
    // otherwise be logged and journaled as a seat already returned.
    if (returned && *returned && (*returned)->queued) {
        // Applied once the store is back; logged again only if it never is.
        log::info(TARGET, "checkin queued: session store unavailable", {field("peer", peer)});
    } else if (returned && *returned) {
        const auto& r = **returned;
        log::info(TARGET, "seat checkin",
                  {field("product", r.product_id), field("license_id", r.license_id),
                   field("seats_in_use", r.seats_in_use), field("max_seats", r.max_seats),
                   field("seats_available", seats_available(r.max_seats, r.seats_in_use))});
        if (journal) {
            usage_journal::Event e;
            e.at_ms = usage_journal::now_ms();
            e.kind = usage_journal::Kind::Checkin;
            // A known token is a whole one, so it has the prefix.
            e.token_prefix = request.session_token.substr(0, session::TOKEN_PREFIX_LEN);
            e.license_id = r.license_id;
            e.product_id = r.product_id;
            journal->record(std::move(e));
        }
    } else if (!returned && unavailable(returned.error())) {
        // The client is done with the seat either way; it ends when it goes stale.
        log::warn(TARGET, "checkin not recorded: session store unavailable",
                  {field("peer", peer), field("code", error_code::UNAVAILABLE)});
    } else {
        // Covers an unknown token and also any store error other than unavailable.
        log::warn(TARGET, "checkin: session not found", {field("peer", peer), field("code", error_code::UNKNOWN_SESSION)});
    }
    return protocol::CheckinResponse{.ok = true};
}

// Builds the reply in three steps whose order matters: licences and sessions first, then the
// policy section, and the size limit last, so that the policy's share of the bytes is counted as
// well.
ServerMessage handle_status(session::SessionBackend& sessions, const license_core::store::LicenseStore& store,
                            const protocol::StatusRequest& request, const policy::Policy* policy) {
    // Read in place from the store's shared snapshot, as checkout does.
    const auto documents = store.snapshot();
    if (!documents) return error_msg(error_code::INVALID_LICENSE, documents.error().message);
    // The filters narrow what the store returns; status_response applies the same ones to the
    // documents, so both halves of the reply cover the same licences.
    const session::SnapshotQuery query{.license_id = request.license_id,
                                       .product_id = request.product_id,
                                       .limit = request.limit.value_or(protocol::STATUS_DEFAULT_LIMIT)};
    auto snapshot = sessions.status_snapshot(query);
    if (!snapshot) return error_msg(error_code::SERVER_ERROR, snapshot.error().message);
    auto status = status_response((*documents)->documents(), *snapshot, request);
    if (policy && !policy->empty()) {
        // A rule's use counts every live session its `for` matches: the
        // whole snapshot, taken only when a policy is in force.
        auto all = sessions.snapshot();
        if (!all) return error_msg(error_code::SERVER_ERROR, all.error().message);
        status.policy = policy_status(*policy, (*documents)->documents(), *all);
    } else if (policy) {
        // An empty section is set for a policy without rules, which differs from the unset one
        // left when there is no policy at all.
        status.policy.emplace();
    }
    // By the time this fails, every listed session has been dropped, so what remains too long is
    // the licences and the policy; hence the advice to name a licence or product.
    if (!fit_status(status, wire::MAX_FRAME_LEN)) {
        return error_msg(error_code::SERVER_ERROR, "status: too many licences for one reply; name a licence or product");
    }
    return status;
}

// Shortens `status` in place until its JSON fits. On false the caller is left with a status
// stripped of all its sessions, which is not meant to be sent.
bool fit_status(protocol::StatusResponse& status, std::size_t max_bytes) {
    for (;;) {
        // A status that cannot be written as JSON is treated as too long, so the loop still ends:
        // it drops sessions until none is left and returns false.
        const auto written = protocol::to_json(ServerMessage{status});
        if (written && written->size() <= max_bytes) return true;
        std::size_t listed = 0;
        for (const auto& l : status.licenses) listed += l.sessions.size();
        if (listed == 0) return false;
        // Halving finds a size that fits in a few rounds; the reply is then
        // at least half as full as it could be.
        std::size_t drop = (listed + 1) / 2;
        // Adds to the number the store itself left out: 10 omitted there and 3 dropped here give
        // 13. The drop is rounded up so that a last single session goes too; five sessions shrink
        // to 2, then 1, then 0.
        status.sessions_omitted = status.sessions_omitted.value_or(0) + static_cast<std::uint32_t>(drop);
        // Takes sessions from the end of the last licence backwards, so the first licences keep
        // theirs longest. With 4, 1 and 2 sessions, 4 are dropped: both of the last, the one in
        // the middle and one of the first, which keeps 3.
        for (auto l = status.licenses.rbegin(); l != status.licenses.rend() && drop != 0; ++l) {
            const auto n = std::min(drop, l->sessions.size());
            // Only the list gets shorter. The licence's seats_in_use stays as it was and may then
            // exceed the number of sessions shown.
            l->sessions.resize(l->sessions.size() - n);
            drop -= n;
        }
    }
}

// Joins documents and session pools on the (license_id, product_id) pair: first one entry for each
// matching document, with or without sessions, then one for each pool that no document claimed.
protocol::StatusResponse status_response(const std::vector<license_core::license::LicenseDocument>& documents,
                                         const session::Snapshot& snapshot, const protocol::StatusRequest& request) {
    protocol::StatusResponse status;
    status.server_time = snapshot.server_time;
    status.sessions_omitted = static_cast<std::uint32_t>(snapshot.sessions_omitted);
    // Copied, not moved: two stored files may name the same document.
    auto licence_of = [](const session::PoolInfo& pool, std::uint32_t max_seats) {
        // The seat count comes from the pool and not from the number of sessions listed, as the
        // store may have left some of them out.
        protocol::LicenseStatus entry{pool.license_id, pool.product_id, max_seats, pool.seats_in_use, {}};
        entry.sessions.reserve(pool.sessions.size());
        for (const auto& s : pool.sessions) {
            entry.sessions.push_back(protocol::SessionStatus{s.token_prefix, s.peer, s.last_peer, s.subject,
                                                             s.checked_out_at, s.last_heartbeat, s.expires_at});
        }
        return entry;
    };

    // A document owns the pool of its own (license_id, product_id) pair.
    std::map<std::pair<std::string_view, std::string_view>, std::size_t> pool_of;
    for (std::size_t i = 0; i < snapshot.pools.size(); ++i) {
        // The keys are views into `snapshot`, which outlives the map. For a repeated pair emplace
        // keeps the first index, so a later pool with that pair stays unclaimed and is listed at
        // the end.
        pool_of.emplace(std::pair<std::string_view, std::string_view>(snapshot.pools[i].license_id,
                                                                      snapshot.pools[i].product_id),
                        i);
    }
    std::vector<bool> shown(snapshot.pools.size(), false);
    status.licenses.reserve(documents.size());
    for (const auto& doc : documents) {
        const auto& p = doc.payload;
        // A filter that is not set matches everything: with only a license_id given, its documents
        // are kept whatever their product.
        if ((request.license_id && *request.license_id != p.license_id) ||
            (request.product_id && *request.product_id != p.product_id)) {
            continue;
        }
        const auto it = pool_of.find({p.license_id, p.product_id});
        if (it == pool_of.end()) {
            status.licenses.push_back(protocol::LicenseStatus{p.license_id, p.product_id, p.max_seats, 0, {}, p.not_after});
            continue;
        }
        // Marks the pool as claimed, so the last loop does not list it a second time.
        shown[it->second] = true;
        status.licenses.push_back(licence_of(snapshot.pools[it->second], p.max_seats));
        status.licenses.back().not_after = p.not_after;
    }
    // Sessions whose document is no longer stored (or now names another
    // product) still hold seats until they end; they are shown, and can be
    // released, under their own pair with no seat limit known.
    for (std::size_t i = 0; i < snapshot.pools.size(); ++i) {
        // The request's filters are not applied here; this relies on a snapshot taken with the
        // same filters, as handle_status does.
        if (!shown[i]) status.licenses.push_back(licence_of(snapshot.pools[i], 0));
    }
    return status;
}

// Releases one session by token prefix or all sessions of a licence. The prefix wins if both are
// given, and with neither nothing is released and the reply counts 0.
ServerMessage handle_release(session::SessionBackend& sessions, const protocol::ReleaseRequest& request,
                             std::string_view admin, std::string_view peer, usage_journal::Journal* journal) {
    std::vector<session::Released> released;
    if (request.token_prefix) {
        auto one = sessions.release_prefix(*request.token_prefix);
        if (!one) {
            auto refused = refusal(one.error());
            log::warn(TARGET, "release refused",
                      {field("code", refused.code), field("admin", admin), field("peer", peer)});
            return refused;
        }
        // A prefix that matches no session is not an error: the list stays empty and the reply
        // says 0.
        if (*one) released.push_back(std::move(**one));
    } else if (request.license_id) {
        auto all = sessions.release_license(*request.license_id);
        if (!all) {
            log::warn(TARGET, "release refused",
                      {field("code", error_code::SERVER_ERROR), field("admin", admin), field("peer", peer)});
            return error_msg(error_code::SERVER_ERROR, all.error().message);
        }
        released = std::move(*all);
    }
    // One log event and one journal entry for each session: releasing a licence with three
    // sessions writes three of each and replies 3.
    for (const auto& r : released) {
        log::info(TARGET, "seat released by admin",
                  {field("license_id", r.license_id), field("product_id", r.product_id),
                   field("token_prefix", r.token_prefix), field("admin", admin), field("peer", peer)});
        usage_journal::record(journal, ended_session_event(usage_journal::Kind::Release, r));
    }
    return protocol::ReleaseResponse{static_cast<std::uint32_t>(released.size())};
}

usage_journal::Event ended_session_event(usage_journal::Kind kind, const session::Released& released) {
    usage_journal::Event e;
    // The time is that of this call, not one taken from the released session, so the event should
    // be built as soon as the session has ended.
    e.at_ms = usage_journal::now_ms();
    e.kind = kind;
    e.token_prefix = released.token_prefix;
    e.license_id = released.license_id;
    e.product_id = released.product_id;
    return e;
}

}  // namespace license_server::seat
