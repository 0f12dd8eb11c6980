// The checkout wait line: the line itself over a clock the test moves, then
// end to end through an in-process server whose clients carry certificates
// of several subjects.
#include "license_core/protocol.hpp"
#include "seat/wait_queue.hpp"
#include "seat_harness.hpp"
#include "tls_identity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace {

namespace seat = license_server::seat;
using namespace license_core::protocol;
using Kind = seat::WaitQueue::Turn::Kind;
using test_support::SeatServer;

// A steady clock the test moves, in whole seconds.
struct ManualClock {
    // Atomic, so that the server may read the time on another thread while a test sets it. It also
    // makes the struct neither copyable nor movable, which keeps the address captured by clock()
    // valid.
    std::atomic<int> seconds{0};
    seat::WaitQueue::Clock clock() {
        // The returned function holds a pointer to this object, so the ManualClock has to outlive
        // the queue built on it. Each call reads the current value, so a change to seconds shows
        // at the next look at the clock.
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); };
    }
};

// ---- the line ----------------------------------------------------------------

enum class Op { Ask, AskPlain, Wait, Leave };

// One call on the line and the Turn it should return. position and length are compared only when
// kind is Wait, so steps expecting Try or Held leave them at 0; a Leave step expects nothing.
struct Step {
    int at;  // seconds
    Op op;
    std::string subject;
    Kind kind = Kind::Try;
    std::uint32_t position = 0;
    std::uint32_t length = 0;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

// Retry interval 3 s: a place is kept while its holder asks again within 6 s.
TEST(WaitQueue, Table) {
    // A place ends once a full 6 s have passed since its holder last asked. In the fourth case a
    // asks at 5 and is still ahead at 10, but at 11 b is head. In the fifth a, last heard at 0, is
    // gone at 6 and rejoins behind b; both places, renewed at 6, have ended by 12.
    const std::vector<Case> cases = {
        {"arrival order, and only the head may try",
         {{0, Op::Wait, "a", Kind::Wait, 1, 1},
          {0, Op::Ask, "b", Kind::Wait, 2, 2},
          {1, Op::Ask, "c", Kind::Wait, 3, 3},
          {2, Op::Ask, "a", Kind::Try},
          {2, Op::Ask, "c", Kind::Wait, 3, 3},
          {2, Op::Leave, "a"},
          {3, Op::Ask, "c", Kind::Wait, 2, 2},
          {3, Op::Ask, "b", Kind::Try}}},
        {"a plain checkout is held while anyone waits, and free once nobody does",
         {{0, Op::AskPlain, "x", Kind::Try},
          {0, Op::Wait, "a", Kind::Wait, 1, 1},
          {5, Op::AskPlain, "x", Kind::Held},
          {5, Op::Leave, "a"},
          {5, Op::AskPlain, "x", Kind::Try}}},
        {"the head may take its seat without waiting; the others may not",
         {{0, Op::Wait, "a", Kind::Wait, 1, 1},
          {0, Op::Wait, "b", Kind::Wait, 2, 2},
          {1, Op::AskPlain, "b", Kind::Held},
          {1, Op::AskPlain, "a", Kind::Try}}},
        {"an ask within twice the interval keeps the place",
         {{0, Op::Wait, "a", Kind::Wait, 1, 1},
          {5, Op::Ask, "a", Kind::Try},
          {5, Op::Wait, "b", Kind::Wait, 2, 2},
          {10, Op::Ask, "b", Kind::Wait, 2, 2},
          {10, Op::AskPlain, "x", Kind::Held},
          {11, Op::Ask, "b", Kind::Try}}},
        {"a missed retry drops the place: the next waiter is head, the plain checkout free",
         {{0, Op::Wait, "a", Kind::Wait, 1, 1},
          {0, Op::Wait, "b", Kind::Wait, 2, 2},
          {5, Op::Ask, "b", Kind::Wait, 2, 2},
          {6, Op::Ask, "b", Kind::Try},
          {6, Op::Ask, "a", Kind::Wait, 2, 2},
          {12, Op::AskPlain, "x", Kind::Try}}},
        {"the head's own failed try keeps it head",
         {{0, Op::Wait, "a", Kind::Wait, 1, 1},
          {0, Op::Wait, "b", Kind::Wait, 2, 2},
          {3, Op::Ask, "a", Kind::Try},
          {3, Op::Wait, "a", Kind::Wait, 1, 2},
          {3, Op::Ask, "b", Kind::Wait, 2, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        seat::WaitQueue line(std::chrono::seconds(3), clock.clock());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1) + " (" + s.subject + ")");
            // Set before the call, because expiry is judged by the clock during it. The value is
            // absolute, not a delay after the previous step.
            clock.seconds = s.at;
            seat::WaitQueue::Turn turn;
            switch (s.op) {
                case Op::Ask: turn = line.ask("zantu", s.subject, true); break;
                case Op::AskPlain: turn = line.ask("zantu", s.subject, false); break;
                case Op::Wait: turn = line.wait("zantu", s.subject); break;
                // leave yields no Turn, so continue goes on to the loop's next step. A break would
                // compare the untouched turn with the step's default Kind::Try.
                case Op::Leave: line.leave("zantu", s.subject); continue;
            }
            EXPECT_EQ(turn.kind, s.kind);
            if (s.kind == Kind::Wait) {
                EXPECT_EQ(turn.position, s.position);
                EXPECT_EQ(turn.length, s.length);
            }
        }
    }
}

// zantu's places date from 0 and end at 6; orbit's date from 4 and last until 10, so at 6 only
// orbit is listed. The plain ask for "other" finds no line and leaves none behind, which is why
// lengths() has no entry for it.
TEST(WaitQueue, ProductsHaveLinesOfTheirOwnAndLengthsDropExpiredPlaces) {
    ManualClock clock;
    seat::WaitQueue line(std::chrono::seconds(3), clock.clock());
    line.wait("zantu", "a");
    line.wait("zantu", "b");
    clock.seconds = 4;
    line.wait("orbit", "a");
    EXPECT_EQ(line.ask("other", "x", false).kind, Kind::Try);
    EXPECT_EQ(line.ask("orbit", "b", true).kind, Kind::Wait);
    using Lengths = std::vector<std::pair<std::string, std::uint32_t>>;
    // Comparing vectors fixes the order too: orbit comes before zantu, though zantu's line began
    // first.
    EXPECT_EQ(line.lengths(), (Lengths{{"orbit", 2}, {"zantu", 2}}));
    clock.seconds = 6;  // both zantu places end unrenewed
    EXPECT_EQ(line.lengths(), (Lengths{{"orbit", 2}}));
    clock.seconds = 100;
    EXPECT_EQ(line.lengths(), Lengths{});
}

// ---- end to end --------------------------------------------------------------

// A server with one seat of "zantu", a line on a clock the test moves, and
// clients of their own subjects.
class QueueServer : public ::testing::Test {
protected:
    // options() and identity() run during construction and read line_ and ca_, which must be
    // initialised by then. Members are initialised in declaration order, so server_ has to stay
    // declared after them.
    QueueServer() : server_(options(), identity()) { server_.add_license("L-1", "zantu", 1); }

