// The window's "Usage" tab: seats in use against max_seats per product over
// the last 24 hours (by hour) and the last 30 days (by day), and the day
// report's rows for those 30 days, all from the data directory's usage
// journal (seat/usage_journal.hpp), read read-only.
//
// Thread rules: UsageTabState lives on the GUI thread. The journal is read
// when the tab is first drawn, on "Refresh", and at most every
// USAGE_REFRESH_INTERVAL while shown, each time on a worker thread of its own
// (owned by the pending future, sharing nothing of the state), whose result a
// later frame takes up; the tab shows what it had until then.
#pragma once

#include "seat/usage_journal.hpp"
#include "usage_report.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace license_server::gui {

struct Fonts;

inline constexpr std::chrono::seconds USAGE_REFRESH_INTERVAL{30};

// One product's curve: per period, the peak of its sessions at once (all its
// documents together) and the seats of its documents (each document's
// max_seats as of its latest grant counted in the period, summed).
struct ProductUsage {
    std::string product_id;
    std::vector<float> in_use;
    std::vector<float> max_seats;
};

// `periods` consecutive periods of `by` ending with the one holding `now_ms`,
// one ProductUsage per product with sessions in them (by product id), each
// with `periods` values (0 where the product had none).
std::vector<ProductUsage> usage_curves(std::span<const seat::usage_journal::Event> events,
                                       usage_report::Granularity by, int periods, std::int64_t now_ms);

// What one reading of the journal gives the tab.
struct UsageSnapshot {
    std::string error;  // why nothing is shown; empty when read
    std::vector<ProductUsage> last_day;
    std::vector<ProductUsage> last_month;
    std::vector<usage_report::Row> rows;
};

struct UsageTabState {
    std::filesystem::path db;  // empty: the data directory's usage.db
    bool loaded = false;       // a reading has been taken up
    std::chrono::steady_clock::time_point loaded_at;
    std::string error;  // why nothing is shown; empty when loaded
    std::vector<ProductUsage> last_day;
    std::vector<ProductUsage> last_month;
    std::vector<usage_report::Row> rows;  // by day, last 30 days
    std::optional<std::future<UsageSnapshot>> pending;  // the reading under way

    // Starts reading the journal on a worker thread, unless a reading is
    // already under way.
    void reload(std::int64_t now_ms);
    // Takes up the reading when it is done; true while it is still under way.
    bool poll();
};

void draw_usage_tab(UsageTabState& state, const Fonts& fonts);

}  // namespace license_server::gui
