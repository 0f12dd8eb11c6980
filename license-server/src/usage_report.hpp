// The usage report: seats used per period, product and document, rebuilt from
// the usage journal's events (seat/usage_journal.hpp), and its three printed
// forms. build_report() is a plain function over a list of events; only
// run_report() touches the database. All times are UTC.
//
// How the events make sessions: a grant opens a session; the first later
// check-in, reclaim, admin release or release at shutdown with the same token
// prefix, document and product ends it. Heartbeats are not journalled, so a
// reclaimed seat counts as used until the reclaim itself: the stale period or
// more after its last heartbeat, as stale sessions are removed with the
// server's next request. A session with no end yet (still held, or of a
// server that died without releasing) counts until the report's time.
#pragma once

#include "seat/usage_journal.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace license_server::usage_report {

enum class Granularity { Hour, Day, Month };

std::optional<Granularity> granularity_from_name(std::string_view name);  // "hour", "day", "month"

struct Options {
    std::int64_t from_ms = 0;       // inclusive
    std::int64_t to_ms = 0;         // exclusive
    std::int64_t now_ms = 0;        // when open sessions end
    Granularity by = Granularity::Day;
    std::optional<std::string> product;  // only this product
};

// One row: a period with a product and one of its documents, or (license_id
// empty) the product's denials, which belong to no document.
struct Row {
    std::string period;  // "2026-12-16T14", "2026-12-16" or "2026-12"
    std::string product_id;
    std::optional<std::string> license_id;
    std::uint32_t peak_seats = 0;  // most sessions of the document at once within the period
    std::uint32_t max_seats = 0;   // the document's seats as of the latest grant of a session counted in the period
    double seat_hours = 0;         // the sessions' time within the period
    std::uint64_t grants = 0;
    std::uint64_t denials = 0;
    std::uint64_t reclaims = 0;
    // Denial rows: the denials by the error code the client got
    // ("no_seats", "queued", "not_permitted", ...), by code.
    std::map<std::string, std::uint64_t, std::less<>> denials_by_code{};

    bool operator==(const Row&) const = default;
};

// The report over [from_ms, to_ms) from `events`, oldest first (as
// read_events gives them; they may start before from_ms, so that sessions
// open at its start count). One row per period, product and document that
// had a session, a grant or a reclaim, plus one per period and product that
// had denials; ordered by period, product, documents by id, the denial row
// last. A session that spans periods counts in each one it overlaps.
// Events out of time order are taken in time order (those of one instant in
// the order given).
std::vector<Row> build_report(std::span<const seat::usage_journal::Event> events, const Options& options);

// build_report() one event at a time, for a journal too large to hold: add()
// the events oldest first (by time, then by order of writing, as
// usage_journal::for_each_event gives them), then finish() once for the
// rows. What it keeps grows with the rows and with the sessions open at one
// moment, not with the events: each session is counted into its rows when it
// ends, and each document's seats in use are followed as a running count.
// (Events after options.now_ms are the exception: their seat changes are kept
// until finish(), as a session with no end counts only until now_ms. Readers
// of the journal up to now see none but those a clock ahead of theirs wrote.)
class ReportBuilder {
public:
    explicit ReportBuilder(Options options);
    ~ReportBuilder();
    ReportBuilder(const ReportBuilder&) = delete;
    ReportBuilder& operator=(const ReportBuilder&) = delete;
    ReportBuilder(ReportBuilder&&) noexcept;
    ReportBuilder& operator=(ReportBuilder&&) noexcept;

    // An event older than one added before counts in its own period, but the
    // running seat count takes it as of the latest time added.
    void add(const seat::usage_journal::Event& event);
    // The rows; sessions with no end count until options.now_ms. The builder
    // is empty afterwards.
    std::vector<Row> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Milliseconds since the epoch at the start of the UTC day "YYYY-MM-DD"; the
// error says what is wrong with the text.
std::expected<std::int64_t, std::string> parse_date(std::string_view text);
// The label of the period holding `ms`.
std::string period_label(std::int64_t ms, Granularity by);

// The most characters a text cell of the table shows.
inline constexpr std::size_t MAX_CELL_CHARS = 64;

// The human table: a header line and aligned columns; license_id "-" on denial
// rows. Its text cells are inert on a terminal: control and bidirectional
// formatting characters escaped as the log escapes them, and cut to
// MAX_CELL_CHARS characters ending in "…" when longer. With `by_code`, a last
// column denials_by_code: "no_seats=3 queued=5" on denial rows, "-" on others.
void write_table(std::ostream& out, const std::vector<Row>& rows, bool by_code = false);
// A JSON array of objects with the keys period, product_id, license_id (null
// on denial rows), peak_seats, max_seats, seat_hours, grants, denials,
// reclaims, and on denial rows denials_by_code (an object from each code to
// its count).
void write_json(std::ostream& out, const std::vector<Row>& rows);
// CSV (RFC 4180): a header with the JSON keys, then one line per row; a
// denial row's license_id is empty. A cell beginning with "=", "+", "-", "@",
// a tab or a carriage return gets a leading "'", so that spreadsheets show it
// as text instead of running it as a formula. With `by_code`, a last column
// denials_by_code as in the table (empty on rows that are not denials).
void write_csv(std::ostream& out, const std::vector<Row>& rows, bool by_code = false);

enum class Format { Table, Json, Csv };

struct Command {
    std::optional<std::string> from;  // "YYYY-MM-DD", checked while parsing
    std::optional<std::string> to;    // inclusive
    std::optional<std::string> product;
    Granularity by = Granularity::Day;
    Format format = Format::Table;
    bool by_code = false;  // the table and CSV show the denials by code
};

// Reads `db` read-only, one event at a time (usage_journal::for_each_event),
// and prints the report. A journal that is not a regular file is refused. Without --from the report starts
// at the earliest event, without --to it ends now.
std::expected<void, std::string> run_report(const Command& command, const std::filesystem::path& db, std::ostream& out);

}  // namespace license_server::usage_report
