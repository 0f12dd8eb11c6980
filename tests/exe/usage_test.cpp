// The usage journal through the built executable: a server whose usage.db
// cannot be used still grants seats and says why; a server's grants and
// check-ins show in `report --json`; the report's usage errors and a missing
// journal.
#include "client.hpp"
#include "license_core/store.hpp"
#include "process.hpp"
#include "seat_harness.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace client = license_server::client;
using asio::ip::tcp;
using test_support::ChildProcess;
using test_support::run_exe;
using test_support::run_sync;
using test_support::wait_for_free_port;

// The server is started without --bind, so this has to be the address it listens on by default.
// The port is fixed and shared by all runs on the machine, which is why serve_one_seat first waits
// for it to be free.
constexpr std::string_view SERVER_ADDR = "127.0.0.1:9847";


// Each test gets a fresh fixture, with its own data directory holding TLS files and one license of
// five seats. The fixture leaves usage.db alone, so each test decides what stands at that path
// before a server or a report runs.
class UsageCommands : public ::testing::Test {
protected:
    UsageCommands() : identity(test_support::make_tls_identity()) {
        test_support::write_tls_identity(data / "tls", identity);
        auto store = license_core::store::LicenseStore::open(data / "licenses", data / "license.lic");
        EXPECT_TRUE(store);
        license_core::license::LicenseDocument doc;
        // The license id, the product and the 5 seats come back in the JSON report below, so a
        // change here needs the same change there.
        doc.payload = {1, "ACME-2027", "zantu", "ACME Ltd", 5, {}, "issuer"};
        // Any text will do: the plain build checks no signatures while the data directory has no
        // vendor-keys.
        doc.signature = "sig";
        EXPECT_TRUE(store->add_document(doc));
    }

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"LICENSE_SERVER_DATA_DIR", data.path().string()},
                {"LICENSE_SERVER_TLS_DIR", std::nullopt},
                {"NO_COLOR", "1"},
                {"SPDLOG_LEVEL", std::nullopt}};
    }

    // Starts the server, takes a seat and returns it, stops the server; its output.
    test_support::RunResult serve_one_seat() {
        wait_for_free_port();
        ChildProcess server({"server"}, env());
        // Waiting for this line keeps the checkout from racing the server's start. The function
        // returns a value, so an ASSERT macro cannot be used here.
        if (!server.wait_for_line("seat server listening")) {
            ADD_FAILURE() << "server did not listen";
            return server.wait();
        }
        const auto tls =
            license_core::tls::ClientTlsConfig::from_pem(identity.ca_pem, identity.client_pem, identity.client_key).value();
        auto held = run_sync(client::checkout(std::string(SERVER_ADDR), "zantu", tls));
        EXPECT_TRUE(held) << (held ? "" : held.error().render());
        if (held) {
            // The seat is given back while the server still runs, so that the journal gets the
            // check-in as well as the grant.
            EXPECT_TRUE(run_sync(client::release_session(std::string(SERVER_ADDR), *held, tls)));
        }
        // The callers expect status 0, so SIGTERM has to lead to an orderly exit. After wait() the
        // server is gone, and a later report reads what it left on disk.
        server.send_signal(SIGTERM);
        return server.wait();
    }

    test_support::TlsIdentity identity;
    test_support::TempDir data;
};

TEST_F(UsageCommands, AServerGrantAndCheckinShowInTheJsonReport) {
    const auto served = serve_one_seat();
    ASSERT_EQ(served.status, 0) << served.out << served.err;
    EXPECT_EQ(served.out.find("usage journal"), std::string::npos) << "nothing to report about a working journal";

    const auto r = run_exe({"report", "--json"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = nlohmann::json::parse(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0]["product_id"], "zantu");
    EXPECT_EQ(rows[0]["license_id"], "ACME-2027");
    EXPECT_EQ(rows[0]["grants"], 1);
    EXPECT_EQ(rows[0]["peak_seats"], 1);
    EXPECT_EQ(rows[0]["max_seats"], 5);
    EXPECT_EQ(rows[0]["denials"], 0);
    EXPECT_GE(rows[0]["seat_hours"].get<double>(), 0.0);
    // 0.01 hours is 36 seconds, ample for a seat released right after its checkout.
    EXPECT_LT(rows[0]["seat_hours"].get<double>(), 0.01);

    const auto table = run_exe({"report", "--by", "month", "--product", "zantu"}, env());
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(table.out.starts_with("period   product_id  license_id  peak_seats")) << table.out;
    // The search starts at the product column because the period before it depends on the current
    // month. Columns are padded to the widest cell plus two spaces: "product_id" takes 10 + 2, so
    // "zantu" is followed by 7 spaces.
    EXPECT_NE(table.out.find("zantu       ACME-2027"), std::string::npos) << table.out;
}

TEST_F(UsageCommands, AnUnusableJournalIsReportedAndSeatsAreStillGranted) {
    fs::create_directory(data / "usage.db");  // cannot be opened as a database
    const auto served = serve_one_seat();
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_NE(served.out.find("ERROR license_server::seat: usage journal off: seats are served but not recorded "
                              "error=\"usage journal " +
                              (data / "usage.db").string() + ": unable to open database file\""),
              std::string::npos)
        << served.out;
    EXPECT_NE(served.out.find("seat checkout"), std::string::npos) << served.out;
    // The server must not remove or replace what it found in the journal's place.
    EXPECT_TRUE(fs::is_directory(data / "usage.db"));
}

TEST_F(UsageCommands, ReportUsageErrorsAndAMissingJournal) {
    for (const std::vector<std::string>& args : {
             // The first element names its type because the compiler cannot deduce one from bare
             // braces. The cases are a day that does not exist, a day-first date, a range that
             // ends before it starts, an unknown period, two output formats at once and a negative
             // number of days.
             std::vector<std::string>{"report", "--from", "2026-02-30"},
             {"report", "--to", "16.12.2026"},
             {"report", "--from", "2026-12-17", "--to", "2026-12-16"},
             {"report", "--by", "week"},
             {"report", "--json", "--csv"},
             {"server", "--usage-retention-days", "-1"},
         }) {
        const auto r = run_exe(args, env());
        // Status 2 stands for wrong arguments, status 1 for a command that failed. No journal
        // exists here, so a 2 from report also shows that the arguments are judged before the
        // journal is looked for.
        EXPECT_EQ(r.status, 2) << args[1] << " " << args[2] << "\n" << r.err;
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    }
    const auto r = run_exe({"report"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "report: no usage journal at " + (data / "usage.db").string() + "\n");
}

TEST_F(UsageCommands, ReportRefusesAJournalThatIsNotARegularFile) {
    // A FIFO would block the report for ever.
    const auto db = data / "usage.db";
    ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
    // Started as a ChildProcess instead of through run_exe so that the wait below can have a time
    // limit.
    ChildProcess report({"report"}, env());
    const auto r = report.wait(std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1) << "137: it blocked and was killed";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "report: usage journal " + db.string() + ": not a regular file\n");
}

}  // namespace
