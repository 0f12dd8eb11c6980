/*
 * Maps event kinds to the names stored in the database and back through one table, and reads the
 * system clock for event times.
 */
#include "seat/usage_journal/format.hpp"

#include <array>
#include <chrono>
#include <cstddef>

namespace license_server::seat::usage_journal {

namespace {

// The order must match Kind's enumerators, whose values index this table: Kind::Denial is 5 and
// gives "denial".
constexpr std::array<std::string_view, 6> KIND_NAMES = {"grant", "checkin", "reclaim", "release", "shutdown", "denial"};

}  // namespace

std::string_view kind_name(Kind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

std::optional<Kind> kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < KIND_NAMES.size(); ++i) {
        if (KIND_NAMES[i] == name) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace license_server::seat::usage_journal
