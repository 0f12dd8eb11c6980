#include "usage_report.hpp"

#include "seat/usage_journal.hpp"

#include "license_core/log.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <functional>
#include <limits>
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

// What one row gathers while the events stream past.
struct Accumulator {
    std::int64_t peak = 0;  // most sessions at once seen in the period so far
    std::int64_t seat_ms = 0;
    // The max_seats of the session counted here with the latest grant: the
    // latest start, of those the last granted.
    bool has_max_seats = false;
    std::int64_t max_seats_start = 0;
    std::uint64_t max_seats_grant = 0;
    std::uint32_t max_seats = 0;
    std::uint64_t grants = 0;
    std::uint64_t denials = 0;
    std::uint64_t reclaims = 0;
    std::map<std::string, std::uint64_t, std::less<>> denials_by_code;
};

// A product's document, or (denials) the product's denials: its rows by
// period start, and for a document the seats held as a running count.
//
// The sessions held at an instant t are those with start <= t < held_until,
// where held_until is the end, or one millisecond after the start for a
// session that ends where it starts. The count changes at starts (+1) and at
// held_until (-1), and a period's peak is the most it reaches within the
// period. Both kinds of change arrive in time order, ends at most a
// millisecond late, so the count is followed as a sweep: `held` holds from
// `since` until the next change, and the ends not yet due wait in `due`.
struct Group {
    std::string product_id;
    std::string license_id;
    bool denials = false;
    std::map<std::int64_t, Accumulator> rows;

    std::int64_t held = 0;
    std::int64_t since = std::numeric_limits<std::int64_t>::min();
    std::vector<std::int64_t> due;  // a min-heap of held_until times
    bool after_now = false;         // the sweep has passed options.now_ms
    std::int64_t held_at_now = 0;
    std::vector<std::pair<std::int64_t, int>> later;  // the count's changes from now_ms on
};

// A session from its grant until its end is seen.
struct OpenSession {
    std::int64_t start = 0;
    std::uint64_t grant = 0;  // the grant's number among grants, for ties
    std::uint32_t max_seats = 0;
};

// Keys hashed and compared as views, so that a lookup copies no string.
struct GroupKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::pair<std::string_view, std::string_view> k) const {
        const std::hash<std::string_view> h;
        return h(k.first) ^ (h(k.second) * 31);
    }
};
struct SessionKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::pair<std::size_t, std::string_view> k) const {
        return std::hash<std::size_t>{}(k.first) ^ (std::hash<std::string_view>{}(k.second) * 1031);
    }
};
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};
struct PairKeyEqual {
    using is_transparent = void;
    template <typename A, typename B, typename C, typename D>
    bool operator()(const std::pair<A, B>& x, const std::pair<C, D>& y) const {
        return x.first == y.first && std::string_view(x.second) == std::string_view(y.second);
    }
};

using GroupKey = std::pair<std::string, std::string>;  // product, license
using SessionKey = std::pair<std::size_t, std::string>;  // group, token prefix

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

// "no_seats=3 queued=5"; `none` on a row without denials by code.
std::string codes_cell(const Row& r, std::string_view none) {
    if (r.license_id || r.denials_by_code.empty()) return std::string(none);
    std::string out;
    for (const auto& [code, n] : r.denials_by_code) fmt::format_to(std::back_inserter(out), "{}{}={}", out.empty() ? "" : " ", code, n);
    return out;
}

}  // namespace

std::optional<Granularity> granularity_from_name(std::string_view name) {
    if (name == "hour") return Granularity::Hour;
    if (name == "day") return Granularity::Day;
    if (name == "month") return Granularity::Month;
    return std::nullopt;
}

struct ReportBuilder::State {
    Options options;
    std::vector<Group> groups;
    std::unordered_map<GroupKey, std::size_t, GroupKeyHash, PairKeyEqual> documents;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> denials;
    // Sessions granted and not yet ended, oldest first per key; a key whose
    // sessions have all ended is removed, so this holds open sessions only.
    std::unordered_map<SessionKey, std::vector<OpenSession>, SessionKeyHash, PairKeyEqual> open;
    std::uint64_t grants = 0;
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();

    bool in_range(std::int64_t at) const { return at >= options.from_ms && at < options.to_ms; }

