// The seat server's session ticket keys. A ticket is the server's own
// encrypted record of a finished handshake (keys, client certificate), handed
// to the client so that its next connection can resume without a full
// handshake and without the server keeping any state per client.
//
// Keys are random, made when the server starts and replaced every
// TICKET_KEY_PERIOD; a replaced key still opens tickets for one more period
// (such tickets are renewed under the current key), older keys are gone.
// Rotation happens lazily, on the first use after it is due. Thread-safe: the
// TLS library calls in from every I/O thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace license_core::tls {

// How long one key makes new tickets; it opens them for twice as long.
inline constexpr std::int64_t TICKET_KEY_PERIOD_SECS = 12 * 60 * 60;
// How long a session may be resumed after its full handshake, the one that
// verified the client certificate. It bounds the whole chain of tickets a
// client collects by resuming, not just one ticket: TLS 1.3 hands out a fresh
// ticket on every resumed connection.
inline constexpr std::int64_t TICKET_LIFETIME_SECS = 2 * 60 * 60;

struct TicketKey {
    std::array<unsigned char, 16> name{};      // sent in the clear with the ticket, to find the key again
    std::array<unsigned char, 32> aes_key{};   // AES-256-CBC
    std::array<unsigned char, 32> hmac_key{};  // HMAC-SHA256 over the encrypted ticket
};

class TicketKeys {
public:
    // Monotonic seconds; called with the lock held, must not block.
    using Clock = std::function<std::int64_t()>;

    // The first key is made at once; fails only when the random generator does.
    static std::expected<std::unique_ptr<TicketKeys>, std::string> create(Clock clock = {},
                                                                          std::int64_t period_secs = TICKET_KEY_PERIOD_SECS);

    // The key for a new ticket, after rotating if due. Empty when a due key
    // could not be made (no ticket is issued then; the next call tries again).
    std::optional<TicketKey> current();

    struct Found {
        TicketKey key;
        bool renew = false;  // made with the previous key: issue a fresh ticket
    };
    // The key a ticket names: the current key, or the previous one within a
    // period of its retirement. Empty for any other name (a full handshake
    // follows).
    std::optional<Found> find(std::span<const unsigned char> name);

    // The clock's time, for stamping and judging sessions on the same timeline.
    std::int64_t now() const { return clock_(); }

private:
    TicketKeys(Clock clock, std::int64_t period_secs) : clock_(std::move(clock)), period_(period_secs) {}
    void rotate_if_due(std::int64_t now);  // mu_ held

    std::mutex mu_;
    Clock clock_;
    std::int64_t period_;
    std::optional<TicketKey> current_;   // guarded by mu_
    std::int64_t current_since_ = 0;     // guarded by mu_
    std::optional<TicketKey> previous_;  // guarded by mu_
    std::int64_t previous_until_ = 0;    // guarded by mu_; previous_ opens tickets before this time
};

}  // namespace license_core::tls
