/*
 * Counts connection permits in total and by peer, and keeps the connections still before their
 * handshake in a list ordered by age. try_admit takes a permit, evicting the head of that list if
 * need be; the ticket's destructor gives it back through release(). An eviction has two halves:
 * the accounting and revoked_ change at once under the mutex, while evicted_ and the timer change
 * later on the connection's own strand.
 */
#include "seat/admission.hpp"

#include "seat/metrics.hpp"

#include <asio/post.hpp>

#include <algorithm>

namespace license_server::seat {

asio::ip::address share_key(const asio::ip::address& peer) {
    if (peer.is_v4()) return peer;
    const auto v6 = peer.to_v6();
    // A client then shares one count whether it appears as plain IPv4 or in mapped form.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

Admission::Ticket::Ticket(std::shared_ptr<Admission> owner, asio::ip::tcp::endpoint peer, asio::ip::address key,
                          const asio::any_io_executor& executor)
    : owner_(std::move(owner)), peer_(std::move(peer)), key_(std::move(key)), timer_(executor) {}

Admission::Ticket::~Ticket() { owner_->release(*this); }

asio::steady_timer& Admission::Ticket::deadline(std::chrono::milliseconds after) {
    if (evicted_) {
        // Covers an eviction that ran while nothing waited on the timer: the next wait ends at
        // once.
        timer_.expires_at(asio::steady_timer::time_point::min());
    } else {
        timer_.expires_after(after);
    }
    return timer_;
}

bool Admission::Ticket::handshake_done() {
    bool admitted = true;
    // revoked_ is read under the mutex, so an eviction counts even if its posted handler has not
    // run yet.
    owner_->authenticated(*this, admitted);
    return admitted && !evicted_;
}

Admission::Admission(std::size_t total, std::size_t pre_handshake, std::shared_ptr<Metrics> metrics)
    : max_pending_(std::max<std::size_t>(1, pre_handshake)), metrics_(std::move(metrics)), available_(total) {}

std::expected<Admission::Admitted, Admission::Refusal> Admission::try_admit(const asio::ip::tcp::endpoint& peer,
                                                                           std::size_t per_peer,
                                                                           const asio::any_io_executor& executor) {
    auto key = share_key(peer.address());
    // Let go after the lock: it may be the last reference to the evicted
    // ticket, whose end takes the lock.
    std::shared_ptr<Ticket> victim_alive;
    std::lock_guard lock(mu_);
    // Only connections before their handshake can make room.
    if (available_ == 0 && pending_.empty()) return std::unexpected(Refusal::Full);
    // A peer at its share evicts nobody, not even one of its own.
    if (const auto it = held_.find(key); per_peer != 0 && it != held_.end() && it->second >= per_peer) {
        return std::unexpected(Refusal::PeerShare);
    }
    Admitted out;
    if (available_ == 0 || pending_.size() >= max_pending_) {
        // The list is not empty here: max_pending_ is at least 1, and the first check dealt with
        // no permits and nobody pending. The raw pointer is valid because a ticket's destructor
        // must take this mutex to leave the list.
        Ticket& victim = *pending_.front();
        forget_locked(victim);
        victim.revoked_ = true;
        // Paired with the decrement below. With 1 permit free and the pending part full, the count
        // goes 1, 2, 1.
        ++available_;
        out.evicted = victim.peer_;
        // A ticket whose connection is ending cannot be locked any more;
        // its permit is handed on all the same.
        victim_alive = victim.weak_from_this().lock();
        if (victim_alive) {
            // evicted_ and the timer belong to the connection's strand, so they are changed there.
            // Setting the expiry cancels a wait in progress, and the captured pointer keeps the
            // ticket alive until then.
            asio::post(victim_alive->timer_.get_executor(), [alive = victim_alive] {
                alive->evicted_ = true;
                alive->timer_.expires_at(asio::steady_timer::time_point::min());
            });
        }
        if (metrics_) metrics_->connection_evicted();
    }
    out.ticket = std::make_shared<Ticket>(shared_from_this(), peer, key, executor);
    --available_;
    ++held_[key];
    out.ticket->at_ = pending_.insert(pending_.end(), out.ticket.get());
    activity_.fetch_add(1, std::memory_order_relaxed);
    report_locked();
    return out;
}

std::size_t Admission::pre_handshake() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

void Admission::authenticated(Ticket& ticket, bool& still_admitted) {
    std::lock_guard lock(mu_);
    still_admitted = !ticket.revoked_;
    // Already false for an evicted ticket, whose list position is no longer valid and must not be
    // erased again.
    if (!ticket.pending_) return;
    ticket.pending_ = false;
    pending_.erase(ticket.at_);
    report_locked();
}

void Admission::release(Ticket& ticket) {
    activity_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    if (ticket.revoked_) return;  // accounted for when it was evicted
    forget_locked(ticket);
    ++available_;
    report_locked();
}

void Admission::forget_locked(Ticket& ticket) {
    // Erasing at zero keeps the map from growing with every address ever seen.
    if (auto it = held_.find(ticket.key_); it != held_.end() && --it->second == 0) held_.erase(it);
    if (ticket.pending_) {
        pending_.erase(ticket.at_);
        ticket.pending_ = false;
    }
}

void Admission::report_locked() {
    if (metrics_) metrics_->set_pre_handshake(pending_.size());
}

}  // namespace license_server::seat