    // The client with certificate subject `cn`.
    const license_core::tls::ClientTlsConfig& client(const std::string& cn) {
        // A certificate is issued once per subject and kept, so later checkouts under that name
        // present the same one. References into a std::map stay valid when other entries are
        // added.
        auto it = clients_.find(cn);
        if (it == clients_.end()) {
            const auto pair = ca_.issue_client(cn);
            auto tls = license_core::tls::ClientTlsConfig::from_pem(ca_.cert_pem(), pair.cert_pem, pair.key_pem);
            if (!tls) throw std::runtime_error(tls.error().display());
            it = clients_.emplace(cn, *tls).first;
        }
        return it->second;
    }

    ServerMessage checkout(const std::string& cn, bool queue) {
        CheckoutRequest request;
        request.product_id = "zantu";
        if (queue) request.queue = true;
        auto reply = server_.send(ClientMessage(request), client(cn));
        if (!reply) throw std::runtime_error(reply.error().render());
        return *reply;
    }

    // The token of a granted seat; a failure when the reply is anything else.
    std::string granted(const std::string& cn) {
        // Asks with queue set, so a miss leaves its mark: cn then stands in the line and later
        // positions count it.
        const auto reply = checkout(cn, true);
        const auto* ok = std::get_if<CheckoutResponse>(&reply);
        if (ok == nullptr) {
            ADD_FAILURE() << cn << " got " << debug(reply);
            return {};
        }
        return ok->session_token;
    }

    // Checks that a reply arrived, whatever its type; what the check-in did shows in the checkouts
    // that follow.
    void checkin(const std::string& token) { ASSERT_TRUE(server_.send(ClientMessage(CheckinRequest{token}))); }

