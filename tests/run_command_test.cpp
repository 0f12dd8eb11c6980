// `license-server run`: the built executable holding a seat of a server
// executable while a shell command runs.
#include "client.hpp"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "license_core/tls.hpp"
#include "process.hpp"
#include "seat_harness.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <csignal>

namespace {

namespace client = license_server::client;
namespace protocol = license_core::protocol;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::run_sync;

// Fixture with one server process and a licence for a single seat. The tests start the `run`
// command as a second process and use seats_in_use() to see from outside whether it holds or has
// freed that seat.
class RunCommand : public ::testing::Test {
protected:
    void SetUp() override {
        identity = test_support::make_tls_identity();
        test_support::write_tls_identity(data.path() / "tls", identity);
        auto store = license_core::store::LicenseStore::open(data.path() / "licenses", data.path() / "license.lic");
        ASSERT_TRUE(store) << store.error().message;
        license_core::license::LicenseDocument doc;
        // With just one seat, a run that forgot to check in would block the next one and show in
        // the count.
        doc.payload = {1, "L-1", "cad", "customer", 1, {}, "issuer"};
        doc.signature = "sig";
        ASSERT_TRUE(store->add_document(doc));
        asio::io_context io;
        // Binding to port 0 lets the system choose a free port. It is read back and the socket
        // closed, so that the server can bind the same number.
        asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        addr = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
        probe.close();
        server = std::make_unique<ChildProcess>(std::vector<std::string>{"server", "--bind", addr}, env());
        ASSERT_TRUE(server->wait_for_line("seat server listening"));
    }

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"LICENSE_SERVER_DATA_DIR", data.path().string()},
                {"LICENSE_SERVER_TLS_DIR", std::nullopt},
                {"NO_COLOR", "1"},
                {"SPDLOG_LEVEL", std::nullopt}};
    }

    // Options for the wrapper must stand before the "--"; what follows belongs to the command and
    // may contain dashes of its own.
    std::vector<std::string> run_args(std::vector<std::string> command, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"run", "--product", "cad", "--server", addr};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("--");
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }

    // Asks the server with the admin certificate. A failed request gives nullopt, which is not
    // equal to 0u, so a dead server cannot pass for one with no seats taken.
    std::optional<std::uint32_t> seats_in_use() const {
        auto admin =
            license_core::tls::ClientTlsConfig::from_pem(identity.ca_pem, identity.admin_pem, identity.admin_key).value();
        auto reply = run_sync(client::send_message(addr, protocol::StatusRequest{}, admin));
        const auto* status = reply ? std::get_if<protocol::StatusResponse>(&*reply) : nullptr;
        if (status == nullptr || status->licenses.empty()) return std::nullopt;
        return status->licenses.front().seats_in_use;
    }

    test_support::TempDir data;
    test_support::TlsIdentity identity;
    std::string addr;
    std::unique_ptr<ChildProcess> server;
};

TEST_F(RunCommand, PassesTheStatusThroughAndChecksInAtExit) {
    // The three ways a command can end: its own exit code 3, death by signal as 128 + 9 = 137, and
    // 127 when it cannot be found, as a shell would report them.
    const struct {
        std::vector<std::string> command;
        int status;
    } cases[] = {
        {{"sh", "-c", "echo \"id=$LICENSE_SEAT_LICENSE_ID\"; exit 3"}, 3},
        {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {{"no-such-command-anywhere"}, 127},
    };
    for (const auto& c : cases) {
        const auto r = test_support::run_exe(run_args(c.command), env());
        EXPECT_EQ(r.status, c.status) << c.command.back() << "\n" << r.out << r.err;
        // Checked after every case, since the seat must be freed even when the command was killed
        // or never started.
        EXPECT_EQ(seats_in_use(), 0u) << c.command.back();
    }
    const auto r = test_support::run_exe(run_args({"sh", "-c", "echo \"id=$LICENSE_SEAT_LICENSE_ID\""}), env());
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so the wrapper may not print anything of its own to standard
    // output.
    EXPECT_EQ(r.out, "id=L-1\n");
}

TEST_F(RunCommand, WithoutAFreeSeatNothingRuns) {
    auto tls = license_core::tls::ClientTlsConfig::from_pem(identity.ca_pem, identity.client_pem, identity.client_key)
                   .value();
    // Takes the only seat from within the test and does not check it in, so the run below finds
    // none.
    ASSERT_TRUE(run_sync(client::checkout(addr, "cad", tls)));
    const auto r = test_support::run_exe(run_args({"sh", "-c", "echo ran"}), env());
    EXPECT_EQ(r.status, 1);
    // Empty output proves that the command was not started: it would have printed "ran".
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no seat free for product cad\n");
    // The server and the command are left out here. Status 2 keeps a wrong call apart from status
    // 1, a seat that was refused.
    const auto usage = test_support::run_exe({"run", "--product", "cad"}, env());
    EXPECT_EQ(usage.status, 2) << usage.err;
}

TEST_F(RunCommand, ForwardsATerminationSignal) {
    ChildProcess wrapped(
        run_args({"sh", "-c", "trap 'echo got-term; exit 7' TERM; echo ready; while :; do sleep 0.1; done"}), env());
    ASSERT_TRUE(wrapped.wait_for_line("ready"));
    EXPECT_EQ(seats_in_use(), 1u);
    // The signal goes to the wrapper, not to the shell. The trap's output and status 7 show that
    // it was passed on and that the wrapper waited for the command to finish.
    wrapped.send_signal(SIGTERM);
    const auto r = wrapped.wait();
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_NE(r.out.find("got-term"), std::string::npos) << r.out;
    EXPECT_EQ(seats_in_use(), 0u);
}

TEST_F(RunCommand, WaitGetsTheSeatAnotherRunFrees) {
    ChildProcess first(run_args({"sh", "-c", "echo first; sleep 2"}), env());
    // The first run must hold the seat before the second asks for it; its output is the sign that
    // it does.
    ASSERT_TRUE(first.wait_for_line("first"));
    // The seat is free again after about 2 seconds, well within the 30 allowed. Without the wait
    // option this run would end with status 1.
    const auto second = test_support::run_exe(run_args({"sh", "-c", "echo second"}, {"--wait", "30"}), env());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "second\n");
    EXPECT_EQ(first.wait().status, 0);
    EXPECT_EQ(seats_in_use(), 0u);
}

}  // namespace
