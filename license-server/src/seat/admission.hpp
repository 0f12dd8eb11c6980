// Who may hold the seat server's connection permits. The accept loop takes a
// permit for every connection it admits, without waiting; the connection holds
// it to its end. Connections that have not finished their TLS handshake (no
// verified certificate yet: anyone on the network may open them) hold at most
// a part of the permits, and when a newcomer finds no room, the oldest of them
// is closed to make it. So a crowd of idle unauthenticated peers can keep a
// real client out only for as long as its own handshake takes.
//
// Thread rules: Admission is shared by the accept loop and every connection
// (their permits come back on whatever thread the connection ends); its state
// sits behind one mutex held for a few list and map operations. A Ticket is
// used by its connection's coroutine, on that connection's strand, except that
// the Admission may evict it from any thread (through that strand).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace license_server::seat {

class Metrics;  // seat/metrics.hpp

// The address under which a peer's connections count against the per-peer
// share: an IPv4 address as it is (an IPv4-mapped IPv6 address as its IPv4
// address), any other IPv6 address by its /64 network, host bits zero, since
// a single host commonly holds a whole /64.
asio::ip::address share_key(const asio::ip::address& peer);

class Admission : public std::enable_shared_from_this<Admission> {
public:
    // One connection's permit, held from accept to the end of the connection
    // and returned when the ticket goes away. Until handshake_done() the
    // connection counts as before its handshake and may be evicted: it waits
    // for its first bytes and its handshake on deadline(), which an eviction
    // expires at once.
    class Ticket : public std::enable_shared_from_this<Ticket> {
    public:
        Ticket(std::shared_ptr<Admission> owner, asio::ip::tcp::endpoint peer, asio::ip::address key,
               const asio::any_io_executor& executor);
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

        // The connection's timer, set to expire `after` from now, or at once
        // when the connection has been evicted. Expired early by an eviction
        // while waited on.
        asio::steady_timer& deadline(std::chrono::milliseconds after);
        // Whether the connection was evicted (seen on its strand).
        [[nodiscard]] bool evicted() const { return evicted_; }
        // The handshake has completed: from now on the connection is never
        // evicted. False when it was evicted before that (its permit is gone
        // to another connection): close it.
        bool handshake_done();

    private:
        friend class Admission;

        std::shared_ptr<Admission> owner_;
        asio::ip::tcp::endpoint peer_;
        asio::ip::address key_;
        asio::steady_timer timer_;
        bool evicted_ = false;  // on the connection's strand
        // Guarded by the owner's mutex.
        bool pending_ = true;   // before the end of its handshake
        bool revoked_ = false;  // evicted: the permit went to another connection
        std::list<Ticket*>::iterator at_;  // in the owner's pending_ while pending_
    };

    enum class Refusal { Full, PeerShare };

    struct Admitted {
        std::shared_ptr<Ticket> ticket;
        // The connection evicted to make room for this one.
        std::optional<asio::ip::tcp::endpoint> evicted;
    };

    // `total` permits, at most `pre_handshake` of them (at least 1) held by
    // connections before the end of their handshake. Evictions and the count
    // of such connections go to `metrics` when there are metrics.
    Admission(std::size_t total, std::size_t pre_handshake, std::shared_ptr<Metrics> metrics);
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // A permit for a new connection from `peer`, whose coroutine runs on
    // `executor`; at most `per_peer` (0: any number) held under the peer's
    // share_key at once. A peer at its share is refused. When every permit is
    // taken, or the connections before their handshake hold their part, the
    // oldest of those is evicted to make room; with none to evict, Full.
    std::expected<Admitted, Refusal> try_admit(const asio::ip::tcp::endpoint& peer, std::size_t per_peer,
                                               const asio::any_io_executor& executor);

    // Grows with every permit taken or returned.
    [[nodiscard]] std::uint64_t activity() const { return activity_.load(std::memory_order_relaxed); }
    // Connections before the end of their handshake, now.
    [[nodiscard]] std::size_t pre_handshake() const;

private:
    void authenticated(Ticket& ticket, bool& still_admitted);
    void release(Ticket& ticket);
    void forget_locked(Ticket& ticket);  // its share and its place in pending_
    void report_locked();

    const std::size_t max_pending_;
    const std::shared_ptr<Metrics> metrics_;
    mutable std::mutex mu_;
    std::size_t available_;                                     // guarded by mu_
    std::unordered_map<asio::ip::address, std::size_t> held_;  // guarded by mu_; no zero entries
    std::list<Ticket*> pending_;                                // guarded by mu_; oldest first
    std::atomic<std::uint64_t> activity_{0};
};

}  // namespace license_server::seat
