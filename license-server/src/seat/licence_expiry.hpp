// Telling the operator of licences that end soon: a WARN "licence expires
// soon" for each counted document within EXPIRY_NOTICE_SECS of its
// not_after, at start and then at most once a day per document. Expiry
// follows the wall clock (the session store's), unlike session staleness.
#pragma once

#include "license_core/license.hpp"
#include "license_core/store.hpp"
#include "seat/session_backend.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace license_server::seat {

class StopSignal;

namespace expiry {

// How long before its end a document is warned about.
inline constexpr std::int64_t EXPIRY_NOTICE_SECS = 30 * 86400;
// How often one document is warned about again.
inline constexpr std::int64_t REPEAT_SECS = 86400;
// How often the store is looked at for documents to warn about.
inline constexpr std::chrono::seconds CHECK_INTERVAL{3600};

// Remembers which documents were warned about when. Not thread-safe: one
// owner (the watch below).
class Notices {
public:
    // The documents to warn about at `now`: not yet ended, ending within
    // EXPIRY_NOTICE_SECS, and not warned about in the past REPEAT_SECS (a
    // document whose end changed counts as new). They are taken as warned.
    std::vector<const license_core::license::LicenseDocument*> due(
        std::span<const license_core::license::LicenseDocument> documents, std::int64_t now);

private:
    // (license_id, not_after) -> when it was last warned about.
    std::map<std::pair<std::string, std::string>, std::int64_t> warned_;
};

// Logs the WARN for each document `notices` finds due at `now`.
void warn_due(Notices& notices, std::span<const license_core::license::LicenseDocument> documents, std::int64_t now);

// Warns at once, then every CHECK_INTERVAL, until `stop`.
asio::awaitable<void> watch(std::shared_ptr<const license_core::store::LicenseStore> store,
                            std::shared_ptr<session::SessionBackend> sessions, StopSignal& stop);

}  // namespace expiry
}  // namespace license_server::seat
