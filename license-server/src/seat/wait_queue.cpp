/*
 * Keeps a line of subjects per product, each entry with a deadline that lapses unless the subject
 * asks again. A checkout starts with ask(); when its try finds no seat, wait() puts the caller in
 * line, and leave() takes it out once it is served or refused. No timer runs: expired entries go
 * only when a later ask() or wait() for that product, or lengths(), prunes them.
 */
#include "seat/wait_queue.hpp"

#include <algorithm>

namespace license_server::seat {

WaitQueue::WaitQueue(std::chrono::seconds retry_after, Clock clock)
    : retry_after_(std::max(retry_after, std::chrono::seconds(1))), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point WaitQueue::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void WaitQueue::prune(Line& line, std::chrono::steady_clock::time_point now) const {
    // An entry is gone at its deadline, not after it: with a retry of 3 s, one renewed at 0 s is
    // dropped by a call at 6 s.
    std::erase_if(line, [now](const Entry& e) { return e.expires <= now; });
}

std::size_t WaitQueue::place(Line& line, std::string_view subject, std::chrono::steady_clock::time_point now) const {
    const auto expires = now + 2 * retry_after_;
    const auto it = std::find_if(line.begin(), line.end(), [&](const Entry& e) { return e.subject == subject; });
    if (it != line.end()) {
        it->expires = expires;
        return static_cast<std::size_t>(it - line.begin());
    }
    line.push_back({std::string(subject), expires});
    return line.size() - 1;
}

WaitQueue::Turn WaitQueue::ask(std::string_view product, std::string_view subject, bool queue) {
    // The clock is read before the lock is taken, so a supplied clock never runs under mu_.
    const auto t = now();
    std::lock_guard lock(mu_);
    const auto found = lines_.find(product);
    if (found == lines_.end()) return {};
    auto& line = found->second;
    prune(line, t);
    // The caller is not entered here even with `queue` set; only wait() starts a line.
    if (line.empty()) {
        lines_.erase(found);
        return {};
    }
    // The head's claim is its own, also when it asks without waiting (a
    // caller that gave up waiting and tries once more).
    if (!queue) return line.front().subject == subject ? Turn{} : Turn{Turn::Kind::Held, 0, 0};
    const auto at = place(line, subject, t);
    // With A and B in line, B gets index 1 and is told position 2 of 2.
    if (at == 0) return {};
    return {Turn::Kind::Wait, static_cast<std::uint32_t>(at + 1), static_cast<std::uint32_t>(line.size())};
}

WaitQueue::Turn WaitQueue::wait(std::string_view product, std::string_view subject) {
    const auto t = now();
    std::lock_guard lock(mu_);
    auto found = lines_.find(product);
    if (found == lines_.end()) found = lines_.emplace(std::string(product), Line{}).first;
    auto& line = found->second;
    prune(line, t);
    const auto at = place(line, subject, t);
    // Even index 0 yields a Wait here, as position 1.
    return {Turn::Kind::Wait, static_cast<std::uint32_t>(at + 1), static_cast<std::uint32_t>(line.size())};
}

void WaitQueue::leave(std::string_view product, std::string_view subject) {
    std::lock_guard lock(mu_);
    const auto found = lines_.find(product);
    if (found == lines_.end()) return;
    std::erase_if(found->second, [&](const Entry& e) { return e.subject == subject; });
    if (found->second.empty()) lines_.erase(found);
}

std::vector<std::pair<std::string, std::uint32_t>> WaitQueue::lengths() {
    const auto t = now();
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (auto it = lines_.begin(); it != lines_.end();) {
        // This also clears out products that nobody asks about any more.
        prune(it->second, t);
        if (it->second.empty()) {
            it = lines_.erase(it);
            continue;
        }
        out.emplace_back(it->first, static_cast<std::uint32_t>(it->second.size()));
        ++it;
    }
    return out;
}

}  // namespace license_server::seat
