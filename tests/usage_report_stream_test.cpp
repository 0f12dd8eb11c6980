// The usage report built while the journal streams past, against a plain
// model that holds every session and sorts each row's starts and ends: random
// journals crowded with what the running count must get right (ends and
// starts at one instant, sessions that end where they start, sessions across
// period boundaries and across the report's bounds, sessions never ended, a
// token prefix reused while its first session is open, ends without a
// grant, a report's time before the last events). And the streaming reader
// gives what read_events gives.
#include "seat/usage_journal.hpp"
#include "seat/usage_journal.hpp"
#include "test_support.hpp"
#include "usage_report.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>

namespace {

namespace report = license_server::usage_report;
namespace journal = license_server::seat::usage_journal;
using journal::Event;
using journal::Kind;
using report::Granularity;

constexpr std::int64_t HOUR_MS = 3'600'000;
constexpr std::int64_t DAY_MS = 24 * HOUR_MS;

// The report as plainly as it can be worked out: sessions matched to their
// ends, then each row's +1 at a start and -1 at an end, sorted (ends first
// at one instant) and summed for the peak.
std::vector<report::Row> model_report(const std::vector<Event>& events, const report::Options& o) {
    struct Acc {
        std::vector<std::pair<std::int64_t, int>> steps;
        std::int64_t seat_ms = 0;
        std::int64_t max_at = -1;
        std::uint32_t max_seats = 0;
        std::uint64_t grants = 0, denials = 0, reclaims = 0;
    };
    struct Session {
        std::int64_t start, end;
        const Event* grant;
    };
    const auto period_start = [&](std::int64_t ms) {
        if (o.by == Granularity::Hour) return ms / HOUR_MS * HOUR_MS;
        if (o.by == Granularity::Day) return ms / DAY_MS * DAY_MS;
        // Months from the labels: the model needs no calendar of its own.
        return *report::parse_date(report::period_label(ms, Granularity::Month) + "-01");
    };
    const auto period_end = [&](std::int64_t p) {
        if (o.by == Granularity::Hour) return p + HOUR_MS;
        if (o.by == Granularity::Day) return p + DAY_MS;
        return period_start(p + 32 * DAY_MS);
    };
    using Key = std::tuple<std::int64_t, std::string, bool, std::string>;
    std::map<Key, Acc> rows;
    const auto in_range = [&](std::int64_t at) { return at >= o.from_ms && at < o.to_ms; };
    const auto row = [&](std::int64_t at, const Event& e, bool denial) -> Acc& {
        return rows[Key{period_start(at), e.product_id, denial, denial ? "" : e.license_id}];
    };
    std::vector<Session> sessions;
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::size_t>> open;
    for (const auto& e : events) {
        if (o.product && e.product_id != *o.product) continue;
        const auto key = std::tuple(e.license_id, e.product_id, e.token_prefix);
        if (e.kind == Kind::Grant) {
            open[key].push_back(sessions.size());
            sessions.push_back(Session{e.at_ms, -1, &e});
            if (in_range(e.at_ms)) ++row(e.at_ms, e, false).grants;
        } else if (e.kind == Kind::Denial) {
            if (in_range(e.at_ms)) ++row(e.at_ms, e, true).denials;
        } else {
            if (e.kind == Kind::Reclaim && in_range(e.at_ms)) ++row(e.at_ms, e, false).reclaims;
            auto& waiting = open[key];
            if (waiting.empty()) continue;
            sessions[waiting.front()].end = e.at_ms;
            waiting.erase(waiting.begin());
        }
    }
    for (const auto& s : sessions) {
        const std::int64_t end = s.end < 0 ? std::max(o.now_ms, s.start) : s.end;
        const std::int64_t held_until = std::max(end, s.start + 1);
        const std::int64_t first = std::max(s.start, o.from_ms);
        for (std::int64_t p = period_start(first); p < std::min(held_until, o.to_ms) && first < std::min(held_until, o.to_ms);
             p = period_end(p)) {
            const std::int64_t pe = std::min(period_end(p), o.to_ms);
            const std::int64_t lo = std::max(first, p);
            auto& r = row(lo, *s.grant, false);
            r.seat_ms += std::max<std::int64_t>(0, std::min(end, pe) - lo);
            r.steps.emplace_back(lo, +1);
            r.steps.emplace_back(std::min(held_until, pe), -1);
            if (s.start >= r.max_at) {
                r.max_at = s.start;
                r.max_seats = s.grant->max_seats;
            }
        }
    }
    std::vector<report::Row> out;
    for (auto& [key, acc] : rows) {
        std::ranges::sort(acc.steps);
        std::int64_t now = 0, peak = 0;
        for (const auto& step : acc.steps) peak = std::max(peak, now += step.second);
        report::Row r;
        r.period = report::period_label(std::get<0>(key), o.by);
        r.product_id = std::get<1>(key);
        if (!std::get<2>(key)) r.license_id = std::get<3>(key);
        r.peak_seats = static_cast<std::uint32_t>(peak);
        r.max_seats = acc.max_seats;
        r.seat_hours = static_cast<double>(acc.seat_ms) / static_cast<double>(HOUR_MS);
        r.grants = acc.grants;
        r.denials = acc.denials;
        r.reclaims = acc.reclaims;
        out.push_back(std::move(r));
    }
    return out;
}

// A crowded random journal over about 40 days from 2026-11-20 (a month
// boundary inside): times on a 15-minute grid, with a millisecond or two
// added now and then, so that many events share an instant or sit on a
// period boundary.
std::vector<Event> random_journal(std::uint64_t seed, int count) {
    std::mt19937_64 rng(seed);
    const std::int64_t start = *report::parse_date("2026-11-20");
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"A", "zantu"}, {"B", "zantu"}, {"C", "other"}, {"D", "other"}};
    std::vector<std::vector<std::string>> open(documents.size());
    std::vector<Event> events;
    std::int64_t at = start;
    int token = 0;
    for (int i = 0; i < count; ++i) {
        const auto r = rng() % 100;
        if (r < 45) at += static_cast<std::int64_t>(rng() % 8) * 15 * 60'000;
        if (r < 5) at += static_cast<std::int64_t>(rng() % 3);
        const std::size_t d = rng() % documents.size();
        const auto& [license, product] = documents[d];
        const auto what = rng() % 100;
        if (what < 45 || open[d].empty()) {
            // Now and then a prefix still open is granted again.
            std::string prefix = !open[d].empty() && what < 4 ? open[d][rng() % open[d].size()] : fmt::format("{:08x}", token++);
            open[d].push_back(prefix);
            events.push_back(Event{at, Kind::Grant, prefix, license, product, static_cast<std::uint32_t>(1 + rng() % 9),
                                   "", "", "", {}});
        } else if (what < 52) {
            events.push_back(Event{at, Kind::Denial, "", "", product, 0, "", "", "no_seats", {}});
        } else if (what < 55) {
            events.push_back(Event{at, Kind::Checkin, "ffffffff", license, product, 0, "", "", "", {}});
        } else if (what < 57) {
            continue;  // a session left open for ever
        } else {
            const std::size_t k = rng() % open[d].size();
            static constexpr Kind ENDS[] = {Kind::Checkin, Kind::Reclaim, Kind::Release, Kind::Shutdown};
            events.push_back(Event{at, ENDS[rng() % 4], open[d][k], license, product, 0, "", "", "", {}});
            open[d].erase(open[d].begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
    return events;
}

std::string show(const std::vector<report::Row>& rows) {
    std::string text;
    for (const auto& r : rows) {
        text += fmt::format("{} {} {} peak={} max={} ms={:.0f} grants={} denials={} reclaims={}\n", r.period,
                            r.product_id, r.license_id.value_or("null"), r.peak_seats, r.max_seats,
                            r.seat_hours * static_cast<double>(HOUR_MS), r.grants, r.denials, r.reclaims);
    }
    return text;
}

TEST(UsageReportStream, MatchesTheSortedModelOverCrowdedJournals) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        const auto events = random_journal(seed, 3000);
        const std::int64_t first = events.front().at_ms;
        const std::int64_t last = events.back().at_ms;
        std::mt19937_64 rng(seed * 7919);
        const auto somewhere = [&] { return first + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(last - first + 1)); };
        for (const auto by : {Granularity::Hour, Granularity::Day, Granularity::Month}) {
            // The whole journal; bounds cutting sessions on both sides; one
            // product; the report's time before the journal's last events
            // (sessions never ended end there, though later events follow).
            std::vector<report::Options> cases(4);
            cases[0].from_ms = first;
            cases[0].to_ms = last + DAY_MS;
            cases[1].from_ms = somewhere();
            cases[1].to_ms = std::max(cases[1].from_ms, somewhere()) + 1;
            cases[2] = cases[0];
            cases[2].product = "other";
            cases[3] = cases[0];
            for (auto& o : cases) {
                o.by = by;
                o.now_ms = &o == &cases[3] ? somewhere() : last + static_cast<std::int64_t>(rng() % 3) * HOUR_MS;
                SCOPED_TRACE(fmt::format("seed {} by {} from {} to {} product {}", seed, static_cast<int>(by), o.from_ms,
                                         o.to_ms, o.product.value_or("all")));
                EXPECT_EQ(show(report::build_report(events, o)), show(model_report(events, o)));
            }
        }
    }
}

