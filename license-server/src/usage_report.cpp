#include "usage_report.hpp"

#include "license_core/log.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>

namespace license_server::usage_report {

namespace {

using seat::usage_journal::Event;
using seat::usage_journal::Kind;
namespace chr = std::chrono;

constexpr std::int64_t MS_PER_HOUR = 3'600'000;
constexpr std::int64_t MS_PER_DAY = 24 * MS_PER_HOUR;

// Floor division, for times before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

chr::year_month_day civil_day(std::int64_t ms) {
    return chr::year_month_day(chr::sys_days(chr::days(floor_div(ms, MS_PER_DAY))));
}

std::int64_t ms_of(chr::year_month_day day) {
    return static_cast<std::int64_t>(chr::sys_days(day).time_since_epoch().count()) * MS_PER_DAY;
}

std::int64_t period_start(std::int64_t ms, Granularity by) {
    switch (by) {
        case Granularity::Hour:
            return floor_div(ms, MS_PER_HOUR) * MS_PER_HOUR;
        case Granularity::Day:
            return floor_div(ms, MS_PER_DAY) * MS_PER_DAY;
        case Granularity::Month: {
            const auto d = civil_day(ms);
            return ms_of(d.year() / d.month() / 1);
        }
    }
    return ms;
}

std::int64_t period_end(std::int64_t start, Granularity by) {
    switch (by) {
        case Granularity::Hour:
            return start + MS_PER_HOUR;
        case Granularity::Day:
            return start + MS_PER_DAY;
        case Granularity::Month: {
            const auto d = civil_day(start);
            return ms_of(chr::year_month_day(d.year() / d.month() / 1) + chr::months(1));
        }
    }
    return start;
}

bool is_session_end(Kind kind) {
    return kind == Kind::Checkin || kind == Kind::Reclaim || kind == Kind::Release || kind == Kind::Shutdown;
}

// Row identity and order: period, product, documents by id, then the denial row.
struct RowKey {
    std::int64_t period = 0;
    std::string product_id;
    bool denials = false;
    std::string license_id;

    bool operator<(const RowKey& o) const {
        return std::tie(period, product_id, denials, license_id) < std::tie(o.period, o.product_id, o.denials, o.license_id);
    }
};

struct Accumulator {
    std::vector<std::pair<std::int64_t, int>> steps;  // (time, +1 at a start / -1 at an end)
    std::int64_t seat_ms = 0;
    std::int64_t max_seats_granted_at = 0;
    bool has_max_seats = false;
    std::uint32_t max_seats = 0;
    std::uint64_t grants = 0;
    std::uint64_t denials = 0;
    std::uint64_t reclaims = 0;
};

struct Session {
    std::int64_t start = 0;
    std::int64_t end = 0;
    const Event* grant = nullptr;
};

using SessionKey = std::tuple<std::string, std::string, std::string>;  // license, product, token prefix

struct SessionKeyHash {
    std::size_t operator()(const SessionKey& k) const {
        const std::hash<std::string> h;
        return h(std::get<0>(k)) ^ (h(std::get<1>(k)) * 31) ^ (h(std::get<2>(k)) * 1031);
    }
};

std::uint32_t peak_of(std::vector<std::pair<std::int64_t, int>>& steps) {
    // Ends sort before starts at the same instant: a seat returned at t and
    // one taken at t were never held together.
    std::ranges::sort(steps);
    std::int64_t now = 0;
    std::int64_t peak = 0;
    for (const auto& [at, delta] : steps) {
        now += delta;
        peak = std::max(peak, now);
    }
    return static_cast<std::uint32_t>(peak);
}

std::size_t display_width(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += license_core::text::char_length(text, i)) ++n;
    return n;
}

// The first `count` characters of the text (all of it when shorter), never
// ending inside a UTF-8 sequence.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < count && end < text.size(); ++n) end += license_core::text::char_length(text, end);
    return text.substr(0, end);
}

// A text cell of the table as a terminal may show it: control and
// bidirectional formatting characters escaped as the log escapes them, and at
// most MAX_CELL_CHARS characters, a longer cell ending in "…". Ids come from
// licence files and, for denials, from clients.
std::string table_cell(std::string_view text) {
    // Escaping only lengthens, so one character more than fits shows whether
    // the cell must be cut, and a huge id costs no more than a short one.
    const auto head = first_chars(text, MAX_CELL_CHARS + 1);
    auto shown = license_core::log::escape_controls(head);
    if (head.size() == text.size() && display_width(shown) <= MAX_CELL_CHARS) return shown;
    shown.resize(first_chars(shown, MAX_CELL_CHARS - 1).size());
    return shown + "\u2026";
}

double rounded_hours(double hours) { return std::round(hours * 1e6) / 1e6; }

