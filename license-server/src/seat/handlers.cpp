#include "seat/handlers.hpp"

#include "license_core/log.hpp"
#include "license_core/oauth_config.hpp"
#include "seat/sniff.hpp"

#include <algorithm>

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

std::vector<Candidate> order_candidates(const std::vector<license_core::license::LicenseDocument>& documents,
                                        const std::vector<std::uint32_t>& active_counts) {
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const auto max = documents[i].payload.max_seats;
        if (max > active_counts[i]) candidates.push_back({&documents[i], max - active_counts[i]});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.free_seats > b.free_seats; });
    return candidates;
}

ServerMessage handle_checkout(session::SessionStore& sessions, const license_core::store::LicenseStore& store,
                              const protocol::CheckoutRequest& request) {
    const auto& product = request.product_id;
    auto documents = store.documents_for_product(product);
    if (!documents) {
        log::warn(TARGET, "checkout denied",
                  {field("product", product), field("code", error_code::INVALID_LICENSE), field("error", documents.error())});
        return error_msg(error_code::INVALID_LICENSE, documents.error());
    }
    if (documents->empty()) {
        log::warn(TARGET, "checkout denied: no valid license for this product",
                  {field("product", product), field("code", error_code::INVALID_LICENSE)});
        return error_msg(error_code::INVALID_LICENSE, "no valid license for this product");
    }

    std::vector<std::uint32_t> active;
    active.reserve(documents->size());
    for (const auto& doc : *documents) {
        // A failed count reads as no seats in use; the session store decides again below.
        active.push_back(sessions.active_count(doc.payload.license_id, product).value_or(0));
    }

    for (const auto& candidate : order_candidates(*documents, active)) {
        const auto& payload = candidate.document->payload;
        auto granted = sessions.checkout(payload.license_id, product, payload.max_seats);
        if (!granted || !*granted) continue;  // filled up meanwhile, or the store failed: next document
        const auto& r = **granted;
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
            .oauth_config = license_core::oauth_config::oauth_config_for_clients(),
        };
    }

    log::warn(TARGET, "checkout denied: all seats in use",
              {field("product", product), field("code", error_code::NO_SEATS)});
    return error_msg(error_code::NO_SEATS, "all seats in use");
}

ServerMessage handle_heartbeat(session::SessionStore& sessions, const license_core::store::LicenseStore& store,
                               const protocol::HeartbeatRequest& request) {
    auto kept = sessions.heartbeat(request.session_token);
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
        .oauth_config = license_core::oauth_config::oauth_config_for_clients(),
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

// Until the session store reports its sessions, both answer with a server error.
ServerMessage handle_status(session::SessionStore&, const license_core::store::LicenseStore&) {
    return error_msg(error_code::SERVER_ERROR, "status is not available");
}

ServerMessage handle_release(session::SessionStore&, const protocol::ReleaseRequest&, std::string_view,
                             std::string_view) {
    return error_msg(error_code::SERVER_ERROR, "release is not available");
}

}  // namespace license_server::seat