    std::size_t document(std::string_view product, std::string_view license) {
        const auto it = documents.find(std::pair{product, license});
        if (it != documents.end()) return it->second;
        groups.push_back(Group{std::string(product), std::string(license), false, {}, 0,
                               std::numeric_limits<std::int64_t>::min(), {}, false, 0, {}});
        documents.emplace(GroupKey{product, license}, groups.size() - 1);
        return groups.size() - 1;
    }

    Group& denial_group(std::string_view product) {
        auto it = denials.find(product);
        if (it == denials.end()) {
            groups.push_back(Group{std::string(product), std::string(), true, {}, 0,
                                   std::numeric_limits<std::int64_t>::min(), {}, false, 0, {}});
            it = denials.emplace(std::string(product), groups.size() - 1).first;
        }
        return groups[it->second];
    }

    Accumulator& row(Group& g, std::int64_t at) { return g.rows[period_start(at, options.by)]; }

    // `count` sessions held over [lo, hi): each period of the report it
    // overlaps has seen at least that many at once.
    void credit(Group& g, std::int64_t lo, std::int64_t hi, std::int64_t count) {
        if (count <= 0) return;
        lo = std::max(lo, options.from_ms);
        hi = std::min(hi, options.to_ms);
        for (std::int64_t p = lo < hi ? period_start(lo, options.by) : hi; p < hi; p = period_end(p, options.by)) {
            auto& r = g.rows[p];
            r.peak = std::max(r.peak, count);
        }
    }

    // The count `g.held` held over [g.since, until). From options.now_ms on,
    // a session with no end yet may turn out to have none, and so to have
    // ended at now_ms: the count from there is kept as its changes
    // (g.later) and summed in finish(), once that is known. Readers of the
    // journal read nothing after now_ms, so that list stays empty for them
    // but for events with times ahead of the reading machine's clock.
    void hold_until(Group& g, std::int64_t until) {
        if (until <= g.since) return;
        if (!g.after_now) {
            credit(g, g.since, std::min(until, options.now_ms), g.held);
            if (until > options.now_ms) {
                g.after_now = true;
                g.held_at_now = g.held;
            }
        }
        g.since = until;
    }

    void change(Group& g, std::int64_t at, int delta) {
        g.held += delta;
        if (g.after_now) g.later.emplace_back(at, delta);
    }

    // Brings the count to instant `at`: the ends due before it, then the span
    // up to it. Changes at `at` itself may follow, in any order.
    void advance(Group& g, std::int64_t at) {
        while (!g.due.empty() && g.due.front() < at) {
            const std::int64_t end = g.due.front();
            std::ranges::pop_heap(g.due, std::greater<>{});
            g.due.pop_back();
            hold_until(g, end);
            change(g, end, -1);
        }
        hold_until(g, at);
    }

    // A session's seat-time and max_seats into the rows it overlaps, and its
    // seat returned at held_until.
    void close(Group& g, const OpenSession& s, std::int64_t end) {
        const std::int64_t from = options.from_ms;
        const std::int64_t to = options.to_ms;
        // A session that ends where it starts still held a seat at that instant.
        const std::int64_t held_until = std::max(end, s.start + 1);
        g.due.push_back(held_until);
        std::ranges::push_heap(g.due, std::greater<>{});
        const std::int64_t first = std::max(s.start, from);
        if (first >= std::min(held_until, to)) return;
        for (std::int64_t p = period_start(first, options.by); p < std::min(held_until, to);
             p = period_end(p, options.by)) {
            const std::int64_t pe = std::min(period_end(p, options.by), to);
            const std::int64_t lo = std::max(first, p);
            auto& r = g.rows[p];
            r.seat_ms += std::max<std::int64_t>(0, std::min(end, pe) - lo);
            if (!r.has_max_seats || std::pair(s.start, s.grant) > std::pair(r.max_seats_start, r.max_seats_grant)) {
                r.has_max_seats = true;
                r.max_seats_start = s.start;
                r.max_seats_grant = s.grant;
                r.max_seats = s.max_seats;
            }
        }
    }

