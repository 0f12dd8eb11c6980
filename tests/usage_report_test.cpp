// The usage report's arithmetic over a fixture journal whose sessions,
// overlaps and period boundaries are worked out by hand, its dates and its
// three printed forms.
#include "seat/usage_journal.hpp"
#include "usage_report.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace {

namespace report = license_server::usage_report;
namespace journal = license_server::seat::usage_journal;
using journal::Event;
using journal::Kind;
using report::Granularity;

// "2026-12-16T14:30" in milliseconds.
std::int64_t at(std::string_view text) {
    // The text is cut at fixed positions, so hour and minute need two digits each and the
    // character between date and time is not looked at. "2026-12-16T14:30" gives that day's
    // midnight plus 870 minutes, which is 52,200,000 ms.
    const auto day = report::parse_date(text.substr(0, 10));
    EXPECT_TRUE(day) << text;
    const int hour = std::stoi(std::string(text.substr(11, 2)));
    const int minute = std::stoi(std::string(text.substr(14, 2)));
    return *day + (hour * 60 + minute) * 60'000LL;
}

// Event is filled by position, so these three helpers depend on the order of its members. The seat
// count travels with the grant, and a row's max_seats is expected to come from there.
Event grant(std::string_view when, std::string prefix, std::string license, std::string product, std::uint32_t max) {
    return Event{at(when), Kind::Grant, std::move(prefix), std::move(license), std::move(product), max, "", "", "", {}};
}
// An end carries 0 seats. That 0 must not reach a row: hour 15 of the fixture holds only ends for
// A, yet its row is expected to show max=3 from the grant.
Event end(Kind kind, std::string_view when, std::string prefix, std::string license, std::string product) {
    return Event{at(when), kind, std::move(prefix), std::move(license), std::move(product), 0, "", "", "", {}};
}
// A denial has neither token prefix nor licence, which is why denials are expected in rows of
// their own with a null licence, apart from the rows of the product's documents.
Event denial(std::string_view when, std::string product, std::string code) {
    return Event{at(when), Kind::Denial, "", "", std::move(product), 0, "", "", std::move(code), {}};
}

// Product zantu: A (3 seats) and B (2 seats, 4 from its second grant);
// product other: C (1 seat).
//
//   A s1 13:30-14:30 checkin     A s2 14:00-15:15 reclaim
//   A s3 14:15-14:45 checkin     A s4 14:30-14:40 admin release (starts as s1 ends)
//   B s5 2026-12-16 23:00 - 12-17 01:00 (spans midnight)
//   B s6 2026-12-31 23:30 - 2027-01-01 00:30 at shutdown (spans the month), granted with 4 seats
//   C s7 10:05-12:05, C s8 from 2027-01-01 23:00, still held at the report's time 2027-01-02 00:00
//
// In hour 14, A holds s1+s2 (2), s1+s2+s3 (3), then s2+s3+s4 (3): the peak is
// 3, not 4, because s1 ends when s4 starts.
std::vector<Event> fixture() {
    // At 14:30 the checkin of a0000001 stands before the grant of a0000004, matching the hand
    // count above. Over the day A holds 60 + 75 + 30 + 10 minutes, 175 in all, which is the 2.9167
    // hours expected below.
    return {
        grant("2026-12-16T10:05", "c0000007", "C", "other", 1),
        denial("2026-12-16T10:30", "other", "invalid_license"),
        end(Kind::Checkin, "2026-12-16T12:05", "c0000007", "C", "other"),
        grant("2026-12-16T13:30", "a0000001", "A", "zantu", 3),
        grant("2026-12-16T14:00", "a0000002", "A", "zantu", 3),
        grant("2026-12-16T14:15", "a0000003", "A", "zantu", 3),
        end(Kind::Checkin, "2026-12-16T14:30", "a0000001", "A", "zantu"),
        grant("2026-12-16T14:30", "a0000004", "A", "zantu", 3),
        end(Kind::Release, "2026-12-16T14:40", "a0000004", "A", "zantu"),
        end(Kind::Checkin, "2026-12-16T14:45", "a0000003", "A", "zantu"),
        denial("2026-12-16T14:50", "zantu", "no_seats"),
        denial("2026-12-16T14:55", "zantu", "no_seats"),
        // An end whose grant is not in the journal ends nothing.
        end(Kind::Checkin, "2026-12-16T15:00", "ffffffff", "A", "zantu"),
        end(Kind::Reclaim, "2026-12-16T15:15", "a0000002", "A", "zantu"),
        grant("2026-12-16T23:00", "b0000005", "B", "zantu", 2),
        end(Kind::Checkin, "2026-12-17T01:00", "b0000005", "B", "zantu"),
        grant("2026-12-31T23:30", "b0000006", "B", "zantu", 4),
        end(Kind::Shutdown, "2027-01-01T00:30", "b0000006", "B", "zantu"),
        grant("2027-01-01T23:00", "c0000008", "C", "other", 1),
    };
}

