// Seats in use per licence document, as a local seat server reports them: a
// background thread asks the server for its status every few seconds with
// the administrator's pair of the TLS identity directory (the same data
// directory as the GUI's), so the GUI thread never waits for the network.
// When no server answers (none running, no admin pair, another CA) there is
// no report, and the GUI shows what it shows without one.
//
// Thread rules: the worker thread owns its I/O context and the connection,
// and reads the TLS identity directory from the environment for each request
// (so the process must not change its environment while one runs);
// the latest report is handed over under a mutex. Construction, latest() and
// destruction belong to one thread (the GUI's). Destruction stops the worker
// at once, also in the middle of a request.
#pragma once

#include "client.hpp"
#include "license_core/protocol.hpp"

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace license_server::gui {

// Seats in use by licence id.
using SeatsInUse = std::map<std::string, std::uint32_t>;

// How often a local server is asked, and how long one request may take.
inline constexpr std::chrono::milliseconds LIVE_SEATS_INTERVAL = std::chrono::seconds(3);
inline constexpr client::Limits LIVE_SEATS_LIMITS{std::chrono::seconds(2), std::chrono::seconds(3),
                                                  std::chrono::seconds(3)};

class LiveSeats {
public:
    // Starts asking `addr` at once, then every `interval`.
    explicit LiveSeats(std::string addr, std::chrono::milliseconds interval = LIVE_SEATS_INTERVAL,
                       client::Limits limits = LIVE_SEATS_LIMITS);
    ~LiveSeats();
    LiveSeats(const LiveSeats&) = delete;
    LiveSeats& operator=(const LiveSeats&) = delete;

    // The latest report, or nothing while the last request failed (or none
    // has ended yet).
    [[nodiscard]] std::optional<SeatsInUse> latest() const;
    // Reports received so far (tests wait on it).
    [[nodiscard]] std::uint64_t rounds() const;

private:
    void publish(std::optional<SeatsInUse> seats);

    mutable std::mutex mu_;
    std::optional<SeatsInUse> latest_;  // guarded by mu_
    std::uint64_t rounds_ = 0;          // guarded by mu_
    asio::io_context io_;
    std::thread worker_;
};

// The seats in use per licence id of a status reply (a document listed
// twice, under two products, adds up).
SeatsInUse seats_in_use(const license_core::protocol::StatusResponse& status);

}  // namespace license_server::gui
