/*
 * Turns the usage journal into curves and a table, and draws them without blocking the frame. Each
 * frame first polls for a finished reading, then starts another when none is loaded or the last is
 * too old, and draws whatever the state holds. A reading runs on its own thread and passes the
 * journal once through two curve builders and a row report, then returns a snapshot by value. Only
 * the drawing thread moves that snapshot into the state, so the state needs no lock.
 */
#include "gui/usage_tab.hpp"

#include "gui/fonts.hpp"
#include "seat/usage_journal.hpp"
#include "license_core/config.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <exception>
#include <future>
#include <map>
#include <system_error>

namespace license_server::gui {

namespace {

using seat::usage_journal::Event;
using usage_report::Granularity;

constexpr std::int64_t MS_PER_HOUR = 3'600'000;
constexpr std::int64_t MS_PER_DAY = 24 * MS_PER_HOUR;
constexpr float PLOT_HEIGHT = 70.0f;

std::int64_t period_ms(Granularity by) { return by == Granularity::Hour ? MS_PER_HOUR : MS_PER_DAY; }

void draw_curves(const char* id, const std::vector<ProductUsage>& curves, const char* span) {
    if (curves.empty()) {
        ImGui::TextDisabled("No seats used in the %s.", span);
        return;
    }
    for (const auto& c : curves) {
        const float peak = c.in_use.empty() ? 0.0f : *std::ranges::max_element(c.in_use);
        const float seats = c.max_seats.empty() ? 0.0f : *std::ranges::max_element(c.max_seats);
        // Both plots of a product share this scale, so their heights compare directly: a peak of 3
        // with 10 seats gives 10, a peak of 12 with 10 seats gives 12. The floor of 1 keeps the
        // range from collapsing to zero when a curve is all zeros.
        const float top = std::max({peak, seats, 1.0f});
        const std::string caption = fmt::format("{}: peak {:.0f} of {:.0f} seats", c.product_id, peak, seats);
        ImGui::TextUnformatted(caption.c_str());
        // The plot labels repeat for each product, and a product can appear in both the day and
        // the month section, so the two pushed ids together make each plot's ImGui id unique.
        ImGui::PushID(id);
        ImGui::PushID(c.product_id.c_str());
        // The seats as a flat backdrop, the seats in use drawn over it.
        const ImVec2 origin = ImGui::GetCursorPos();
        const ImVec2 size(ImGui::GetContentRegionAvail().x, PLOT_HEIGHT);
        ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImVec4(0.55f, 0.55f, 0.6f, 0.35f));
        ImGui::PlotHistogram("##max", c.max_seats.data(), static_cast<int>(c.max_seats.size()), 0, nullptr, 0.0f, top,
                             size);
        ImGui::PopStyleColor();
        // Going back to the saved position lays the second plot exactly over the first. Its frame
        // background is made transparent, as it would otherwise paint over the histogram.
        ImGui::SetCursorPos(origin);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
        ImGui::PlotLines("##in_use", c.in_use.data(), static_cast<int>(c.in_use.size()), 0, nullptr, 0.0f, top, size);
        ImGui::PopStyleColor();
        ImGui::PopID();
        ImGui::PopID();
    }
}

void draw_rows(const std::vector<usage_report::Row>& rows) {
    if (rows.empty()) return;
    constexpr ImGuiTableFlags flags = ImGuiTableFlags_Borders | ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;
    // EndTable() may be called only when BeginTable() returned true, hence the early return.
    if (!ImGui::BeginTable("##usage_rows", 9, flags)) return;
    for (const char* name : {"Day", "Product", "License", "Peak", "Max", "Seat-hours", "Grants", "Denials", "Reclaims"}) {
        ImGui::TableSetupColumn(name);
    }
    ImGui::TableHeadersRow();
    // Newest first: the rows the operator looks for.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const auto& r = *it;
        ImGui::TableNextRow();
        // A row that belongs to no single licence document shows a dash in the License column.
        const std::string cells[] = {r.period,
                                     r.product_id,
                                     r.license_id.value_or("-"),
                                     fmt::format("{}", r.peak_seats),
                                     fmt::format("{}", r.max_seats),
                                     fmt::format("{:.2f}", r.seat_hours),
                                     fmt::format("{}", r.grants),
                                     fmt::format("{}", r.denials),
                                     fmt::format("{}", r.reclaims)};
        for (const auto& cell : cells) {
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(cell.c_str());
        }
    }
    ImGui::EndTable();
}

}  // namespace

