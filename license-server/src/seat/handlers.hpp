// The request handlers of the seat server: one decoded request in, one reply
// out. They never fail: store errors become error replies (checkout,
// heartbeat, status, release) or a plain acknowledgement (check-in). A shared
// session store that cannot be reached makes checkout and heartbeat answer
// "unavailable" ("session store unavailable"). They take
// the licence store's snapshot and the OAuth settings as of each call, so
// changes on disk apply to the next request. Safe to call from any number of
// connection tasks at once.
#pragma once

#include "license_core/oauth_config.hpp"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "seat/session_backend.hpp"
#include "seat/usage_journal.hpp"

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
// each).
ServerMessage handle_checkout(session::SessionBackend& sessions, const license_core::store::LicenseStore& store,
                              const license_core::oauth_config::OAuthConfigSource& oauth,
                              const license_core::protocol::CheckoutRequest& request, std::string_view peer = {},
                              std::string_view subject = {}, usage_journal::Journal* journal = nullptr);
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
// "server_error".
ServerMessage handle_status(session::SessionBackend& sessions, const license_core::store::LicenseStore& store,
                            const license_core::protocol::StatusRequest& request = {});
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
