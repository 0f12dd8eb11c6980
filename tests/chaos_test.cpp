// Chaos on the shared session store: three in-process seat servers on one
// Redis primary with a replica and three sentinels, and clients that check
// out, heartbeat and check in through any of them, while the store is
// killed, stalled, made read-only or restarted empty. Throughout, a sampler
// adds up every 100 ms the seats the clients believe they hold, which must
// never exceed the licence's seats; a client told it holds a seat must never
// hear that its session is unknown; and service must be back within 10 s of
// a failover. Labelled "chaos" in ctest (`ctest -L chaos`).
#include "license_core/log.hpp"
#include "license_core/protocol.hpp"
#include "redis_sentinels.hpp"
#include "seat/redis_backend.hpp"
#include "seat_harness.hpp"
#include "tls_identity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <random>
#include <thread>

namespace {

namespace protocol = license_core::protocol;
namespace session = license_server::seat::session;
using namespace std::chrono_literals;
using test_support::RedisSentinels;
using test_support::RedisServer;
using test_support::SeatServer;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t MAX_SEATS = 10;
constexpr int CLIENTS = 20;

// What the clients saw, shared with the sampler.
struct Outcome {
    std::atomic<int> holding{0};       // clients that believe they hold a seat now
    std::atomic<int> most_held{0};     // the sampler's largest sum
    std::atomic<int> lost{0};          // heartbeats of held seats answered unknown_session
    std::atomic<int> answered{0};      // requests answered with anything but an error
    std::atomic<Clock::rep> last_success{0};  // when a request last succeeded
    std::mutex mu;
    std::vector<std::string> losses;  // what each loss was, for the failure message
};

class Chaos : public ::testing::Test {
protected:
    void SetUp() override {
        if (RedisServer::executable().empty()) GTEST_SKIP() << "no redis-server on PATH (scripts/bootstrap.sh installs it)";
        cluster.start();
    }

    void TearDown() override {
        stop_clients();
        servers.clear();
    }

    // Three seat servers on the sentinels' primary.
    void start_servers(unsigned min_replicas) {
        auto identity = test_support::make_tls_identity();
        for (int i = 0; i < 3; ++i) {
            session::RedisOptions options;
            options.sentinels = session::parse_sentinel_url(cluster.url()).value();
            options.prefix = "chaos";
            options.min_replicas = min_replicas;
            auto backend = std::make_shared<session::RedisBackend>(options);
            ASSERT_TRUE(backend->wait_connected(5s));
            test_support::SeatServerOptions server_options;
            server_options.backend = backend;
            servers.push_back(std::make_unique<SeatServer>(server_options, identity));
            servers.back()->add_license("L-1", "cad", MAX_SEATS);
        }
    }

    void start_clients() {
        for (int i = 0; i < CLIENTS; ++i) threads.emplace_back([this, i] { client(i); });
        threads.emplace_back([this] { sample(); });
    }

    void stop_clients() {
        running = false;
        for (auto& t : threads) t.join();
        threads.clear();
    }

    void note_success() { outcome.last_success = Clock::now().time_since_epoch().count(); }

    // One client: checks out until it holds a seat, heartbeats every 300 ms,
    // and checks in after a while to make room for the others. It counts as
    // holding from the checkout's answer until it sends its check-in.
    void client(int id) {
        std::mt19937 random(static_cast<unsigned>(id));
        std::string token;
        Clock::time_point until;
        for (int turn = 0; running; ++turn) {
            auto& server = *servers[static_cast<std::size_t>(id + turn) % servers.size()];
            if (token.empty()) {
                const auto r = server.send(protocol::CheckoutRequest{"cad", {}, {}});
                if (r) {
                    if (const auto* ok = std::get_if<protocol::CheckoutResponse>(&*r)) {
                        token = ok->session_token;
                        ++outcome.holding;
                        ++outcome.answered;
                        note_success();
                        until = Clock::now() + std::chrono::milliseconds(2000 + random() % 3000);
                    }
                }
                std::this_thread::sleep_for(200ms);
                continue;
            }
            if (Clock::now() > until) {
                --outcome.holding;
                (void)server.send(protocol::CheckinRequest{token});
                token.clear();
                continue;
            }
            const auto r = server.send(protocol::HeartbeatRequest{token, "cad"});
            if (r) {
                if (std::holds_alternative<protocol::HeartbeatResponse>(*r)) {
                    ++outcome.answered;
                    note_success();
                } else if (const auto* e = std::get_if<protocol::ErrorResponse>(&*r);
                           e && e->code == protocol::error_code::UNKNOWN_SESSION) {
                    ++outcome.lost;
                    --outcome.holding;
                    std::lock_guard lock(outcome.mu);
                    outcome.losses.push_back("client " + std::to_string(id) + " lost " + token.substr(0, 8));
                    token.clear();
                }
            }
            std::this_thread::sleep_for(300ms);
        }
        if (!token.empty()) --outcome.holding;
    }

