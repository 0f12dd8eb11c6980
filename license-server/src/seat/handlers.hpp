// The three request handlers of the seat server: one decoded request in, one
// reply out. They never fail: store errors become error replies (checkout,
// heartbeat) or a plain acknowledgement (check-in). They take the licence
// store's snapshot and the OAuth settings as of each call, so changes on disk
// apply to the next request. Safe to call from any number of connection tasks
// at once.
#pragma once

#include "license_core/oauth_config.hpp"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "seat/session.hpp"

#include <string_view>

namespace license_server::seat {

using license_core::protocol::ServerMessage;

// An error reply with the given code and message.
ServerMessage error_msg(std::string_view code, std::string_view message);

// `peer` is the client's address as format_peer writes it, kept with its
// session for the admin view; empty when unknown.
ServerMessage handle_checkout(session::SessionStore& sessions, const license_core::store::LicenseStore& store,
                              const license_core::oauth_config::OAuthConfigSource& oauth,
                              const license_core::protocol::CheckoutRequest& request, std::string_view peer = {});
ServerMessage handle_heartbeat(session::SessionStore& sessions, const license_core::store::LicenseStore& store,
                               const license_core::oauth_config::OAuthConfigSource& oauth,
                               const license_core::protocol::HeartbeatRequest& request, std::string_view peer = {});
ServerMessage handle_checkin(session::SessionStore& sessions, const license_core::protocol::CheckinRequest& request);

}  // namespace license_server::seat