// A CSV cell that a spreadsheet would not run as a formula: one that begins
// with "=", "+", "-", "@", a tab or a carriage return gets a leading "'";
// then quoted as RFC 4180 asks when it holds a comma, a quote or a line break.
std::string csv_field(std::string_view text) {
    std::string cell;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) cell = "'";
    cell += text;
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string out = "\"";
    for (const char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

constexpr std::array<std::string_view, 9> COLUMNS = {"period",    "product_id", "license_id", "peak_seats", "max_seats",
                                                     "seat_hours", "grants",     "denials",    "reclaims"};

std::array<std::string, 9> cells(const Row& r, std::string_view no_license) {
    return {r.period,
            r.product_id,
            r.license_id ? *r.license_id : std::string(no_license),
            fmt::format("{}", r.peak_seats),
            fmt::format("{}", r.max_seats),
            fmt::format("{}", rounded_hours(r.seat_hours)),
            fmt::format("{}", r.grants),
            fmt::format("{}", r.denials),
            fmt::format("{}", r.reclaims)};
}

}  // namespace

std::optional<Granularity> granularity_from_name(std::string_view name) {
    if (name == "hour") return Granularity::Hour;
    if (name == "day") return Granularity::Day;
    if (name == "month") return Granularity::Month;
    return std::nullopt;
}

std::vector<Row> build_report(std::span<const Event> events, const Options& options) {
    const std::int64_t from = options.from_ms;
    const std::int64_t to = options.to_ms;
    std::map<RowKey, Accumulator> rows;
    auto in_range = [&](std::int64_t at) { return at >= from && at < to; };
    auto row_of = [&](std::int64_t at, const Event& e, bool denial) -> Accumulator& {
        return rows[RowKey{period_start(at, options.by), e.product_id, denial, denial ? std::string() : e.license_id}];
    };

    // Sessions, each from its grant to the first matching end.
    std::vector<Session> sessions;
    std::unordered_map<SessionKey, std::vector<std::size_t>, SessionKeyHash> open;  // oldest first
    for (const auto& e : events) {
        if (options.product && e.product_id != *options.product) continue;
        if (e.kind == Kind::Grant) {
            open[SessionKey{e.license_id, e.product_id, e.token_prefix}].push_back(sessions.size());
            sessions.push_back(Session{e.at_ms, -1, &e});
            if (in_range(e.at_ms)) ++row_of(e.at_ms, e, false).grants;
        } else if (e.kind == Kind::Denial) {
            if (in_range(e.at_ms)) ++row_of(e.at_ms, e, true).denials;
        } else if (is_session_end(e.kind)) {
            if (e.kind == Kind::Reclaim && in_range(e.at_ms)) ++row_of(e.at_ms, e, false).reclaims;
            // An end whose grant is not in the journal (dropped, or removed
            // by retention) ends nothing.
            const auto it = open.find(SessionKey{e.license_id, e.product_id, e.token_prefix});
            if (it == open.end() || it->second.empty()) continue;
            sessions[it->second.front()].end = e.at_ms;
            it->second.erase(it->second.begin());
        }
    }

    for (const auto& s : sessions) {
        const std::int64_t end = s.end < 0 ? std::max(options.now_ms, s.start) : s.end;
        // A session that ends where it starts still held a seat at that instant.
        const std::int64_t held_until = std::max(end, s.start + 1);
        const std::int64_t first = std::max(s.start, from);
        if (first >= std::min(held_until, to)) continue;
        for (std::int64_t p = period_start(first, options.by); p < std::min(held_until, to);
             p = period_end(p, options.by)) {
            const std::int64_t pe = std::min(period_end(p, options.by), to);
            const std::int64_t lo = std::max(first, p);
            auto& row = row_of(lo, *s.grant, false);
            row.seat_ms += std::max<std::int64_t>(0, std::min(end, pe) - lo);
            row.steps.emplace_back(lo, +1);
            row.steps.emplace_back(std::min(held_until, pe), -1);
            if (!row.has_max_seats || s.start >= row.max_seats_granted_at) {
                row.has_max_seats = true;
                row.max_seats_granted_at = s.start;
                row.max_seats = s.grant->max_seats;
            }
        }
    }

    std::vector<Row> out;
    out.reserve(rows.size());
    for (auto& [key, acc] : rows) {
        Row row;
        row.period = period_label(key.period, options.by);
        row.product_id = key.product_id;
        if (!key.denials) row.license_id = key.license_id;
        row.peak_seats = peak_of(acc.steps);
        row.max_seats = acc.max_seats;
        row.seat_hours = static_cast<double>(acc.seat_ms) / static_cast<double>(MS_PER_HOUR);
        row.grants = acc.grants;
        row.denials = acc.denials;
        row.reclaims = acc.reclaims;
        out.push_back(std::move(row));
    }
    return out;
}