// A row as text, seat-hours to 4 places, so that a mismatch shows whole rows.
std::string show(const report::Row& r) {
    // Four places keep single minutes apart: 5 minutes print as 0.0833 and 55 as 0.9167. A missing
    // licence prints as "null", so a denial row cannot be taken for a document with an empty id.
    return fmt::format("{} {} {} peak={} max={} hours={:.4f} grants={} denials={} reclaims={}", r.period, r.product_id,
                       r.license_id.value_or("null"), r.peak_seats, r.max_seats, r.seat_hours, r.grants, r.denials,
                       r.reclaims);
}

// Each case runs the same fixture under other bounds, period or product, and compares the full
// list of rows. Order counts too: period, then product, then licence, with the null licence after
// the named ones.
TEST(UsageReport, RebuildsPeaksSeatHoursAndCountsPerPeriod) {
    struct Case {
        std::string name;
        std::optional<std::string> from, to;  // inclusive days; nullopt: open
        Granularity by;
        std::optional<std::string> product;
        std::vector<std::string> rows;
    };
    // Grants and reclaims count in the period of their event, seat-hours in each period the
    // session touches. In hour 14, A has 30 + 60 + 30 + 10 minutes, or 2.1667 hours, and three
    // grants, since a0000001 began in hour 13. By month, B has 2 hours and then the half hour
    // before midnight, 2.5 in December, with max=4 from the later grant. Only the Reclaim end adds
    // to reclaims; checkin, release and shutdown do not. Hours without a session or denial, such
    // as 16 to 22, give no row.
    const std::vector<Case> cases = {
        {"by hour, one day", "2026-12-16", "2026-12-16", Granularity::Hour, std::nullopt,
         {
             "2026-12-16T10 other C peak=1 max=1 hours=0.9167 grants=1 denials=0 reclaims=0",
             "2026-12-16T10 other null peak=0 max=0 hours=0.0000 grants=0 denials=1 reclaims=0",
             "2026-12-16T11 other C peak=1 max=1 hours=1.0000 grants=0 denials=0 reclaims=0",
             "2026-12-16T12 other C peak=1 max=1 hours=0.0833 grants=0 denials=0 reclaims=0",
             "2026-12-16T13 zantu A peak=1 max=3 hours=0.5000 grants=1 denials=0 reclaims=0",
             "2026-12-16T14 zantu A peak=3 max=3 hours=2.1667 grants=3 denials=0 reclaims=0",
             "2026-12-16T14 zantu null peak=0 max=0 hours=0.0000 grants=0 denials=2 reclaims=0",
             "2026-12-16T15 zantu A peak=1 max=3 hours=0.2500 grants=0 denials=0 reclaims=1",
             "2026-12-16T23 zantu B peak=1 max=2 hours=1.0000 grants=1 denials=0 reclaims=0",
         }},
        {"by day across midnight", "2026-12-16", "2026-12-17", Granularity::Day, std::nullopt,
         {
             "2026-12-16 other C peak=1 max=1 hours=2.0000 grants=1 denials=0 reclaims=0",
             "2026-12-16 other null peak=0 max=0 hours=0.0000 grants=0 denials=1 reclaims=0",
             "2026-12-16 zantu A peak=3 max=3 hours=2.9167 grants=4 denials=0 reclaims=1",
             "2026-12-16 zantu B peak=1 max=2 hours=1.0000 grants=1 denials=0 reclaims=0",
             "2026-12-16 zantu null peak=0 max=0 hours=0.0000 grants=0 denials=2 reclaims=0",
             "2026-12-17 zantu B peak=1 max=2 hours=1.0000 grants=0 denials=0 reclaims=0",
         }},
        {"a session granted before --from counts from it", "2026-12-17", "2026-12-17", Granularity::Day, std::nullopt,
         {"2026-12-17 zantu B peak=1 max=2 hours=1.0000 grants=0 denials=0 reclaims=0"}},
        {"by month, whole journal, open session until now", std::nullopt, std::nullopt, Granularity::Month,
         std::nullopt,
         {
             "2026-12 other C peak=1 max=1 hours=2.0000 grants=1 denials=0 reclaims=0",
             "2026-12 other null peak=0 max=0 hours=0.0000 grants=0 denials=1 reclaims=0",
             "2026-12 zantu A peak=3 max=3 hours=2.9167 grants=4 denials=0 reclaims=1",
             "2026-12 zantu B peak=1 max=4 hours=2.5000 grants=2 denials=0 reclaims=0",
             "2026-12 zantu null peak=0 max=0 hours=0.0000 grants=0 denials=2 reclaims=0",
             "2027-01 other C peak=1 max=1 hours=1.0000 grants=1 denials=0 reclaims=0",
             "2027-01 zantu B peak=1 max=4 hours=0.5000 grants=0 denials=0 reclaims=0",
         }},
        {"one product", std::nullopt, std::nullopt, Granularity::Month, "other",
         {
             "2026-12 other C peak=1 max=1 hours=2.0000 grants=1 denials=0 reclaims=0",
             "2026-12 other null peak=0 max=0 hours=0.0000 grants=0 denials=1 reclaims=0",
             "2027-01 other C peak=1 max=1 hours=1.0000 grants=1 denials=0 reclaims=0",
         }},
        {"a day with nothing", "2026-12-20", "2026-12-20", Granularity::Day, std::nullopt, {}},
    };
    const auto events = fixture();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        report::Options options;
        // The open session c0000008 is taken to last until this time: from 23:00 to midnight gives
        // the one hour expected for C in January.
        options.now_ms = at("2027-01-02T00:00");
        options.from_ms = c.from ? *report::parse_date(*c.from) : 0;
        // The case names its last day inclusively while to_ms is exclusive, so a day is added:
        // "2026-12-16" becomes midnight of the 17th, and b0000005 counts one hour there instead of
        // two. An open end uses now_ms + 1 so that the instant of the report itself is still
        // inside.
        options.to_ms = c.to ? *report::parse_date(*c.to) + 86'400'000 : options.now_ms + 1;
        options.by = c.by;
        options.product = c.product;
        std::vector<std::string> got;
        for (const auto& row : report::build_report(events, options)) got.push_back(show(row));
        // Comparing whole lists makes a missing, extra or misplaced row fail as surely as a wrong
        // number.
        EXPECT_EQ(got, c.rows);
    }
}

