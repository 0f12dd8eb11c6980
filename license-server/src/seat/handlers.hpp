// The request handlers of the seat server: one decoded request in, one reply
// out. They never fail: store errors become error replies (checkout,
// heartbeat, status, release) or a plain acknowledgement (check-in). A shared
// session store that cannot be reached makes checkout and heartbeat answer
// "unavailable" ("session store unavailable"); its check-ins are queued by
// the store. While a store found emptied is restoring, the heartbeat of a
// session it lost opens that session again (see restored in handlers.cpp). They take
// the licence store's snapshot and the OAuth settings as of each call, so
// changes on disk apply to the next request. Safe to call from any number of
// connection tasks at once.
#pragma once

#include "license_core/oauth_config.hpp"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "seat/policy.hpp"
#include "seat/session_backend.hpp"
#include "seat/usage_journal.hpp"
#include "seat/wait_queue.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace license_server::seat {

using license_core::protocol::ServerMessage;

// An error reply with the given code and message.
ServerMessage error_msg(std::string_view code, std::string_view message);

// `peer` is the client's address as format_peer writes it and `subject` its
// certificate's subject CN, kept with its session for the admin view; empty
// when unknown. Every WARN event a request causes carries the peer, so that
// the log's repeat limiter holds back a client that repeats one. With a
// `journal`, checkout records the grant or the denial (a denial for a product
// without a document in the store as usage_journal::UNKNOWN_PRODUCT and the
// id's length), check-in and release each session they end (one queue push
// each). With a seat `policy`, checkout is decided by it (seat/policy.hpp):
// a client its allow or deny lists shut out gets "not_permitted", one a
// reservation or limit keeps from a seat "no_seats" with the reason.
ServerMessage handle_checkout(session::SessionBackend& sessions, const license_core::store::LicenseStore& store,
                              const license_core::oauth_config::OAuthConfigSource& oauth,
                              const license_core::protocol::CheckoutRequest& request, std::string_view peer = {},
                              std::string_view subject = {}, usage_journal::Journal* journal = nullptr,
                              const policy::Policy* policy = nullptr);
// A checkout through the wait line (seat/wait_queue.hpp): `checkout` asks
// the session store (handle_checkout) only when the line lets the caller try.
// A caller that asked to wait ("queue": true) and found no seat, or found
// another waiter ahead, gets "queued" with its position and retry_after and
// keeps its place; a grant or a refusal waiting does not mend (anything but
// no_seats and unavailable) takes it out of the line. A checkout that did
// not ask to wait gets "no_seats" without trying while anyone waits for the
// product, unless its caller is the head of the line. Replies given without
// trying are logged and journalled here; `subject` is the caller's identity
// in the line.
ServerMessage checkout_in_line(WaitQueue& line, const license_core::protocol::CheckoutRequest& request,
                               std::string_view peer, std::string_view subject, usage_journal::Journal* journal,
                               const std::function<ServerMessage()>& checkout);
// The "queued" reply for a place in the line.
ServerMessage queued_reply(const WaitQueue::Turn& turn, std::chrono::seconds retry_after);

ServerMessage handle_heartbeat(session::SessionBackend& sessions, const license_core::store::LicenseStore& store,
                               const license_core::oauth_config::OAuthConfigSource& oauth,
                               const license_core::protocol::HeartbeatRequest& request, std::string_view peer = {});
ServerMessage handle_checkin(session::SessionBackend& sessions, const license_core::protocol::CheckinRequest& request,
                             std::string_view peer = {}, usage_journal::Journal* journal = nullptr);

// The administration requests; the caller has checked that the certificate is
// the administrator's.
//
// Status: every stored document in listing order with its live sessions
// (status_response), or those of the licence and product the request names.
// At most the request's limit of sessions are listed (protocol::STATUS_DEFAULT_LIMIT
// when it has none), and fewer when the reply would not fit in one frame;
// the counts are always complete and `sessions_omitted` says how many were
// left out. A licence store that cannot be listed is answered with
// "invalid_license" and its error text, a broken session store with
// "server_error". With a `policy`, the reply's "policy" lists its
// reservations and limits with their use (seat/policy_status.hpp).
ServerMessage handle_status(session::SessionBackend& sessions, const license_core::store::LicenseStore& store,
                            const license_core::protocol::StatusRequest& request = {},
                            const policy::Policy* policy = nullptr);
// The status reply from a listing and a snapshot: every document in listing
// order with the sessions of its (license_id, product_id) pair, then the
// pairs with sessions whose document is gone, with max_seats 0. With a
// licence or product in `request`, only the documents and pairs that match.
license_core::protocol::StatusResponse status_response(
    const std::vector<license_core::license::LicenseDocument>& documents, const session::Snapshot& snapshot,
    const license_core::protocol::StatusRequest& request = {});
// Drops listed sessions, the last ones first, until `status` written as a
// reply fits in `max_bytes`, counting them in sessions_omitted. False when
// it does not fit even with none listed.
bool fit_status(license_core::protocol::StatusResponse& status, std::size_t max_bytes);
// Release: ends the sessions the request names and logs "seat released by
// admin" for each, with `admin` (the certificate's subject) and `peer`. A
// token prefix shorter than session::TOKEN_PREFIX_LEN characters or matching
// more than one session is refused with an error reply ("prefix_too_short",
// "ambiguous_prefix"; "server_error" for a broken store), logged at WARN as
// "release refused"; a prefix or licence matching nothing releases 0.
ServerMessage handle_release(session::SessionBackend& sessions, const license_core::protocol::ReleaseRequest& request,
                             std::string_view admin, std::string_view peer, usage_journal::Journal* journal = nullptr);

// The journal's row for a session the store ended (a reclaim, an admin
// release, a release at shutdown), stamped now.
usage_journal::Event ended_session_event(usage_journal::Kind kind, const session::Released& released);

}  // namespace license_server::seat