    void add(const Event& e) {
        if (options.product && e.product_id != *options.product) return;
        // The running counts take an event out of time order as of the latest time seen.
        latest = std::max(latest, e.at_ms);
        if (e.kind == Kind::Denial) {
            if (in_range(e.at_ms)) {
                auto& acc = row(denial_group(e.product_id), e.at_ms);
                ++acc.denials;
                // Journals of servers that wrote no code count under "unknown".
                const std::string_view code = e.code.empty() ? std::string_view("unknown") : std::string_view(e.code);
                auto it = acc.denials_by_code.find(code);
                if (it == acc.denials_by_code.end()) it = acc.denials_by_code.emplace(std::string(code), 0).first;
                ++it->second;
            }
            return;
        }
        if (e.kind != Kind::Grant && !is_session_end(e.kind)) return;
        const std::size_t gi = document(e.product_id, e.license_id);
        Group& g = groups[gi];
        if (e.kind == Kind::Grant) {
            advance(g, latest);
            change(g, latest, +1);
            auto& sessions = open[SessionKey{gi, e.token_prefix}];
            sessions.push_back(OpenSession{e.at_ms, grants++, e.max_seats});
            if (in_range(e.at_ms)) ++row(g, e.at_ms).grants;
            return;
        }
        if (e.kind == Kind::Reclaim && in_range(e.at_ms)) ++row(g, e.at_ms).reclaims;
        // An end whose grant is not in the journal (dropped, or removed by
        // retention) ends nothing.
        const auto it = open.find(std::pair{gi, std::string_view(e.token_prefix)});
        if (it == open.end()) return;
        advance(g, latest);
        const OpenSession s = it->second.front();
        it->second.erase(it->second.begin());
        if (it->second.empty()) open.erase(it);
        close(g, s, e.at_ms);
    }

    std::vector<Row> finish() {
        // Sessions with no end hold their seat until the report's time.
        for (const auto& [key, sessions] : open) {
            for (const auto& s : sessions) close(groups[key.first], s, std::max(options.now_ms, s.start));
        }
        open.clear();
        for (auto& g : groups) {
            advance(g, std::numeric_limits<std::int64_t>::max());
            // The count from now_ms on, every end now known.
            std::ranges::stable_sort(g.later, {}, &std::pair<std::int64_t, int>::first);
            std::int64_t count = g.held_at_now;
            std::int64_t since = options.now_ms;
            for (const auto& [at, delta] : g.later) {
                if (at > since) {
                    credit(g, since, at, count);
                    since = at;
                }
                count += delta;
            }
        }

        struct Ordered {
            std::int64_t period;
            const Group* group;
            const Accumulator* acc;
        };
        std::vector<Ordered> order;
        for (const auto& g : groups) {
            for (const auto& [period, acc] : g.rows) order.push_back(Ordered{period, &g, &acc});
        }
        // Period, product, documents by id, then the denial row.
        std::ranges::sort(order, [](const Ordered& a, const Ordered& b) {
            return std::tie(a.period, a.group->product_id, a.group->denials, a.group->license_id) <
                   std::tie(b.period, b.group->product_id, b.group->denials, b.group->license_id);
        });
        std::vector<Row> out;
        out.reserve(order.size());
        for (const auto& [period, g, acc] : order) {
            Row row;
            row.period = period_label(period, options.by);
            row.product_id = g->product_id;
            if (!g->denials) row.license_id = g->license_id;
            row.peak_seats = static_cast<std::uint32_t>(acc->peak);
            row.max_seats = acc->max_seats;
            row.seat_hours = static_cast<double>(acc->seat_ms) / static_cast<double>(MS_PER_HOUR);
            row.grants = acc->grants;
            row.denials = acc->denials;
            row.reclaims = acc->reclaims;
            row.denials_by_code = acc->denials_by_code;
            out.push_back(std::move(row));
        }
        groups.clear();
        documents.clear();
        denials.clear();
        return out;
    }
};

ReportBuilder::ReportBuilder(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
}
ReportBuilder::~ReportBuilder() = default;
ReportBuilder::ReportBuilder(ReportBuilder&&) noexcept = default;
ReportBuilder& ReportBuilder::operator=(ReportBuilder&&) noexcept = default;

void ReportBuilder::add(const Event& event) { state_->add(event); }

std::vector<Row> ReportBuilder::finish() { return state_->finish(); }