TEST(UsageReport, ConcurrentSessionsOfOnePeriodPeakTogether) {
    // Three sessions of one document, overlapping only in 09:20-09:30; a
    // zero-length session still held its seat at that instant.
    const std::vector<Event> events = {
        grant("2026-03-01T09:00", "00000001", "A", "p", 5),
        grant("2026-03-01T09:10", "00000002", "A", "p", 5),
        grant("2026-03-01T09:20", "00000003", "A", "p", 5),
        end(Kind::Checkin, "2026-03-01T09:30", "00000001", "A", "p"),
        end(Kind::Checkin, "2026-03-01T09:40", "00000002", "A", "p"),
        end(Kind::Checkin, "2026-03-01T09:50", "00000003", "A", "p"),
        grant("2026-03-01T10:00", "00000004", "A", "p", 5),
        end(Kind::Checkin, "2026-03-01T10:00", "00000004", "A", "p"),
    };
    // The bounds cover exactly one day, and the report's time equals the upper bound. It has no
    // effect on the figures, because each session here has its end.
    report::Options options;
    options.from_ms = *report::parse_date("2026-03-01");
    options.to_ms = options.from_ms + 86'400'000;
    options.now_ms = options.to_ms;
    options.by = Granularity::Hour;
    std::vector<std::string> got;
    for (const auto& row : report::build_report(events, options)) got.push_back(show(row));
    // Each of the first three sessions lasts 30 minutes, so hour 9 has 1.5 seat-hours, and all
    // three are open from 09:20 to 09:30, hence peak 3. The session that starts and ends at 10:00
    // adds no time but still gives peak 1, so peaks cannot be derived from time held.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "2026-03-01T09 p A peak=3 max=5 hours=1.5000 grants=3 denials=0 reclaims=0",
                       "2026-03-01T10 p A peak=1 max=5 hours=0.0000 grants=1 denials=0 reclaims=0",
                   }));
}

