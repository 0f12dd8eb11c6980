// The usage report over a large journal: writes a usage journal of a given
// size (a year of grants, check-ins, reclaims, admin releases, releases at
// shutdown and denials over several products and documents), then runs the
// report over it in a child process and prints the child's elapsed time, CPU
// time and peak resident memory (getrusage's ru_maxrss), so that the
// generation's own memory is not counted.
//
//   report-bench [--db PATH] [--mib N] [--reuse 1] [--by hour|day|month] [--format table|json|csv]
//                [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--out FILE]
//
// --db defaults to /tmp/usage-report-bench.db, --mib to 1024. With --reuse 1 an
// existing database at --db is reported on as it is; otherwise it is replaced.
// --out keeps the report's text, to compare one build's with another's (with
// --to before the journal's last day the text does not depend on the time of
// the run).
#include "seat/usage_journal.hpp"
#include "usage_report.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

namespace {

namespace journal = license_server::seat::usage_journal;
namespace report = license_server::usage_report;
using Clock = std::chrono::steady_clock;

struct Document {
    std::string license_id;
    std::string product_id;
    std::uint32_t max_seats = 0;
    std::vector<std::string> open;  // token prefixes of the sessions held
};

bool exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::cerr << "sqlite: " << (message ? message : "?") << '\n';
    sqlite3_free(message);
    return false;
}

