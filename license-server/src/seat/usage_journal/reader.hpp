// The usage journal's reader, for the report command and the window's usage
// tab: the events of a time range, read through a read-only connection of
// its own, so it may run while a server writes. Any thread. The report and
// the tab take the events one at a time, so that their memory does not grow
// with the journal.
#pragma once

#include "seat/usage_journal/format.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace license_server::seat::usage_journal {

// Every event before `until_ms` (exclusive), of `product` when given, oldest
// first (by time, then by order of writing). Opens the database read-only
// (a "file:...?mode=ro" URI), so it works while a server writes. A missing
// database is an error of its own: "no usage journal at <path>"; a FIFO (which
// would block the read for ever), socket or device is refused as Journal::open
// refuses it, and SQLite refuses a directory.
std::expected<std::vector<Event>, std::string> read_events(const std::filesystem::path& path, std::int64_t until_ms,
                                                           const std::optional<std::string>& product = std::nullopt);

// The same events, in the same order and with the same errors, passed to
// `visit` one at a time instead of held together. The event passed is reused
// for the next row: it is valid during the call only.
std::expected<void, std::string> for_each_event(const std::filesystem::path& path, std::int64_t until_ms,
                                                const std::optional<std::string>& product,
                                                const std::function<void(const Event&)>& visit);

}  // namespace license_server::seat::usage_journal