TEST(UsageReport, DatesAreStrictCalendarDays) {
    // One day after the epoch is exactly 86,400,000 ms, which fixes both the unit and the zero
    // point, with no local time zone added.
    EXPECT_EQ(report::parse_date("1970-01-02"), 86'400'000);
    // 2024 is a leap year, so 29 February exists and 1 March follows one day later. The list below
    // refuses the same day in 2025.
    EXPECT_EQ(report::parse_date("2024-02-29").value() + 86'400'000, report::parse_date("2024-03-01").value());
    // The refusals cover missing padding, days and months that do not exist, trailing text,
    // missing dashes and stray characters. "+026-12-16" has the right length and dashes, but its
    // sign is something a general number parser could accept as part of the year.
    for (const std::string_view bad :
         {"", "2026-2-16", "2026-02-30", "2025-02-29", "2026-13-01", "2026-12-16T00", "20261216", "2026-12-1x", "+026-12-16"}) {
        EXPECT_FALSE(report::parse_date(bad)) << bad;
    }
    // One minute before the hour shows that labels cut the time off and do not round it: 14:59
    // still belongs to hour 14.
    const auto t = at("2026-12-16T14:59");
    EXPECT_EQ(report::period_label(t, Granularity::Hour), "2026-12-16T14");
    EXPECT_EQ(report::period_label(t, Granularity::Day), "2026-12-16");
    EXPECT_EQ(report::period_label(t, Granularity::Month), "2026-12");
}

TEST(UsageReport, PrintsTableJsonAndCsv) {
    // The licence id holds both quotes and a comma, so one row exercises JSON escaping and CSV
    // quoting. The second row has no licence, which each format shows in its own way: "-" in the
    // table, null in JSON, an empty cell in CSV.
    const std::vector<report::Row> rows = {
        {"2026-12-16", "zantu", "ACME \"2027\", EU", 3, 25, 2.5, 4, 0, 1},
        {"2026-12-16", "zantu", std::nullopt, 0, 0, 0, 0, 2, 0},
    };
    std::ostringstream table;
    report::write_table(table, rows);
    // Columns are as wide as their longest cell, here the 15 characters of the licence id, with
    // two spaces between them. Text is aligned left and numbers right, and seat-hours have two
    // places.
    EXPECT_EQ(table.str(),
              "period      product_id  license_id       peak_seats  max_seats  seat_hours  grants  denials  reclaims\n"
              "2026-12-16  zantu       ACME \"2027\", EU           3         25        2.50       4        0         1\n"
              "2026-12-16  zantu       -                         0          0        0.00       0        2         0\n");

    std::ostringstream json;
    report::write_json(json, rows);
    const auto parsed = nlohmann::json::parse(json.str());
    ASSERT_EQ(parsed.size(), 2u);
    std::vector<std::string> keys;
    for (auto it = parsed[0].begin(); it != parsed[0].end(); ++it) keys.push_back(it.key());
    // Parsing loses the order in which members were written, so this compares only the set of
    // names. The written order is looked for in the raw text further down.
    std::ranges::sort(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"denials", "grants", "license_id", "max_seats", "peak_seats", "period",
                                              "product_id", "reclaims", "seat_hours"}));
    EXPECT_EQ(parsed[0]["license_id"], "ACME \"2027\", EU");
    EXPECT_EQ(parsed[0]["seat_hours"], 2.5);
    EXPECT_TRUE(parsed[1]["license_id"].is_null());
    EXPECT_EQ(parsed[1]["denials"], 2);
    // Written in the documented order.
    EXPECT_LT(json.str().find("\"period\""), json.str().find("\"reclaims\""));

    std::ostringstream csv;
    report::write_csv(csv, rows);
    // Lines end in CRLF, a cell with quotes or a comma is quoted with its quotes doubled, and
    // numbers stay unpadded: 2.5 here against 2.50 in the table.
    EXPECT_EQ(csv.str(),
              "period,product_id,license_id,peak_seats,max_seats,seat_hours,grants,denials,reclaims\r\n"
              "2026-12-16,zantu,\"ACME \"\"2027\"\", EU\",3,25,2.5,4,0,1\r\n"
              "2026-12-16,zantu,,0,0,0,0,2,0\r\n");

    std::ostringstream empty;
    // With no rows the table is one sentence, without a header line.
    report::write_table(empty, {});
    EXPECT_EQ(empty.str(), "No usage in this period.\n");
}

