#include "seat/handlers.hpp"

#include "license_core/log.hpp"
#include "seat/sniff.hpp"

#include <vector>

namespace license_server::seat {

namespace {

namespace log = license_core::log;
namespace protocol = license_core::protocol;
namespace error_code = license_core::protocol::error_code;
using log::field;

constexpr std::string_view TARGET = "license_server::seat";

}  // namespace

ServerMessage error_msg(std::string_view code, std::string_view message) {
    return protocol::ErrorResponse{std::string(code), std::string(message)};
}

ServerMessage handle_checkout(session::SessionStore& sessions, const license_core::store::LicenseStore& store,
                              const license_core::oauth_config::OAuthConfigSource& oauth,
                              const protocol::CheckoutRequest& request, std::string_view peer) {
    const auto& product = request.product_id;
    const auto snapshot = store.snapshot();
    if (!snapshot) {
        log::warn(TARGET, "checkout denied",
                  {field("product", product), field("code", error_code::INVALID_LICENSE), field("error", snapshot.error())});
        return error_msg(error_code::INVALID_LICENSE, snapshot.error());
    }
    // Owned by the snapshot, which this call holds.
    const auto* documents = &(*snapshot)->documents_for_product(product);
    if (documents->empty()) {
        log::warn(TARGET, "checkout denied: no valid license for this product",
                  {field("product", product), field("code", error_code::INVALID_LICENSE)});
        return error_msg(error_code::INVALID_LICENSE, "no valid license for this product");
    }

    std::vector<session::Candidate> candidates;
    candidates.reserve(documents->size());
    for (const auto& doc : *documents) candidates.push_back({doc.payload.license_id, doc.payload.max_seats});
    // The session store places the seat on the document with the most free
    // seats, under one hold of its lock. A store failure reads as no seat.
    auto granted = sessions.checkout_best(product, candidates, peer);
    if (granted && *granted) {
        const auto& payload = (*documents)[(*granted)->candidate].payload;
        const auto& r = (*granted)->result;
        log::info(TARGET, "seat checkout",
                  {field("product", product), field("license_id", payload.license_id),
                   field("seats_in_use", r.seats_in_use), field("max_seats", r.max_seats),
                   field("seats_available", seats_available(r.max_seats, r.seats_in_use))});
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

    log::warn(TARGET, "checkout denied: all seats in use",
              {field("product", product), field("code", error_code::NO_SEATS)});
    return error_msg(error_code::NO_SEATS, "all seats in use");
}

ServerMessage handle_heartbeat(session::SessionStore& sessions, const license_core::store::LicenseStore& store,
                               const license_core::oauth_config::OAuthConfigSource& oauth,
                               const protocol::HeartbeatRequest& request, std::string_view peer) {
    auto kept = sessions.heartbeat(request.session_token, peer);
    if (!kept || !*kept) {
        log::warn(TARGET, "heartbeat denied", {field("code", error_code::UNKNOWN_SESSION)});
        return error_msg(error_code::UNKNOWN_SESSION, "session not found or expired");
    }
    const auto& r = **kept;
    auto document = store.get_document(r.license_id);
    if (!document || !*document) {
        // The renewal above stands: the session lives until it goes stale.
        log::warn(TARGET, "heartbeat denied",
                  {field("code", error_code::INVALID_LICENSE), field("license_id", r.license_id)});
        return error_msg(error_code::INVALID_LICENSE, "license document not found");
    }
    return protocol::HeartbeatResponse{
        .server_time = r.server_time,
        .session_expires_at = r.session_expires_at,
        .seats_in_use = r.seats_in_use,
        .oauth_config = *oauth.for_clients(),
    };
}

ServerMessage handle_checkin(session::SessionStore& sessions, const protocol::CheckinRequest& request) {
    auto returned = sessions.checkin(request.session_token);
    if (returned && *returned) {
        const auto& r = **returned;
        log::info(TARGET, "seat checkin",
                  {field("product", r.product_id), field("license_id", r.license_id),
                   field("seats_in_use", r.seats_in_use), field("max_seats", r.max_seats),
                   field("seats_available", seats_available(r.max_seats, r.seats_in_use))});
    } else {
        log::warn(TARGET, "checkin: session not found", {field("code", error_code::UNKNOWN_SESSION)});
    }
    return protocol::CheckinResponse{.ok = true};
}

}  // namespace license_server::seat