namespace {

// usage_curves() one event at a time: the seats from the report of the
// documents as they are, the seats in use from a report in which the
// product's sessions are all of one document, so that the peak is of the
// product's sessions at once.
class CurvesBuilder {
public:
    // The two reports are built from options_, which works because options_ is declared before
    // them: members are initialised in declaration order, not in the order written here.
    CurvesBuilder(Granularity by, int periods, std::int64_t now_ms)
        : by_(by), periods_(periods), options_(curve_options(by, periods, now_ms)), seats_(options_), pooled_(options_) {}

    // Feeds one event to both reports. Sessions of two documents that peak at 2 and 3 at different
    // times must not show as 5 in use; under one shared id the pooled report sees them as one
    // document and finds the real joint peak. Denials go in unchanged.
    void add(const Event& e) {
        seats_.add(e);
        if (e.kind == seat::usage_journal::Kind::Denial) {
            pooled_.add(e);
            return;
        }
        // The event is the caller's and goes to other reports as well, so the id is replaced in a
        // copy. Keeping that copy as a member lets its strings reuse their storage from event to
        // event.
        scratch_ = e;
        scratch_.license_id.assign(1, '*');
        pooled_.add(scratch_);
    }

    std::vector<ProductUsage> finish() {
        const std::int64_t step = period_ms(by_);
        std::map<std::string, int> index;
        // Maps each period's label to its position in the curve, 0 being the oldest. The lookups
        // below rely on the rows spelling their period as period_label() does for the same
        // granularity.
        for (int i = 0; i < periods_; ++i) index[usage_report::period_label(options_.from_ms + i * step, by_)] = i;
        std::map<std::string, ProductUsage> curves;
        auto curve = [&](const std::string& product) -> ProductUsage& {
            auto& c = curves[product];
            // An empty vector marks a product seen for the first time. It is filled with zeros for
            // all periods, so periods without a row stay at 0.
            if (c.in_use.empty()) {
                c.product_id = product;
                c.in_use.assign(static_cast<std::size_t>(periods_), 0.0f);
                c.max_seats.assign(static_cast<std::size_t>(periods_), 0.0f);
            }
            return c;
        };
        // Seats: per document, summed over the product's documents.
        for (const auto& row : seats_.finish()) {
            // Rows without a licence id are left out here and in the loop below; only rows of a
            // document feed the curves.
            if (!row.license_id) continue;
            curve(row.product_id).max_seats[static_cast<std::size_t>(index[row.period])] +=
                static_cast<float>(row.max_seats);
        }
        for (const auto& row : pooled_.finish()) {
            if (!row.license_id) continue;
            // Assigned rather than added, unlike the seats above, because pooling leaves one
            // document id per product.
            curve(row.product_id).in_use[static_cast<std::size_t>(index[row.period])] =
                static_cast<float>(row.peak_seats);
        }
        // The map is ordered by key, so the curves come out sorted by product id.
        std::vector<ProductUsage> out;
        for (auto& [product, c] : curves) out.push_back(std::move(c));
        return out;
    }

private:
    static usage_report::Options curve_options(Granularity by, int periods, std::int64_t now_ms) {
        const std::int64_t step = period_ms(by);
        usage_report::Options options;
        options.by = by;
        options.now_ms = now_ms;
        // Rounds down to whole periods since the epoch, so boundaries fall on UTC hours or days.
        // With 24 hourly periods and a time of 100.5 hours, the range starts at hour 77 and ends
        // at hour 101, which makes the current, unfinished hour the last period.
        options.from_ms = (now_ms / step - (periods - 1)) * step;
        options.to_ms = options.from_ms + periods * step;
        return options;
    }

    Granularity by_;
    int periods_;
    usage_report::Options options_;
    usage_report::ReportBuilder seats_;
    usage_report::ReportBuilder pooled_;
    Event scratch_;
};

// Everything the tab shows, read and worked out on a worker thread: the
// journal streams through the three reports, so neither the drawing thread
// nor memory waits on the journal's size.
UsageSnapshot load_usage(const std::filesystem::path& db, std::int64_t now_ms) {
    UsageSnapshot snapshot;
    const auto path = db.empty() ? license_core::config::default_license_data_dir() / seat::usage_journal::DB_FILE_NAME
                                 : db;
    CurvesBuilder day(Granularity::Hour, 24, now_ms);
    CurvesBuilder month(Granularity::Day, 30, now_ms);
    usage_report::Options options;
    options.by = Granularity::Day;
    options.now_ms = now_ms;
    // Starts 29 days before the beginning of the current UTC day, so today is the thirtieth day,
    // as in the month curves. The range ends at the present moment instead of the end of the day.
    options.from_ms = (now_ms / MS_PER_DAY - 29) * MS_PER_DAY;
    options.to_ms = now_ms + 1;
    usage_report::ReportBuilder rows(options);
    // One pass over the journal feeds all three reports, so they describe the same events and the
    // file is read only once.
    auto read = seat::usage_journal::for_each_event(path, now_ms + 1, std::nullopt, [&](const Event& e) {
        day.add(e);
        month.add(e);
        rows.add(e);
    });
    // Events may already have been added when the reading fails; the builders are dropped
    // unfinished and the snapshot carries only the error.
    if (!read) {
        snapshot.error = read.error();
        return snapshot;
    }
    snapshot.last_day = day.finish();
    snapshot.last_month = month.finish();
    snapshot.rows = rows.finish();
    return snapshot;
}

}  // namespace

