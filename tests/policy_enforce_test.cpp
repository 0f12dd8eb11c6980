// The seat policy enforced by the built executable's server, end to end:
// clients with certificates of several subjects (CNs) issued by one CA, a
// policy.toml in the data directory read at start and again when it changes
// or on SIGHUP, and a bad policy that stops the start. The server listens on
// a free loopback port named in server.toml.
#include "client.hpp"
#include "license_core/protocol.hpp"
#include "license_core/store.hpp"
#include "license_core/tls.hpp"
#include "process.hpp"
#include "run_sync.hpp"
#include "test_support.hpp"
#include "tls_identity.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace client = license_server::client;
namespace protocol = license_core::protocol;
namespace tls = license_core::tls;
using test_support::ChildProcess;
using test_support::run_sync;

constexpr std::string_view POLICY = R"toml(
[groups]
design = ["alice", "bob"]

[[rule]]
product = "zantu"
reserve = 2
for     = "group:design"
)toml";

constexpr std::string_view DENY = R"toml(
[[rule]]
product = "zantu"
deny    = ["user:mallory"]
)toml";

class PolicyEnforced : public ::testing::Test {
protected:
    PolicyEnforced() : port(test_support::free_port()) {
        const auto server = ca.issue_server();
        const auto plain = ca.issue_client();
        test_support::TlsIdentity identity;
        identity.ca_pem = ca.cert_pem();
        identity.server_pem = server.cert_pem;
        identity.server_key = server.key_pem;
        identity.client_pem = plain.cert_pem;
        identity.client_key = plain.key_pem;
        test_support::write_tls_identity(data / "tls", identity);
        test_support::write_file(data / "server.toml", fmt::format("bind = \"{}\"\n", addr()));
        auto store = license_core::store::LicenseStore::open(data / "licenses", data / "license.lic");
        license_core::license::LicenseDocument doc;
        doc.payload = {1, "ACME-2027", "zantu", "ACME", 5, {}, "issuer"};
        doc.signature = "sig";
        EXPECT_TRUE(store && store->add_document(doc));
    }

    std::string addr() const { return fmt::format("127.0.0.1:{}", port); }
    fs::path policy_path() const { return data / "policy.toml"; }

    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"LICENSE_SERVER_DATA_DIR", data.path().string()},
                {"LICENSE_SERVER_TLS_DIR", std::nullopt},
                {"NO_COLOR", "1"},
                {"SPDLOG_LEVEL", std::nullopt}};
    }

    // The reply to one request with a certificate for `cn`.
    protocol::ServerMessage send(const std::string& cn, protocol::ClientMessage message) {
        auto& settings = clients[cn];
        if (!settings) {
            const auto pair = ca.issue_client(cn);
            settings = tls::ClientTlsConfig::from_pem(ca.cert_pem(), pair.cert_pem, pair.key_pem).value();
        }
        auto reply = run_sync(client::send_message(addr(), std::move(message), *settings));
        if (!reply) {
            ADD_FAILURE() << cn << ": " << reply.error().render();
            return protocol::ErrorResponse{"transport", reply.error().render()};
        }
        return *reply;
    }

    // A checkout's session token, or "code: message" for a refusal.
    std::string checkout(const std::string& cn) {
        const auto reply = send(cn, protocol::CheckoutRequest{"zantu", {}, {}});
        if (const auto* ok = std::get_if<protocol::CheckoutResponse>(&reply)) return ok->session_token;
        if (const auto* e = std::get_if<protocol::ErrorResponse>(&reply)) return e->code + ": " + e->message;
        return "unexpected reply";
    }

    test_support::TempDir data;
    test_support::TestCa ca;
    std::uint16_t port;
    std::map<std::string, std::optional<tls::ClientTlsConfig>> clients;
};

bool refused(const std::string& outcome) { return outcome.find(": ") != std::string::npos; }

TEST_F(PolicyEnforced, AReservationHoldsADenyRefusesAndAReloadLetsIn) {
    test_support::write_file(policy_path(), std::string(POLICY) + std::string(DENY));
    ChildProcess server({"server"}, environment());
    ASSERT_TRUE(server.wait_for_line("seat server listening"));

    // A crowd of eight takes the three seats that are not reserved.
    std::vector<std::string> crowd;
    int turned_away = 0;
    for (int i = 0; i < 8; ++i) {
        const auto outcome = checkout(fmt::format("crowd-{}", i));
        if (!refused(outcome)) {
            crowd.push_back(outcome);
            continue;
        }
        ++turned_away;
        EXPECT_EQ(outcome, "no_seats: 2 seats of product zantu reserved for group design, 2 of them unused");
    }
    EXPECT_EQ(crowd.size(), 3u);
    EXPECT_EQ(turned_away, 5);
    EXPECT_FALSE(refused(checkout("alice")));
    EXPECT_FALSE(refused(checkout("bob")));
    EXPECT_EQ(checkout("mallory"), "not_permitted: client mallory is denied product zantu");
    EXPECT_TRUE(server.wait_for_line("checkout denied by the seat policy"));

    // One of the crowd gives its seat back; a bad rewrite keeps the policy in force.
    ASSERT_FALSE(crowd.empty());
    EXPECT_TRUE(std::holds_alternative<protocol::CheckinResponse>(send("crowd-0", protocol::CheckinRequest{crowd[0]})));
    test_support::write_file(policy_path(), std::string(POLICY) + "[[rule]]\nproduct = \"zantu\"\nmax = -1\n");
    EXPECT_EQ(checkout("mallory"), "not_permitted: client mallory is denied product zantu");
    const auto error = server.wait_for_line("seat policy not reloaded");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("ERROR"), std::string::npos) << *error;
    EXPECT_NE(error->find("policy.toml:11: rule[2].max: "), std::string::npos) << *error;

    // Without the deny, mallory takes the seat the crowd gave back.
    test_support::write_file(policy_path(), std::string(POLICY));
    EXPECT_FALSE(refused(checkout("mallory")));
    EXPECT_TRUE(server.wait_for_line("seat policy loaded"));
    EXPECT_EQ(checkout("crowd-9"), "no_seats: all seats in use");

    // Removed, the policy is gone; SIGHUP reads the file again at once.
    fs::remove(policy_path());
    server.send_signal(SIGHUP);
    EXPECT_TRUE(server.wait_for_line("seat policy removed"));
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait().status, 0);
}

TEST_F(PolicyEnforced, ABadPolicyStopsTheStartNamingTheFileLineAndKey) {
    test_support::write_file(policy_path(), std::string(POLICY) + "\n[[rule]]\nproduct = \"zantu\"\nreserve = 2\nfor = \"group:nobody\"\n");
    ChildProcess server({"server"}, environment());
    const auto r = server.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(policy_path().string() + ":13: rule[2].for: unknown group \"nobody\"", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