    ManualClock clock_;
    // Handed to the server through options(), so a test can inspect the same queue the server
    // uses. Its clock points into clock_, which is therefore declared first.
    std::shared_ptr<seat::WaitQueue> line_ = std::make_shared<seat::WaitQueue>(std::chrono::seconds(3), clock_.clock());
    test_support::TestCa ca_;

private:
    test_support::SeatServerOptions options() {
        test_support::SeatServerOptions o;
        o.queue = line_;
        return o;
    }
    test_support::TlsIdentity identity() {
        const auto server = ca_.issue_server();
        const auto client = ca_.issue_client();
        const auto admin = ca_.issue_client("license-admin");
        return {ca_.cert_pem(), server.cert_pem, server.key_pem, client.cert_pem, client.key_pem, admin.cert_pem,
                admin.key_pem};
    }

    std::map<std::string, license_core::tls::ClientTlsConfig> clients_;

protected:
    SeatServer server_;
};

// The reply a waiting client expects: "queued" at `position` of `length`.
ErrorResponse queued(std::uint32_t position, std::uint32_t length) {
    // Tests compare whole replies, so message, position and retry_after must all agree. The 3 is
    // the retry interval given to line_.
    ErrorResponse e{"queued", "position " + std::to_string(position) + " of " + std::to_string(length)};
    e.position = position;
    e.retry_after = 3;
    return e;
}

TEST_F(QueueServer, ThreeWaitersGetSeatsInArrivalOrderAsSeatsFree) {
    const auto first = granted("holder");
    EXPECT_EQ(checkout("a", true), ServerMessage(queued(1, 1)));
    EXPECT_EQ(checkout("b", true), ServerMessage(queued(2, 2)));
    EXPECT_EQ(checkout("c", true), ServerMessage(queued(3, 3)));
    // An old client gets today's answer, untouched.
    EXPECT_EQ(to_json(checkout("plain", false)).value(), R"({"type":"error","code":"no_seats","message":"all seats in use"})");

    checkin(first);
    // The freed seat is the head's: the others and a plain checkout are held back.
    EXPECT_EQ(checkout("c", true), ServerMessage(queued(3, 3)));
    EXPECT_EQ(checkout("plain", false), ServerMessage(ErrorResponse{"no_seats", "all seats in use"}));
    EXPECT_EQ(checkout("b", true), ServerMessage(queued(2, 3)));
    const auto a = granted("a");
    // The grant took a out of the line, so c moves from 3 of 3 to 2 of 2.
    EXPECT_EQ(checkout("c", true), ServerMessage(queued(2, 2)));

    clock_.seconds = 3;
    checkin(a);
    // This ask at 3 also carries c's place on to 9, so it is still there when c takes its seat at
    // 6.
    EXPECT_EQ(checkout("c", true), ServerMessage(queued(2, 2)));
    const auto b = granted("b");
    // c is head now, but b holds the only seat: c's try fails and it keeps its place at 1 of 1.
    EXPECT_EQ(checkout("c", true), ServerMessage(queued(1, 1)));

    clock_.seconds = 6;
    checkin(b);
    granted("c");
    // Nobody waits any more: a plain checkout is answered as before.
    EXPECT_EQ(checkout("plain", false), ServerMessage(ErrorResponse{"no_seats", "all seats in use"}));
    EXPECT_TRUE(line_->lengths().empty());
}

TEST_F(QueueServer, AWaiterThatStopsAskingLosesItsPlaceAndTheNextGetsTheSeat) {
    const auto first = granted("holder");
    EXPECT_EQ(checkout("a", true), ServerMessage(queued(1, 1)));
    EXPECT_EQ(checkout("b", true), ServerMessage(queued(2, 2)));
    checkin(first);
    clock_.seconds = 4;
    EXPECT_EQ(checkout("b", true), ServerMessage(queued(2, 2)));  // a's place holds for 6 s
    clock_.seconds = 6;                                            // a has not asked again
    // b's ask at 4 renewed its place until 10, so only a's has ended. The grant empties the line
    // and takes the only seat.
    granted("b");
    // a comes back: it joins the line at its end, as anyone new.
    EXPECT_EQ(checkout("a", true), ServerMessage(queued(1, 1)));
}

// The server has a license for zantu only, so orbit is refused for a reason no freed seat would
// change. Although queue is set, the reply has no position and the line stays empty.
TEST_F(QueueServer, ARefusalWaitingCannotMendTakesNoPlace) {
    CheckoutRequest request;
    request.product_id = "orbit";
    request.queue = true;
    auto reply = server_.send(ClientMessage(request), client("a"));
    ASSERT_TRUE(reply);
    const auto* e = std::get_if<ErrorResponse>(&*reply);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "invalid_license");
    EXPECT_FALSE(e->position);
    EXPECT_TRUE(line_->lengths().empty());
}

}  // namespace