// Ids come from licence files and, in denials, from clients: every printed
// cell must be inert where it lands, a terminal or a spreadsheet.
TEST(UsageReport, CountsDenialsByTheCodeTheClientGot) {
    const std::vector<Event> events = {
        denial("2026-12-16T09:00", "zantu", "no_seats"),   denial("2026-12-16T09:01", "zantu", "queued"),
        denial("2026-12-16T09:02", "zantu", "queued"),     denial("2026-12-16T09:03", "zantu", "not_permitted"),
        denial("2026-12-16T09:04", "zantu", ""),           denial("2026-12-17T09:00", "zantu", "queued"),
        grant("2026-12-16T09:05", "a0000001", "A", "zantu", 1),
        end(Kind::Checkin, "2026-12-16T10:05", "a0000001", "A", "zantu"),
    };
    report::Options options;
    // The period is left at its default, and the expected labels such as "2026-12-16" rely on that
    // default being a day.
    options.from_ms = at("2026-12-16T00:00");
    options.to_ms = at("2026-12-18T00:00");
    options.now_ms = options.to_ms;
    const auto rows = report::build_report(events, options);
    // The rows are indexed below, so a wrong count must stop the test here. In order they are
    // document A on the 16th, the denials of the 16th and the denial of the 17th.
    ASSERT_EQ(rows.size(), 3u);
    using Codes = std::map<std::string, std::uint64_t, std::less<>>;
    EXPECT_EQ(rows[1].denials, 5u);
    // The codes add up to the row's denials, 1 + 1 + 2 + 1 = 5. The denial with an empty code is
    // counted under "unknown", so none drops out of the breakdown.
    EXPECT_EQ(rows[1].denials_by_code, (Codes{{"no_seats", 1}, {"not_permitted", 1}, {"queued", 2}, {"unknown", 1}}));
    EXPECT_EQ(rows[2].denials_by_code, (Codes{{"queued", 1}}));
    EXPECT_TRUE(rows[0].denials_by_code.empty());  // a document's row

    std::ostringstream table, plain, csv, json;
    // The extra column comes last, lists the codes in sorted order and shows "-" for a row that
    // has none.
    report::write_table(table, rows, /*by_code=*/true);
    EXPECT_EQ(table.str(),
              "period      product_id  license_id  peak_seats  max_seats  seat_hours  grants  denials  reclaims  "
              "denials_by_code\n"
              "2026-12-16  zantu       A                    1          1        1.00       1        0         0  -\n"
              "2026-12-16  zantu       -                    0          0        0.00       0        5         0  "
              "no_seats=1 not_permitted=1 queued=2 unknown=1\n"
              "2026-12-17  zantu       -                    0          0        0.00       0        1         0  "
              "queued=1\n");
    // Without the option the table is as it always was.
    report::write_table(plain, rows);
    EXPECT_EQ(plain.str().find("denials_by_code"), std::string::npos);
    report::write_csv(csv, rows, /*by_code=*/true);
    EXPECT_NE(csv.str().find(",reclaims,denials_by_code\r\n"), std::string::npos) << csv.str();
    // The 0,5,0 before the codes are grants, denials and reclaims. Codes are separated by spaces,
    // so the cell needs no quoting.
    EXPECT_NE(csv.str().find(",0,5,0,no_seats=1 not_permitted=1 queued=2 unknown=1\r\n"), std::string::npos)
        << csv.str();
    report::write_json(json, rows);
    const auto parsed = nlohmann::json::parse(json.str());
    // JSON takes no switch here: the member appears on a row that has codes and is left out of a
    // document's row.
    EXPECT_FALSE(parsed[0].contains("denials_by_code"));
    EXPECT_EQ(parsed[1]["denials_by_code"],
              nlohmann::json::parse(R"({"no_seats":1,"not_permitted":1,"queued":2,"unknown":1})"));
}

