// The request handlers of the seat server: one decoded request in, one reply
// out. They never fail: store errors become error replies (checkout,
// heartbeat, status, release) or a plain acknowledgement (check-in). They read the licence
// store and "oauth.json" on every call, so changes on disk apply to the next
// request. Safe to call from any number of connection tasks at once.
#pragma once

#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "seat/session.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace license_server::seat {

using license_core::protocol::ServerMessage;

// An error reply with the given code and message.
ServerMessage error_msg(std::string_view code, std::string_view message);

// A document that still has free seats, in the order checkout tries them.
struct Candidate {
    const license_core::license::LicenseDocument* document;
    std::uint32_t free_seats;
};

// Documents with free seats (max_seats above the active count), most free
// seats first; equal counts keep listing order, so the smaller license_id wins.
std::vector<Candidate> order_candidates(const std::vector<license_core::license::LicenseDocument>& documents,
                                        const std::vector<std::uint32_t>& active_counts);

ServerMessage handle_checkout(session::SessionStore& sessions, const license_core::store::LicenseStore& store,
                              const license_core::protocol::CheckoutRequest& request);
ServerMessage handle_heartbeat(session::SessionStore& sessions, const license_core::store::LicenseStore& store,
                               const license_core::protocol::HeartbeatRequest& request);
ServerMessage handle_checkin(session::SessionStore& sessions, const license_core::protocol::CheckinRequest& request);

// The administration requests; the caller has checked that the certificate is
// the administrator's.
//
// Status: every stored document in listing order with its live sessions.
ServerMessage handle_status(session::SessionStore& sessions, const license_core::store::LicenseStore& store);
// Release: ends the sessions the request names and logs "seat released by
// admin" for each, with `admin` (the certificate's subject) and `peer`. A
// token prefix shorter than 8 characters or matching more
// than one session is refused with an error reply; nothing matching is a
// release of 0 sessions.
ServerMessage handle_release(session::SessionStore& sessions, const license_core::protocol::ReleaseRequest& request,
                             std::string_view admin, std::string_view peer);

}  // namespace license_server::seat