// Runs the same builder as the journal reading, over events already in memory.
std::vector<ProductUsage> usage_curves(std::span<const Event> events, Granularity by, int periods,
                                       std::int64_t now_ms) {
    CurvesBuilder curves(by, periods, now_ms);
    for (const auto& e : events) curves.add(e);
    return curves.finish();
}

void UsageTabState::reload(std::int64_t now_ms) {
    if (pending) return;  // the reading under way is as good as a new one
    // The task gets its own copy of the path and no pointer to the state, so the drawing thread
    // may go on using the state meanwhile.
    try {
        // The future owns the thread: a tab closed while it reads waits for it.
        pending = std::async(std::launch::async, [db = db, now_ms] {
            // Caught on the worker, the failure arrives as ordinary snapshot text; otherwise get()
            // in poll() would throw it into the drawing code.
            try {
                return load_usage(db, now_ms);
            } catch (const std::exception& e) {
                UsageSnapshot failed;
                failed.error = fmt::format("usage journal: {}", e.what());
                return failed;
            }
        });
    } catch (const std::system_error& e) {
        // Counts as a finished reading so that the error is shown and the next automatic attempt
        // waits for the refresh interval, instead of being repeated on every frame.
        loaded = true;
        loaded_at = std::chrono::steady_clock::now();
        error = fmt::format("usage journal: could not start a worker thread: {}", e.what());
    }
}

bool UsageTabState::poll() {
    if (!pending) return false;
    // A wait of zero only asks for the status, so a frame is never held up here.
    if (pending->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
    auto snapshot = pending->get();
    // get() leaves the future without a result, and reload() refuses to start while one is stored,
    // so it must be removed before the next reading.
    pending.reset();
    loaded = true;
    loaded_at = std::chrono::steady_clock::now();
    error = std::move(snapshot.error);
    // A failed reading also discards the older curves and rows, so the state never pairs an error
    // with data from an earlier success.
    if (!error.empty()) {
        last_day.clear();
        last_month.clear();
        rows.clear();
        return false;
    }
    last_day = std::move(snapshot.last_day);
    last_month = std::move(snapshot.last_month);
    rows = std::move(snapshot.rows);
    return false;
}

// Called once per frame. Polling comes first because it renews the load time, which the staleness
// test then reads; in the other order, a reading just finished could be followed at once by
// another.
void draw_usage_tab(UsageTabState& state, const Fonts& fonts) {
    const bool reading = state.poll();
    const bool stale = std::chrono::steady_clock::now() - state.loaded_at >= USAGE_REFRESH_INTERVAL;
    if (!reading && (!state.loaded || stale)) state.reload(seat::usage_journal::now_ms());
    // A click during a reading changes nothing, as reload() returns early.
    if (ImGui::Button("Refresh")) state.reload(seat::usage_journal::now_ms());
    // Shown only until the first reading ends. Later ones leave the previous results on screen
    // while they run.
    if (!state.loaded) {
        ImGui::TextDisabled("Reading the usage journal...");
        return;
    }
    if (!state.error.empty()) {
        ImGui::TextWrapped("%s", state.error.c_str());
        return;
    }
    ImGui::PushFont(fonts.strong);
    ImGui::TextUnformatted("Last 24 hours (UTC, by hour)");
    ImGui::PopFont();
    draw_curves("day", state.last_day, "last 24 hours");
    ImGui::Spacing();
    ImGui::PushFont(fonts.strong);
    ImGui::TextUnformatted("Last 30 days (UTC, by day)");
    ImGui::PopFont();
    draw_curves("month", state.last_month, "last 30 days");
    ImGui::Spacing();
    draw_rows(state.rows);
}

}  // namespace license_server::gui