TEST(UsageReport, PrintsEveryCellInert) {
    // Each id is used as both product and licence, since both columns can carry foreign text.
    const auto row = [](std::string product, std::optional<std::string> license) {
        return report::Row{"2026-12-16", std::move(product), std::move(license), 1, 2, 0.5, 1, 0, 0};
    };

    // CSV: a cell a spreadsheet would run as a formula gets a leading "'".
    struct CsvCase {
        std::string id;
        std::string cell;
    };
    // The apostrophe is put in before quoting, so it stands inside the quotes. A carriage return
    // needs both, a tab only the apostrophe, and an empty cell stays empty.
    const std::vector<CsvCase> csv_cases = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1+2", "'+1+2"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t=1"},
        {"\r=1", "\"'\r=1\""},
        {"a=1", "a=1"},  // only the first character counts
        {"", ""},
    };
    for (const auto& c : csv_cases) {
        SCOPED_TRACE(c.id);
        std::ostringstream csv;
        report::write_csv(csv, {row(c.id, c.id)});
        const auto text = csv.str();
        // The header ends at the first CRLF. The "\r=1" case holds a bare carriage return, which
        // this search does not take for a line end.
        const auto line = text.substr(text.find("\r\n") + 2);
        EXPECT_EQ(line, fmt::format("2026-12-16,{},{},1,2,0.5,1,0,0\r\n", c.cell, c.cell));
    }

    // Table: controls escaped as the log escapes them; long cells cut at 64
    // characters, never inside a UTF-8 sequence.
    struct TableCase {
        std::string id;
        std::string cell;
    };
    // One character in two bytes. Sixty-five of them take 130 bytes, so a limit counted in bytes
    // would cut at the wrong place, while the expected cell keeps 63 characters and the ellipsis.
    const std::string e_acute = "\xc3\xa9";
    std::string sixty_three_e;
    for (int i = 0; i < 63; ++i) sixty_three_e += e_acute;
    // The limit of 64 includes the ellipsis: 64 characters fit whole, 65 become 63 and the
    // ellipsis. A backslash is doubled only in a cell that has something else to escape, as
    // "line\nbreak\\x" against "back\\slash" shows.
    const std::vector<TableCase> table_cases = {
        {"a\x1b[2Jb", "a\\u001b[2Jb"},
        {"evil\xe2\x80\xaegpj.exe", "evil\\u202egpj.exe"},  // U+202E, right-to-left override
        {"line\nbreak\\x", "line\\nbreak\\\\x"},
        {"bad\xff", "bad\\xff"},
        {"back\\slash", "back\\slash"},  // nothing to escape: shown as it is
        {std::string(64, 'x'), std::string(64, 'x')},
        {std::string(65, 'x'), std::string(63, 'x') + "\u2026"},
        {std::string(1 << 20, 'x'), std::string(63, 'x') + "\u2026"},
        {sixty_three_e + e_acute + e_acute, sixty_three_e + "\u2026"},
        // Escapes count as the characters they are shown with.
        {std::string(40, '\x01'), [] {
             // Each control is shown with six characters, so ten make 60 and three more of the
             // eleventh reach 63 before the ellipsis. The cut may fall inside an escape.
             std::string ten;
             for (int i = 0; i < 10; ++i) ten += "\\u0001";
             return ten + "\\u0\u2026";
         }()},
    };
    for (const auto& c : table_cases) {
        // The trace is shortened because one id is a mebibyte long.
        SCOPED_TRACE(c.id.substr(0, 80));
        std::ostringstream table;
        report::write_table(table, {row(c.id, c.id)});
        const auto text = table.str();
        // The first newline ends the header, and the row is one line because newlines inside ids
        // are escaped.
        const auto line = text.substr(text.find('\n') + 1);
        EXPECT_TRUE(line.starts_with("2026-12-16  " + c.cell + "  ")) << line.substr(0, 300);
        EXPECT_NE(line.find("  " + c.cell + "  "), std::string::npos) << "license_id: " << line.substr(0, 300);
        // The column width must follow the shortened cell. Padding to the full id would make the
        // table over a megabyte long.
        EXPECT_LT(text.size(), 1024u);
    }

    // JSON is escaped already and keeps every id whole.
    const std::string hostile = "=1\x1b\xe2\x80\xae" + std::string(100, 'x');
    std::ostringstream json;
    // The id starts with "=" and is longer than 64 characters, so an added apostrophe or a cut
    // would show as a difference after parsing.
    report::write_json(json, {row(hostile, hostile)});
    const auto parsed = nlohmann::json::parse(json.str());
    EXPECT_EQ(parsed[0]["product_id"], hostile);
    EXPECT_EQ(parsed[0]["license_id"], hostile);
}

}  // namespace