// Fills the journal at `path` (schema made by the journal itself) with about
// `bytes` of events, one transaction, one prepared statement.
bool generate(const std::filesystem::path& path, std::uint64_t bytes) {
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    {
        auto made = journal::Journal::open(path);
        if (!made) {
            std::cerr << made.error() << '\n';
            return false;
        }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    if (!exec(db, "PRAGMA journal_mode = OFF") || !exec(db, "PRAGMA synchronous = OFF") || !exec(db, "BEGIN")) {
        return false;
    }
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO events (at_ms, kind, token_prefix, license_id, product_id, max_seats, peer, "
                           "subject, code, product_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL)",
                           -1, &insert, nullptr) != SQLITE_OK) {
        std::cerr << "sqlite: " << sqlite3_errmsg(db) << '\n';
        return false;
    }

    // Eight products with two to four documents each, 5 to 60 seats.
    std::mt19937_64 rng(26);
    std::vector<Document> docs;
    for (int p = 0; p < 8; ++p) {
        const int n = 2 + p % 3;
        for (int d = 0; d < n; ++d) {
            docs.push_back(Document{fmt::format("lic-{:02}-{}-{:08x}", p, d, rng() & 0xffffffffu),
                                    fmt::format("product-{}", p), static_cast<std::uint32_t>(5 + rng() % 56), {}});
        }
    }
    // About 115 bytes a row with its index entry: spread the rows over a year
    // ending an hour ago.
    const std::int64_t rows_expected = static_cast<std::int64_t>(bytes / 115);
    const std::int64_t end_ms = journal::now_ms() - 3'600'000;
    const std::int64_t span_ms = 365LL * 86'400'000;
    const double step_ms = static_cast<double>(span_ms) / static_cast<double>(std::max<std::int64_t>(rows_expected, 1));
    double at = static_cast<double>(end_ms - span_ms);
    std::uint64_t token = 0;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::exponential_distribution<double> gap(1.0);

    auto put = [&](std::int64_t at_ms, journal::Kind kind, const std::string& prefix, const Document& doc,
                   std::uint32_t max_seats, const std::string& code) {
        sqlite3_reset(insert);
        sqlite3_bind_int64(insert, 1, at_ms);
        const auto kind_text = journal::kind_name(kind);
        sqlite3_bind_text(insert, 2, kind_text.data(), static_cast<int>(kind_text.size()), SQLITE_STATIC);
        const bool denial = kind == journal::Kind::Denial;
        if (denial) {
            sqlite3_bind_null(insert, 3);
            sqlite3_bind_null(insert, 4);
        } else {
            sqlite3_bind_text(insert, 3, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, doc.license_id.data(), static_cast<int>(doc.license_id.size()), SQLITE_STATIC);
        }
        sqlite3_bind_text(insert, 5, doc.product_id.data(), static_cast<int>(doc.product_id.size()), SQLITE_STATIC);
        if (kind == journal::Kind::Grant) {
            sqlite3_bind_int64(insert, 6, max_seats);
            const auto peer = fmt::format("10.{}.{}.{}:{}", rng() % 256, rng() % 256, rng() % 256, 30000 + rng() % 30000);
            const auto subject = fmt::format("CN=workstation-{:05}", rng() % 20000);
            sqlite3_bind_text(insert, 7, peer.data(), static_cast<int>(peer.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 8, subject.data(), static_cast<int>(subject.size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(insert, 6);
            sqlite3_bind_null(insert, 7);
            sqlite3_bind_null(insert, 8);
        }
        if (denial) {
            sqlite3_bind_text(insert, 9, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(insert, 9);
        }
        return sqlite3_step(insert) == SQLITE_DONE;
    };

    std::int64_t rows = 0;
    for (;;) {
        if (rows % 65536 == 0) {
            sqlite3_stmt* size = nullptr;
            sqlite3_prepare_v2(db, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()", -1,
                               &size, nullptr);
            const bool done = sqlite3_step(size) == SQLITE_ROW &&
                              static_cast<std::uint64_t>(sqlite3_column_int64(size, 0)) >= bytes;
            sqlite3_finalize(size);
            if (done) break;
        }
        at += gap(rng) * step_ms;
        const auto at_ms = static_cast<std::int64_t>(at);
        auto& doc = docs[rng() % docs.size()];
        const double r = unit(rng);
        bool ok = true;
        if (doc.open.size() < doc.max_seats && (r < 0.5 || doc.open.empty())) {
            doc.open.push_back(fmt::format("{:08x}", static_cast<std::uint32_t>(token++ * 2654435761u)));
            ok = put(at_ms, journal::Kind::Grant, doc.open.back(), doc, doc.max_seats, "");
        } else if (doc.open.size() >= doc.max_seats && r < 0.2) {
            ok = put(at_ms, journal::Kind::Denial, "", doc, 0, "no_seats");
        } else if (r > 0.995) {
            ok = put(at_ms, journal::Kind::Denial, "", doc, 0, "invalid_license");
        } else {
            const std::size_t i = rng() % doc.open.size();
            const double how = unit(rng);
            const auto kind = how < 0.85   ? journal::Kind::Checkin
                              : how < 0.95 ? journal::Kind::Reclaim
                              : how < 0.98 ? journal::Kind::Release
                                           : journal::Kind::Shutdown;
            ok = put(at_ms, kind, doc.open[i], doc, 0, "");
            doc.open[i] = std::move(doc.open.back());
            doc.open.pop_back();
        }
        if (!ok) {
            std::cerr << "sqlite: " << sqlite3_errmsg(db) << '\n';
            return false;
        }
        ++rows;
    }
    sqlite3_finalize(insert);
    const bool committed = exec(db, "COMMIT");
    sqlite3_close(db);
    std::cout << fmt::format("journal: {} events, {:.0f} MiB\n", rows,
                             static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));
    return committed;
}

// Counts what passes, and hands it on when there is a next buffer.
struct CountingBuf : std::streambuf {
    std::streambuf* next = nullptr;
    std::uint64_t bytes = 0;

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        ++bytes;
        if (next) return next->sputc(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        bytes += static_cast<std::uint64_t>(n);
        return next ? next->sputn(s, n) : n;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> flags;
    for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
    const std::filesystem::path db = flags.contains("--db") ? flags["--db"] : "/tmp/usage-report-bench.db";
    const std::uint64_t mib = flags.contains("--mib") ? std::strtoull(flags["--mib"].c_str(), nullptr, 10) : 1024;
    report::Command command;
    if (flags.contains("--by")) {
        const auto by = report::granularity_from_name(flags["--by"]);
        if (!by) {
            std::cerr << "--by: hour, day or month\n";
            return 2;
        }
        command.by = *by;
    }
    if (flags.contains("--from")) command.from = flags["--from"];
    if (flags.contains("--to")) command.to = flags["--to"];
    if (flags["--format"] == "json") command.format = report::Format::Json;
    if (flags["--format"] == "csv") command.format = report::Format::Csv;

    if (flags["--reuse"] != "1" || !std::filesystem::exists(db)) {
        const auto started = Clock::now();
        if (!generate(db, mib << 20)) return 1;
        std::cout << fmt::format("written in {:.1f} s\n", std::chrono::duration<double>(Clock::now() - started).count());
    }

    // The report in a child of its own, so that its peak resident memory is
    // the report's alone.
    std::cout << std::flush;  // else the child prints what the parent wrote before the fork again
    const auto started = Clock::now();
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        // Printed as the command prints to its standard output: to --out, or
        // only counted.
        CountingBuf counter;
        std::ofstream file;
        if (flags.contains("--out")) file.open(flags["--out"], std::ios::binary);
        counter.next = file.is_open() ? file.rdbuf() : nullptr;
        std::ostream out(&counter);
        const auto printed = report::run_report(command, db, out);
        if (!printed) {
            std::cerr << printed.error() << '\n';
            _exit(1);
        }
        out.flush();
        file.flush();
        std::cout << fmt::format("report: {} bytes\n", counter.bytes) << std::flush;
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    std::cout << fmt::format("report over {:.0f} MiB: {:.2f} s elapsed, {:.2f} s CPU, {:.1f} MiB peak resident\n",
                             static_cast<double>(std::filesystem::file_size(db)) / (1 << 20), elapsed,
                             seconds(usage.ru_utime) + seconds(usage.ru_stime),
                             static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
