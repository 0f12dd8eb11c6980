// The checkout wait line: clients that asked to wait for a seat ("queue":
// true) and found none, per product, in arrival order. A caller is known by
// its certificate subject and the product; it keeps its place by asking
// again within twice the retry interval, and loses it otherwise. While
// anyone waits, the seat that frees next belongs to the head of the line:
// the other waiters stay behind it and a checkout that did not ask to wait
// is refused ("no_seats"), until the head takes a seat or loses its place.
//
// Entries are never seats: the session store knows nothing of them. The
// line lives in one server process; replicas sharing a session store each
// keep their own. No I/O; time comes from the clock it is given. Thread-safe:
// every call takes one lock, held for the call's own work only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace license_server::seat {

// The retry interval a "queued" reply names. Short enough that a freed seat
// waits at most a few seconds for its claimant, long enough that a line of
// a hundred waiters costs the server a few dozen requests a second.
inline constexpr std::chrono::seconds QUEUE_RETRY_AFTER{3};

class WaitQueue {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // What the caller may do now.
    struct Turn {
        enum class Kind {
            Try,   // ask the session store for a seat
            Wait,  // a waiter ahead has the claim: reply "queued" at `position`
            Held,  // a checkout that did not ask to wait, while others wait: "no_seats"
        };
        Kind kind = Kind::Try;
        std::uint32_t position = 0;  // Wait: 1-based
        std::uint32_t length = 0;    // Wait: waiters of the product
    };

    // `retry_after` ≥ 1 s; an empty clock reads steady_clock.
    explicit WaitQueue(std::chrono::seconds retry_after = QUEUE_RETRY_AFTER, Clock clock = {});

    [[nodiscard]] std::chrono::seconds retry_after() const { return retry_after_; }

    // Before a checkout. Without `queue`: Try when nobody waits for the
    // product or the caller is the head, else Held. With it: Try when the line is empty or the caller
    // is its head (its place is kept meanwhile), else Wait, the caller's
    // place refreshed (joined at the tail when it had none).
    Turn ask(std::string_view product, std::string_view subject, bool queue);
    // After a Try of a caller that asked to wait found no seat: its place,
    // refreshed, or joined at the tail. Always a Wait.
    Turn wait(std::string_view product, std::string_view subject);
    // The caller got its seat, or was refused for a reason waiting does not
    // mend: it leaves the line.
    void leave(std::string_view product, std::string_view subject);

    // Waiters per product with anyone waiting, by product.
    std::vector<std::pair<std::string, std::uint32_t>> lengths();

private:
    struct Entry {
        std::string subject;
        std::chrono::steady_clock::time_point expires;
    };
    using Line = std::deque<Entry>;

    std::chrono::steady_clock::time_point now() const;
    // Drops the entries of `line` whose time ran out; the line's order stays.
    void prune(Line& line, std::chrono::steady_clock::time_point now) const;
    // The caller's place in `line` (0-based), joined at the tail when new,
    // with its time renewed.
    std::size_t place(Line& line, std::string_view subject, std::chrono::steady_clock::time_point now) const;

    const std::chrono::seconds retry_after_;
    const Clock clock_;
    std::mutex mu_;
    std::map<std::string, Line, std::less<>> lines_;  // guarded by mu_; no empty line is kept
};

}  // namespace license_server::seat
