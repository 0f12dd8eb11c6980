/*
 * Periodically logs a warning for licence documents nearing their end. A coroutine takes a store
 * snapshot each round, passes its documents through a filter that remembers earlier warnings, then
 * sleeps until the timer or the stop signal fires. That memory lives in the coroutine, so a
 * restart warns afresh.
 */
#include "seat/licence_expiry.hpp"

#include "license_core/log.hpp"
#include "seat/stop_signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace license_server::seat::expiry {

namespace {

namespace log = license_core::log;
namespace license = license_core::license;
using log::field;

constexpr std::string_view TARGET = "license_server::seat";

}  // namespace

// The returned pointers point into `documents`, so the caller must keep that storage alive while
// using them.
std::vector<const license::LicenseDocument*> Notices::due(std::span<const license::LicenseDocument> documents,
                                                          std::int64_t now) {
    std::vector<const license::LicenseDocument*> out;
    for (const auto& doc : documents) {
        const auto ends = license::expires_at(doc.payload);
        // Both bounds are inclusive: 0 or 2592000 seconds left still qualifies, 2592001 does not.
        if (!ends || *ends < now || *ends - now > EXPIRY_NOTICE_SECS) continue;
        auto [it, fresh] = warned_.try_emplace({doc.payload.license_id, *doc.payload.not_after}, now);
        if (!fresh) {
            // With a warning at 1000, a check at 87399 is skipped and one at 87400 warns again.
            if (now - it->second < REPEAT_SECS) continue;
            it->second = now;
        }
        out.push_back(&doc);
    }
    return out;
}

void warn_due(Notices& notices, std::span<const license::LicenseDocument> documents, std::int64_t now) {
    for (const auto* doc : notices.due(documents, now)) {
        const auto& p = doc->payload;
        const auto left = *license::expires_at(p) - now;
        // Whole days, rounded down: 90000 seconds left logs 1, under a day logs 0.
        log::warn(TARGET, "licence expires soon",
                  {field("license_id", p.license_id), field("product", p.product_id),
                   field("not_after", *p.not_after), field("days_left", left / 86400)});
    }
}

asio::awaitable<void> watch(std::shared_ptr<const license_core::store::LicenseStore> store,
                            std::shared_ptr<session::SessionBackend> sessions, StopSignal& stop) {
    using asio::experimental::as_tuple;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Notices notices;
    for (;;) {
        // Without a snapshot this round is skipped and the next one tries again.
        if (auto snapshot = store->snapshot()) warn_due(notices, (*snapshot)->documents(), sessions->wall_now());
        timer.expires_after(CHECK_INTERVAL);
        // Whichever wait ends first cancels the other; index 1 is the stop signal.
        auto event = co_await (timer.async_wait(as_tuple(asio::use_awaitable)) || stop.wait());
        if (event.index() == 1) co_return;
    }
}

}  // namespace license_server::seat::expiry
