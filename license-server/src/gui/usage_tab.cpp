#include "gui/usage_tab.hpp"

#include "gui/fonts.hpp"
#include "license_core/config.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <map>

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
        const float top = std::max({peak, seats, 1.0f});
        const std::string caption = fmt::format("{}: peak {:.0f} of {:.0f} seats", c.product_id, peak, seats);
        ImGui::TextUnformatted(caption.c_str());
        ImGui::PushID(id);
        ImGui::PushID(c.product_id.c_str());
        // The seats as a flat backdrop, the seats in use drawn over it.
        const ImVec2 origin = ImGui::GetCursorPos();
        const ImVec2 size(ImGui::GetContentRegionAvail().x, PLOT_HEIGHT);
        ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImVec4(0.55f, 0.55f, 0.6f, 0.35f));
        ImGui::PlotHistogram("##max", c.max_seats.data(), static_cast<int>(c.max_seats.size()), 0, nullptr, 0.0f, top,
                             size);
        ImGui::PopStyleColor();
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
    if (!ImGui::BeginTable("##usage_rows", 9, flags)) return;
    for (const char* name : {"Day", "Product", "License", "Peak", "Max", "Seat-hours", "Grants", "Denials", "Reclaims"}) {
        ImGui::TableSetupColumn(name);
    }
    ImGui::TableHeadersRow();
    // Newest first: the rows the operator looks for.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const auto& r = *it;
        ImGui::TableNextRow();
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

std::vector<ProductUsage> usage_curves(std::span<const Event> events, Granularity by, int periods,
                                       std::int64_t now_ms) {
    const std::int64_t step = period_ms(by);
    usage_report::Options options;
    options.by = by;
    options.now_ms = now_ms;
    options.from_ms = (now_ms / step - (periods - 1)) * step;
    options.to_ms = options.from_ms + periods * step;
    std::map<std::string, int> index;
    for (int i = 0; i < periods; ++i) index[usage_report::period_label(options.from_ms + i * step, by)] = i;

    std::map<std::string, ProductUsage> curves;
    auto curve = [&](const std::string& product) -> ProductUsage& {
        auto& c = curves[product];
        if (c.in_use.empty()) {
            c.product_id = product;
            c.in_use.assign(static_cast<std::size_t>(periods), 0.0f);
            c.max_seats.assign(static_cast<std::size_t>(periods), 0.0f);
        }
        return c;
    };
    // Seats: per document, summed over the product's documents.
    for (const auto& row : usage_report::build_report(events, options)) {
        if (!row.license_id) continue;
        curve(row.product_id).max_seats[static_cast<std::size_t>(index[row.period])] += static_cast<float>(row.max_seats);
    }
    // In use: the product's sessions as if of one document, so that the peak
    // is of the product's sessions at once.
    std::vector<Event> pooled(events.begin(), events.end());
    for (auto& e : pooled) {
        if (e.kind != seat::usage_journal::Kind::Denial) e.license_id.assign(1, '*');
    }
    for (const auto& row : usage_report::build_report(pooled, options)) {
        if (!row.license_id) continue;
        curve(row.product_id).in_use[static_cast<std::size_t>(index[row.period])] = static_cast<float>(row.peak_seats);
    }
    std::vector<ProductUsage> out;
    for (auto& [product, c] : curves) out.push_back(std::move(c));
    return out;
}

void UsageTabState::reload(std::int64_t now_ms) {
    loaded = true;
    loaded_at = std::chrono::steady_clock::now();
    const auto path = db.empty() ? license_core::config::default_license_data_dir() / seat::usage_journal::DB_FILE_NAME
                                 : db;
    auto events = seat::usage_journal::read_events(path, now_ms + 1);
    if (!events) {
        error = events.error();
        last_day.clear();
        last_month.clear();
        rows.clear();
        return;
    }
    error.clear();
    last_day = usage_curves(*events, Granularity::Hour, 24, now_ms);
    last_month = usage_curves(*events, Granularity::Day, 30, now_ms);
    usage_report::Options options;
    options.by = Granularity::Day;
    options.now_ms = now_ms;
    options.from_ms = (now_ms / MS_PER_DAY - 29) * MS_PER_DAY;
    options.to_ms = now_ms + 1;
    rows = usage_report::build_report(*events, options);
}

void draw_usage_tab(UsageTabState& state, const Fonts& fonts) {
    const bool stale = std::chrono::steady_clock::now() - state.loaded_at >= USAGE_REFRESH_INTERVAL;
    if (!state.loaded || stale) state.reload(seat::usage_journal::now_ms());
    if (ImGui::Button("Refresh")) state.reload(seat::usage_journal::now_ms());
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