std::vector<Row> build_report(std::span<const Event> events, const Options& options) {
    ReportBuilder builder(options);
    const auto older = [](const Event& a, const Event& b) { return a.at_ms < b.at_ms; };
    if (std::ranges::is_sorted(events, older)) {
        for (const auto& e : events) builder.add(e);
    } else {
        std::vector<const Event*> sorted;
        sorted.reserve(events.size());
        for (const auto& e : events) sorted.push_back(&e);
        std::ranges::stable_sort(sorted, [&](const Event* a, const Event* b) { return older(*a, *b); });
        for (const Event* e : sorted) builder.add(*e);
    }
    return builder.finish();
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

void write_table(std::ostream& out, const std::vector<Row>& rows, bool by_code) {
    if (rows.empty()) {
        out << "No usage in this period.\n";
        return;
    }
    // The cells are made twice, once for the columns' widths and once to
    // print, rather than held for every row at once.
    auto line_of = [by_code](const Row& r) {
        const auto fixed = cells(r, "-");
        std::vector<std::string> line(fixed.begin(), fixed.end());
        for (std::size_t i = 0; i < 3; ++i) line[i] = table_cell(line[i]);
        line[5] = fmt::format("{:.2f}", r.seat_hours);
        if (by_code) line.push_back(table_cell(codes_cell(r, "-")));
        return line;
    };
    std::vector<std::string> header(COLUMNS.begin(), COLUMNS.end());
    if (by_code) header.emplace_back("denials_by_code");
    std::vector<std::size_t> width(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
    for (const auto& r : rows) {
        const auto line = line_of(r);
        for (std::size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], display_width(line[i]));
    }
    // Text columns to the left, numbers to the right.
    auto write_line = [&](const auto& line) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const std::string_view cell = line[i];
            const std::string pad(width[i] - display_width(cell), ' ');
            if (i > 0) text += "  ";
            text += i < 3 || i >= COLUMNS.size() ? std::string(cell) + pad : pad + std::string(cell);
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << '\n';
    };
    write_line(header);
    for (const auto& r : rows) write_line(line_of(r));
}

void write_json(std::ostream& out, const std::vector<Row>& rows) {
    // Object by object, as the whole array would dump with an indent of 2:
    // an object's lines one level in. Its strings are escaped, so they hold
    // no line breaks.
    if (rows.empty()) {
        out << "[]\n";
        return;
    }
    out << "[\n";
    bool first = true;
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
        if (!r.license_id) {
            auto& codes = o["denials_by_code"] = nlohmann::ordered_json::object();
            for (const auto& [code, n] : r.denials_by_code) codes[code] = n;
        }
        const auto text = o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        std::string indented = first ? "  " : ",\n  ";
        first = false;
        for (const char c : text) {
            indented += c;
            if (c == '\n') indented += "  ";
        }
        out << indented;
    }
    out << "\n]\n";
}

void write_csv(std::ostream& out, const std::vector<Row>& rows, bool by_code) {
    // Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive)
    // about `const char* + std::string` temporaries here in Release builds.
    std::string header;
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
        if (i > 0) header += ',';
        header += COLUMNS[i];
    }
    if (by_code) header += ",denials_by_code";
    out << header << "\r\n";
    for (const auto& r : rows) {
        const auto line = cells(r, "");
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i > 0) text += ',';
            text += csv_field(line[i]);
        }
        if (by_code) {
            text += ',';
            text += csv_field(codes_cell(r, ""));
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
    // A bad --from is told only once the journal has been read, as before.
    std::optional<std::expected<std::int64_t, std::string>> from;
    if (command.from) from = parse_date(*command.from);
    // The builder starts with the first event: without --from the report
    // starts there.
    std::optional<ReportBuilder> builder;
    auto start = [&](std::int64_t first_ms) {
        options.from_ms = from && *from ? **from : first_ms;
        builder.emplace(options);
    };
    auto read = seat::usage_journal::for_each_event(db, options.to_ms, command.product, [&](const Event& e) {
        if (!builder) start(e.at_ms);
        builder->add(e);
    });
    if (!read) return std::unexpected(read.error());
    if (from && !*from) return std::unexpected(from->error());
    if (!builder) start(0);
    const auto rows = builder->finish();
    switch (command.format) {
        case Format::Json:
            write_json(out, rows);
            break;
        case Format::Csv:
            write_csv(out, rows, command.by_code);
            break;
        case Format::Table:
            write_table(out, rows, command.by_code);
            break;
    }
    return {};
}

}  // namespace license_server::usage_report