std::expected<std::int64_t, std::string> parse_date(std::string_view text) {
    const auto bad = [&] { return std::unexpected(fmt::format("invalid date \"{}\": expected YYYY-MM-DD", text)); };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad();
    int parts[3] = {0, 0, 0};
    const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i) {
        for (std::size_t j = spans[i].first; j < spans[i].first + spans[i].second; ++j) {
            if (text[j] < '0' || text[j] > '9') return bad();
            parts[i] = parts[i] * 10 + (text[j] - '0');
        }
    }
    const chr::year_month_day day{chr::year(parts[0]), chr::month(static_cast<unsigned>(parts[1])),
                                  chr::day(static_cast<unsigned>(parts[2]))};
    if (!day.ok()) return std::unexpected(fmt::format("invalid date \"{}\": no such day", text));
    return ms_of(day);
}

std::string period_label(std::int64_t ms, Granularity by) {
    const auto d = civil_day(ms);
    const int y = static_cast<int>(d.year());
    const unsigned m = static_cast<unsigned>(d.month());
    switch (by) {
        case Granularity::Hour:
            return fmt::format("{:04}-{:02}-{:02}T{:02}", y, m, static_cast<unsigned>(d.day()),
                               floor_div(ms - floor_div(ms, MS_PER_DAY) * MS_PER_DAY, MS_PER_HOUR));
        case Granularity::Day:
            return fmt::format("{:04}-{:02}-{:02}", y, m, static_cast<unsigned>(d.day()));
        case Granularity::Month:
            return fmt::format("{:04}-{:02}", y, m);
    }
    return {};
}

void write_table(std::ostream& out, const std::vector<Row>& rows) {
    if (rows.empty()) {
        out << "No usage in this period.\n";
        return;
    }
    std::array<std::size_t, COLUMNS.size()> width{};
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) width[i] = COLUMNS[i].size();
    std::vector<std::array<std::string, COLUMNS.size()>> lines;
    lines.reserve(rows.size());
    for (const auto& r : rows) {
        auto line = cells(r, "-");
        for (std::size_t i = 0; i < 3; ++i) line[i] = table_cell(line[i]);
        line[5] = fmt::format("{:.2f}", r.seat_hours);
        for (std::size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], display_width(line[i]));
        lines.push_back(std::move(line));
    }
    // Text columns to the left, numbers to the right.
    auto write_line = [&](const auto& line) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const std::string_view cell = line[i];
            const std::string pad(width[i] - display_width(cell), ' ');
            if (i > 0) text += "  ";
            text += i < 3 ? std::string(cell) + pad : pad + std::string(cell);
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << '\n';
    };
    std::array<std::string, COLUMNS.size()> header;
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) header[i] = std::string(COLUMNS[i]);
    write_line(header);
    for (const auto& line : lines) write_line(line);
}

void write_json(std::ostream& out, const std::vector<Row>& rows) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["period"] = r.period;
        o["product_id"] = r.product_id;
        o["license_id"] = r.license_id ? nlohmann::ordered_json(*r.license_id) : nlohmann::ordered_json(nullptr);
        o["peak_seats"] = r.peak_seats;
        o["max_seats"] = r.max_seats;
        o["seat_hours"] = rounded_hours(r.seat_hours);
        o["grants"] = r.grants;
        o["denials"] = r.denials;
        o["reclaims"] = r.reclaims;
        array.push_back(std::move(o));
    }
    out << array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

void write_csv(std::ostream& out, const std::vector<Row>& rows) {
    // Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive)
    // about `const char* + std::string` temporaries here in Release builds.
    std::string header;
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
        if (i > 0) header += ',';
        header += COLUMNS[i];
    }
    out << header << "\r\n";
    for (const auto& r : rows) {
        const auto line = cells(r, "");
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i > 0) text += ',';
            text += csv_field(line[i]);
        }
        out << text << "\r\n";
    }
}

std::expected<void, std::string> run_report(const Command& command, const std::filesystem::path& db,
                                            std::ostream& out) {
    const std::int64_t now = seat::usage_journal::now_ms();
    Options options;
    options.by = command.by;
    options.product = command.product;
    options.now_ms = now;
    options.to_ms = now + 1;
    if (command.to) {
        auto to = parse_date(*command.to);
        if (!to) return std::unexpected(to.error());
        options.to_ms = *to + MS_PER_DAY;  // the whole day named
    }
    auto events = seat::usage_journal::read_events(db, options.to_ms, command.product);
    if (!events) return std::unexpected(events.error());
    options.from_ms = events->empty() ? 0 : events->front().at_ms;
    if (command.from) {
        auto from = parse_date(*command.from);
        if (!from) return std::unexpected(from.error());
        options.from_ms = *from;
    }
    const auto rows = build_report(*events, options);
    switch (command.format) {
        case Format::Json:
            write_json(out, rows);
            break;
        case Format::Csv:
            write_csv(out, rows);
            break;
        case Format::Table:
            write_table(out, rows);
            break;
    }
    return {};
}

}  // namespace license_server::usage_report
