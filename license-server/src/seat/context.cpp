/*
 * Routes each decoded client message to the function that answers it, and holds the context new
 * connections start with. The closure from store_handler picks a branch by message type at compile
 * time, logs the request, checks the administrator flag where needed and calls the matching
 * handle_ function; measured_handler wraps such a closure and reports its timing and reply. Both
 * closures own shared pointers to what they use, so they do not depend on the context that carries
 * them. LiveContext swaps one mutex-guarded pointer, so a connection holding the earlier context
 * is left undisturbed.
 */
#include "seat/context.hpp"

#include "license_core/log.hpp"
#include "seat/handlers.hpp"
#include "seat/metrics.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

namespace license_server::seat {

namespace {

namespace log = license_core::log;
namespace protocol = license_core::protocol;
using log::field;

constexpr std::string_view TARGET = "license_server::seat";

// The reply to an administration request from a certificate that is not the
// administrator's.
ServerMessage forbidden(const RequestOrigin& origin, std::string_view request) {
    log::warn(TARGET, "admin request forbidden",
              {field("peer", format_peer(origin.peer)), field("subject", origin.identity.subject),
               field("request", request)});
    return error_msg(protocol::error_code::FORBIDDEN, "admin certificate required");
}

}  // namespace

RequestHandler store_handler(std::shared_ptr<session::SessionBackend> sessions,
                             std::shared_ptr<const license_core::store::LicenseStore> store,
                             std::shared_ptr<const license_core::oauth_config::OAuthConfigSource> oauth,
                             std::shared_ptr<usage_journal::Journal> journal, std::shared_ptr<WaitQueue> queue,
                             std::shared_ptr<policy::PolicySource> policy) {
    // The lambda is not mutable, so a call reads the captured pointers without changing them; this
    // matters because several pool threads may run it at once.
    return [sessions = std::move(sessions), store = std::move(store), oauth = std::move(oauth),
            journal = std::move(journal), queue = std::move(queue), policy = std::move(policy)](
               const protocol::ClientMessage& message, const RequestOrigin& origin) -> ServerMessage {
        const auto& peer = origin.peer;
        return std::visit(
            [&](const auto& request) -> ServerMessage {
                using T = std::decay_t<decltype(request)>;
                if constexpr (std::is_same_v<T, protocol::CheckoutRequest>) {
                    const auto who = format_peer(peer);
                    log::info(TARGET, "checkout request", {field("peer", who), field("product", request.product_id)});
                    // Kept in a local until the checkout has finished, because handle_checkout
                    // gets only the raw pointer.
                    const auto rules = policy ? policy->current() : nullptr;
                    // Captures by reference, so it must run before this branch returns. Both paths
                    // below do that: checkout_in_line calls it in place or not at all.
                    const auto checkout = [&] {
                        return handle_checkout(*sessions, *store, *oauth, request, who, origin.identity.subject,
                                               journal.get(), rules.get());
                    };
                    if (!queue) return checkout();
                    return checkout_in_line(*queue, request, who, origin.identity.subject, journal.get(), checkout);
                } else if constexpr (std::is_same_v<T, protocol::HeartbeatRequest>) {
                    const auto who = format_peer(peer);
                    log::debug(TARGET, "heartbeat", {field("peer", who)});
                    return handle_heartbeat(*sessions, *store, *oauth, request, who);
                } else if constexpr (std::is_same_v<T, protocol::CheckinRequest>) {
                    const auto who = format_peer(peer);
                    log::info(TARGET, "checkin request", {field("peer", who)});
                    return handle_checkin(*sessions, request, who, journal.get());
                } else if constexpr (std::is_same_v<T, protocol::StatusRequest>) {
                    // Debug only: the GUI asks every few seconds.
                    log::debug(TARGET, "status request", {field("peer", format_peer(peer))});
                    // Tested before any store is read, so a refused caller learns nothing about
                    // licences or sessions.
                    if (!origin.identity.admin) return forbidden(origin, "status");
                    const auto rules = policy ? policy->current() : nullptr;
                    return handle_status(*sessions, *store, request, rules.get());
                } else {
                    // A message type added to the variant without its own branch stops the build
                    // here instead of being handled as a release.
                    static_assert(std::is_same_v<T, protocol::ReleaseRequest>);
                    log::info(TARGET, "release request", {field("peer", format_peer(peer))});
                    if (!origin.identity.admin) return forbidden(origin, "release");
                    return handle_release(*sessions, request, origin.identity.subject, format_peer(peer), journal.get());
                }
            },
            message);
    };
}

RequestHandler measured_handler(RequestHandler inner, std::shared_ptr<Metrics> metrics,
                                std::shared_ptr<const license_core::store::LicenseStore> store) {
    // A snapshot that cannot be had counts as "not known", the same as a product without
    // documents.
    auto product_known = [store = std::move(store)](std::string_view product) {
        const auto snapshot = store->snapshot();
        return snapshot && !(*snapshot)->documents_for_product(product).empty();
    };
    return [inner = std::move(inner), metrics = std::move(metrics), product_known = std::function<bool(std::string_view)>(
                                                                        std::move(product_known))](
               const protocol::ClientMessage& message, const RequestOrigin& origin) -> ServerMessage {
        // The measured time covers `inner` alone: decoding the payload and encoding the reply
        // happen outside this call.
        const auto start = std::chrono::steady_clock::now();
        auto reply = inner(message, origin);
        metrics->record(message, reply, std::chrono::steady_clock::now() - start, product_known);
        return reply;
    };
}

std::string format_peer(const tcp::endpoint& peer) {
    const auto addr = peer.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), peer.port());
    return fmt::format("{}:{}", addr.to_string(), peer.port());
}

std::shared_ptr<const ServerContext> LiveContext::current() const {
    std::lock_guard lock(mu_);
    return ctx_;
}

// Setting a null pointer empties the slot, after which replace() returns false.
void LiveContext::set(std::shared_ptr<const ServerContext> ctx) {
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
}

bool LiveContext::replace(license_core::tls::ServerTlsConfig tls, std::size_t per_peer_connections) {
    // Held over the read, the copy and the swap, so that two concurrent replacements cannot lose
    // one another's change.
    std::lock_guard lock(mu_);
    if (!ctx_) return false;
    // The copy shares the pools, the memory budget and the in-flight counter with the old context,
    // so connections on either one still count towards the same totals.
    auto next = std::make_shared<ServerContext>(*ctx_);
    next->tls = std::move(tls);
    next->limits.per_peer_connections = per_peer_connections;
    ctx_ = std::move(next);
    return true;
}

}  // namespace license_server::seat