    void sample() {
        while (running) {
            const int held = outcome.holding.load();
            int most = outcome.most_held.load();
            while (held > most && !outcome.most_held.compare_exchange_weak(most, held)) {
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    // Waits until a request succeeds after `since`; how long that took, or
    // nothing after `limit`.
    std::optional<std::chrono::milliseconds> service_back(Clock::time_point since, std::chrono::milliseconds limit) {
        while (Clock::now() - since < limit) {
            if (Clock::time_point(Clock::duration(outcome.last_success.load())) > since) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    Clock::time_point(Clock::duration(outcome.last_success.load())) - since);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    void expect_the_rules_held() {
        stop_clients();
        EXPECT_LE(outcome.most_held.load(), static_cast<int>(MAX_SEATS)) << "clients held more seats than the licence has";
        std::lock_guard lock(outcome.mu);
        EXPECT_EQ(outcome.lost.load(), 0) << "clients told they hold a seat lost it: " << ::testing::PrintToString(outcome.losses);
        EXPECT_GT(outcome.answered.load(), 0);
    }

    RedisSentinels cluster;
    std::vector<std::unique_ptr<SeatServer>> servers;
    std::vector<std::thread> threads;
    std::atomic<bool> running{true};
    Outcome outcome;
};

TEST_F(Chaos, AKilledPrimaryFailsOverWithoutLosingOrDoublingASeat) {
    start_servers(1);
    start_clients();
    std::this_thread::sleep_for(4s);
    ASSERT_GT(outcome.holding.load(), 0);

    const auto old_port = cluster.primary_port();
    cluster.server(old_port).send_signal(SIGKILL);
    const auto new_port = cluster.wait_for_new_primary(old_port, 20s);
    ASSERT_NE(new_port, 0) << "the sentinels did not fail over";
    const auto failed_over = Clock::now();
    // The old primary comes back empty as the new one's replica, as its
    // supervisor restarts it: writes are confirmed again. (Left to the
    // sentinels, a server back as a primary is made a replica only after
    // about 8 s.)
    cluster.restart_as_replica(old_port, new_port);
    const auto back = service_back(failed_over, 15s);
    ASSERT_TRUE(back) << "no request succeeded after the failover";
    EXPECT_LT(*back, 10s);
    RecordProperty("service_back_ms", static_cast<int>(back->count()));
    std::this_thread::sleep_for(4s);
    expect_the_rules_held();
}

// With sessions_min_replicas = 1 a checkout that outlives its caller's wait
// is taken back once Redis resumes, so no seat is held by nobody.
TEST_F(Chaos, AStalledPrimaryAnswersNothingItDoesNotKeep) {
    start_servers(1);
    start_clients();
    std::this_thread::sleep_for(3s);
    // A stall, not a failure: the sentinels wait longer than it lasts.
    for (auto& sentinel : cluster.sentinels) {
        auto patient = test_support::redis_command(
            sentinel.port(), {"SENTINEL", "SET", RedisSentinels::MASTER, "down-after-milliseconds", "8000"});
        ASSERT_TRUE(patient && patient->type != REDIS_REPLY_ERROR);
    }
    const auto port = cluster.primary_port();
    cluster.server(port).send_signal(SIGSTOP);
    std::this_thread::sleep_for(5s);
    cluster.server(port).send_signal(SIGCONT);
    const auto resumed = Clock::now();
    const auto back = service_back(resumed, 15s);
    ASSERT_TRUE(back) << "no request succeeded after the stall";
    EXPECT_LT(*back, 10s);
    std::this_thread::sleep_for(4s);
    expect_the_rules_held();
}

TEST_F(Chaos, AReadOnlyPrimaryIsUnavailableNotEmpty) {
    start_servers(1);
    start_clients();
    std::this_thread::sleep_for(3s);
    const auto port = cluster.primary_port();
    // More good replicas than there are: the primary refuses every write.
    auto refused = test_support::redis_command(port, {"CONFIG", "SET", "min-replicas-to-write", "5"});
    ASSERT_TRUE(refused && refused->type != REDIS_REPLY_ERROR);
    std::this_thread::sleep_for(10s);
    auto writable = test_support::redis_command(port, {"CONFIG", "SET", "min-replicas-to-write", "0"});
    ASSERT_TRUE(writable && writable->type != REDIS_REPLY_ERROR);
    const auto back = service_back(Clock::now(), 10s);
    ASSERT_TRUE(back) << "no request succeeded once the primary took writes again";
    std::this_thread::sleep_for(3s);
    expect_the_rules_held();
}

TEST_F(Chaos, APrimaryRestartedEmptyGivesNoSeatTwice) {
    start_servers(1);
    start_clients();
    std::this_thread::sleep_for(3s);
    const auto port = cluster.primary_port();
    // Back before the sentinels notice: an empty primary its replica follows.
    cluster.server(port).send_signal(SIGKILL);
    cluster.restart_empty(port);
    const auto restarted = Clock::now();
    const auto back = service_back(restarted, 15s);
    ASSERT_TRUE(back) << "no request succeeded after the restart";
    EXPECT_LT(*back, 10s);
    std::this_thread::sleep_for(5s);
    expect_the_rules_held();
}

}  // namespace
