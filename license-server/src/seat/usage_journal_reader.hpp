// Reading the usage journal (usage_journal.hpp) one event at a time, for
// readers whose memory must not grow with the journal: the usage report and
// the GUI's Usage tab aggregate while the rows stream past.
#pragma once

#include "seat/usage_journal.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace license_server::seat::usage_journal {

// Calls `visit` with every event before `until_ms` (exclusive), of `product`
// when given, oldest first (by time, then by order of writing): the events
// read_events() returns, in its order, with its errors, without holding them
// all. The event passed is reused for the next row: it is valid during the
// call only. Opens the database read-only, so it works while a server writes.
std::expected<void, std::string> for_each_event(const std::filesystem::path& path, std::int64_t until_ms,
                                                const std::optional<std::string>& product,
                                                const std::function<void(const Event&)>& visit);

}  // namespace license_server::seat::usage_journal