TEST(UsageReportStream, ReaderGivesWhatReadEventsGives) {
    test_support::TempDir dir;
    const auto path = dir / "usage.db";
    const auto events = random_journal(99, 500);
    {
        auto j = journal::Journal::open(path);
        ASSERT_TRUE(j) << j.error();
        for (auto e : events) {
            if (e.kind == Kind::Grant) {
                e.peer = "10.0.0.1:4000";
                e.subject = "CN=x";
            }
            if (e.kind == Kind::Denial && e.product_id == "zantu") {
                e.product_id = std::string(journal::UNKNOWN_PRODUCT);
                e.product_bytes = 9000;
            }
            (*j)->record(std::move(e));
        }
        (*j)->flush();
    }
    const auto fields = [](const Event& e) {
        return std::tuple(e.at_ms, e.kind, e.token_prefix, e.license_id, e.product_id, e.max_seats, e.peer, e.subject,
                          e.code, e.product_bytes);
    };
    const std::int64_t middle = events[events.size() / 2].at_ms;
    for (const auto& [until, product] : {std::pair<std::int64_t, std::optional<std::string>>{INT64_MAX, std::nullopt},
                                         {middle, std::nullopt},
                                         {INT64_MAX, std::string("other")},
                                         {INT64_MAX, std::string(journal::UNKNOWN_PRODUCT)}}) {
        const auto expected = journal::read_events(path, until, product);
        ASSERT_TRUE(expected) << expected.error();
        std::vector<decltype(fields(Event{}))> got;
        const auto read = journal::for_each_event(path, until, product, [&](const Event& e) { got.push_back(fields(e)); });
        ASSERT_TRUE(read) << read.error();
        std::vector<decltype(fields(Event{}))> want;
        for (const auto& e : *expected) want.push_back(fields(e));
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(got, want);
    }
    // Errors as read_events words them.
    const auto missing = dir / "none.db";
    const auto none = journal::for_each_event(missing, INT64_MAX, std::nullopt, [](const Event&) {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), journal::read_events(missing, INT64_MAX).error());
}

}  // namespace
