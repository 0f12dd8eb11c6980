// Session store operation sequences under fuzzed clocks.
//
// The input picks a few documents with small seat limits, the starting values
// of both clocks and how far the monotonic clock moves on each read, then a
// sequence of checkout / checkout_best / heartbeat / checkin / active_count /
// evict_stale / snapshot / release_license / release_all calls mixed with steps of the clocks: the monotonic clock only
// ever moves forward, the wall clock jumps either way.
//
// Every result is compared with a model written here from the documented
// rules (stale after 90 s without a heartbeat, active until 120 s after it,
// counted per licence id and product id), fed with the clock values the store
// actually read. Properties: the active sessions of a document never exceed
// its max_seats, every count and time agrees with the model, every token is
// new, and an operation reads each clock at most once per hold of the lock.
#include "license_core/log.hpp"
#include "seat/session.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace session = license_server::seat::session;
using session::SESSION_STALE_SECS;
using session::SESSION_TTL_SECS;

// Runs one sequence of operations against the real session store and a small model, and aborts on
// the first difference. The store goes first in each step, because the model needs the clock
// values the store read and the tokens it made. Those values are recorded in Clocks, which the
// store's two clock callbacks share with the test loop. Seat decisions in the model use the
// monotonic clock alone; the wall clock is only compared with the times the store reports. g_input
// holds the current input so that a failure can print it, and is set before the first check.
std::span<const std::uint8_t> g_input;

// Prints the whole input as hex bytes, so that a failing case can be rebuilt from the log, then
// aborts, which the fuzzer records as a crash. Callers rely on it not returning: they dereference
// results right after a check.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "property failed: %s\ninput:", what.c_str());
    for (const auto b : g_input) std::fprintf(stderr, " %02x", b);
    std::fprintf(stderr, "\n");
    std::abort();
}

// The message is an ordinary argument, so it is built even when the check passes. A message that
// dereferences a result must therefore come after the check that the result has a value.
void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// Reads input bytes; zeros once it runs out.
class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
    [[nodiscard]] bool empty() const { return at_ >= data_.size(); }
    // Running out is not an error: an operation cut off by the end of the input still runs, with
    // zeros as its remaining arguments.
    std::uint8_t u8() { return at_ < data_.size() ? data_[at_++] : 0; }
    // Returns 32 bits rather than 16, so that u32() can shift the value left by 16 in unsigned
    // arithmetic without losing bits.
    std::uint32_t u16() { return std::uint32_t{u8()} | (std::uint32_t{u8()} << 8); }
    std::uint32_t u32() { return u16() | (u16() << 16); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// The pair of ids names a seat pool. max_seats may be 0, and then each checkout of the document
// must be refused.
struct Document {
    std::string license_id;
    std::string product_id;
    std::uint32_t max_seats = 0;
};

// doc is an index into the model's document list. Both times are monotonic clock values, so jumps
// of the wall clock do not touch them.
struct ModelSession {
    std::size_t doc = 0;
    std::int64_t last_heartbeat = 0;
    std::int64_t expires_at = 0;
};

// Does nothing about time by itself: a stale session stays in the map, and contains() and size()
// still see it, until evict() is called. The caller must therefore evict exactly where the store
// is expected to, with the same clock value.
class Model {
public:
    explicit Model(std::vector<Document> docs) : docs_(std::move(docs)) {}

    [[nodiscard]] const std::vector<Document>& docs() const { return docs_; }
    [[nodiscard]] std::size_t size() const { return sessions_.size(); }
    [[nodiscard]] bool contains(const std::string& token) const { return sessions_.contains(token); }
    [[nodiscard]] const ModelSession& at(const std::string& token) const { return sessions_.at(token); }

    std::uint32_t evict(std::int64_t now) {
        std::uint32_t removed = 0;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            // The comparison is strict. With the documented 90 s, a session last renewed at 100 is
            // kept at 190 (100 < 100 is false) and removed at 191. erase() returns the next
            // iterator, so the loop advances only in the other branch.
            if (it->second.last_heartbeat < now - SESSION_STALE_SECS) {
                it = sessions_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed;
    }

    // Active sessions of the document's (license_id, product_id) pair.
    [[nodiscard]] std::uint32_t count(std::size_t doc, std::int64_t now) const {
        std::uint32_t n = 0;
        for (const auto& [token, s] : sessions_) {
            const auto& d = docs_[s.doc];
            // Expiry is exclusive: with a lifetime of 120 s, a session renewed at 100 expires at
            // 220 and no longer counts at 220. Expired sessions are skipped here but not removed.
            if (s.expires_at > now && d.license_id == docs_[doc].license_id && d.product_id == docs_[doc].product_id) {
                ++n;
            }
        }
        return n;
    }

    // Would overwrite an existing entry, so callers first check that the token is new.
    void insert(const std::string& token, std::size_t doc, std::int64_t now) {
        sessions_[token] = ModelSession{doc, now, now + SESSION_TTL_SECS};
    }
    // The token must be present, since at() throws otherwise; callers test contains() first.
    void renew(const std::string& token, std::int64_t now) {
        auto& s = sessions_.at(token);
        s.last_heartbeat = now;
        s.expires_at = now + SESSION_TTL_SECS;
    }
    void erase(const std::string& token) { sessions_.erase(token); }
    // Compares the licence id only, so it removes the sessions of both products of that licence
    // and returns how many there were.
    std::size_t erase_license(const std::string& license_id) {
        return std::erase_if(sessions_, [&](const auto& entry) { return docs_[entry.second.doc].license_id == license_id; });
    }
    void clear() { sessions_.clear(); }

private:
    std::vector<Document> docs_;
    std::map<std::string, ModelSession> sessions_;
};

// Both clocks; every read is recorded so the model can use what the store saw.
struct Clocks {
    std::int64_t wall = 0;
    std::int64_t monotonic = 0;
    std::int64_t tick = 0;  // added to the monotonic clock after each read
    std::vector<std::int64_t> wall_reads;
    std::vector<std::int64_t> monotonic_reads;

    // Forgets the recorded reads but leaves the clocks where they are. It has to run before each
    // operation, because the checks take index 0 and 1 as the first and second read of that
    // operation.
    void start_operation() {
        wall_reads.clear();
        monotonic_reads.clear();
    }
};

// Unwraps a store result and treats any store error as a failed property. A refused checkout or an
// unknown token is not an error here: it arrives as an empty value inside the result, which the
// caller checks against the model.
template <typename T>
T value_of(session::SessionStore::Result<T> r, std::string_view op) {
    if (!r) fail(fmt::format("{} failed: {}", op, r.error().message));
    return std::move(*r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Eviction logs an event; nothing needs to reach standard output.
    license_core::log::install_subscriber(*license_core::log::Filter::parse("off"), false);
    return 0;
}

// Each input gets a new store, model and pair of clocks, so no session carries over between
// inputs. The leading bytes set up the documents and clocks, and the rest are operations.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    g_input = std::span(data, size);
    Bytes in(g_input);

    // Up to four documents; documents 0 and 1 (and 2 and 3) share a licence id
    // with different products, so they are separate seat pools.
    const std::size_t doc_count = 1 + in.u8() % 4;
    std::vector<Document> docs;
    for (std::size_t i = 0; i < doc_count; ++i) {
        // Indexes 0 to 3 become L0/P0, L0/P1, L1/P0 and L1/P1. The pairs are distinct, so each
        // document is a pool of its own, with a limit of 0 to 3 seats.
        docs.push_back(Document{fmt::format("L{}", i / 2), fmt::format("P{}", i % 2), in.u8() % 4u});
    }
    Model model(docs);

    // Shared because the store's callbacks keep their own references while the loop below moves
    // the clocks and examines the reads.
    auto clocks = std::make_shared<Clocks>();
    clocks->monotonic = in.u32();
    // Widened to 64 bits before subtracting, so the result may be negative: the start lies between
    // -347483648 (input 0) and 3947483647.
    clocks->wall = static_cast<std::int64_t>(in.u32()) - (std::int64_t{1} << 31) + 1'800'000'000;
    // One byte value in four turns the tick on, giving 1 to 40 s per read; otherwise time stands
    // still within an operation. A tick makes the two reads of heartbeat and active_count differ,
    // which shows which read the store used for which step.
    clocks->tick = in.u8() % 4 == 3 ? 1 + in.u8() % 40 : 0;
    session::SessionStore store(
        [clocks] {
            clocks->wall_reads.push_back(clocks->wall);
            return clocks->wall;
        },
        [clocks] {
            // Returns and records the value from before the tick, so the model sees exactly what
            // the store was given.
            const auto now = clocks->monotonic;
            clocks->monotonic_reads.push_back(now);
            clocks->monotonic += clocks->tick;
            return now;
        });

    std::vector<std::string> tokens;  // every token handed out, in order
    std::set<std::string> seen;
    // Tokens of sessions that have ended stay eligible, so dead tokens are tried too. With three
    // tokens, 0 to 2 pick one by position, 3 picks the newest, and 4 to 255 give the fixed token.
    // The model decides whether the chosen token should be known.
    const auto pick_token = [&]() -> std::string {
        const std::size_t i = in.u8();
        if (tokens.empty() || i >= tokens.size() + 1) return "00000000-0000-4000-8000-000000000000";
        return i < tokens.size() ? tokens[i] : tokens.back();
    };
    // Reads of one operation: at most `holds` of each clock, one per hold of the lock.
    const auto reads = [&](std::size_t holds, std::string_view op) {
        // `holds` bounds the monotonic clock only; the wall clock may be read once at most in any
        // operation checked here.
        check(clocks->monotonic_reads.size() <= holds && clocks->wall_reads.size() <= 1,
              fmt::format("{} read a clock more than once per hold of the lock", op));
    };

    // Each step consumes at least its operation byte, so the loop ends with the input or after
    // 4096 steps.
    for (int steps = 0; steps < 4096 && !in.empty(); ++steps) {
        const std::uint8_t op = in.u8() % 9;
        clocks->start_operation();
        switch (op) {
            case 1: {  // checkout_best over the documents of one product, in listing order
                const std::string product = fmt::format("P{}", in.u8() % 2);
                std::vector<std::size_t> listed;
                std::vector<session::Candidate> candidates;
                for (std::size_t d = 0; d < docs.size(); ++d) {
                    if (docs[d].product_id != product) continue;
                    // The store answers with an index into candidates; listed maps that index back
                    // to a document. With a single document, product P1 gives an empty list, and
                    // the store must then grant nothing.
                    listed.push_back(d);
                    candidates.push_back({docs[d].license_id, docs[d].max_seats});
                }
                const auto result = value_of(store.checkout_best(product, candidates), "checkout_best");
                reads(1, "checkout_best");
                // Required even when no seat is granted, because the store evicts before it
                // decides and the model repeats that eviction at the same time.
                check(clocks->monotonic_reads.size() == 1, "checkout_best did not read the monotonic clock");
                const auto now = clocks->monotonic_reads[0];
                model.evict(now);
                std::optional<std::size_t> best;
                std::uint32_t best_free = 0;
                std::uint32_t best_in_use = 0;
                for (std::size_t k = 0; k < listed.size(); ++k) {
                    const auto in_use = model.count(listed[k], now);
                    const auto max = docs[listed[k]].max_seats;
                    // The first test keeps the unsigned subtraction from wrapping. The strict
                    // comparison lets the earlier candidate win a tie: 1 of 3 seats used and 0 of
                    // 2 used both leave 2 free, so the first listed is expected.
                    if (max > in_use && max - in_use > best_free) {
                        best = k;
                        best_free = max - in_use;
                        best_in_use = in_use;
                    }
                }
                if (!best) {
                    check(!result, "checkout_best granted a seat although every candidate is full");
                    break;
                }
                check(result.has_value(), "checkout_best refused although a candidate has a free seat");
                check(result->candidate == *best,
                      fmt::format("checkout_best chose candidate {}, the model {}", result->candidate, *best));
                const auto d = listed[*best];
                check(result->result.seats_in_use == best_in_use + 1 && result->result.max_seats == docs[d].max_seats,
                      fmt::format("checkout_best reports {} seats in use, the model {}", result->result.seats_in_use,
                                  best_in_use + 1));
                check(clocks->wall_reads.size() == 1 && result->result.server_time == clocks->wall_reads[0] &&
                          result->result.session_expires_at == result->result.server_time + SESSION_TTL_SECS,
                      "checkout_best times are not the wall clock's");
                // seen never shrinks, so a token that comes back after its session has ended is
                // caught as well.
                check(seen.insert(result->result.session_token).second, "token handed out twice");
                tokens.push_back(result->result.session_token);
                model.insert(result->result.session_token, d, now);
                break;
            }
            case 0: {  // checkout
                const std::size_t d = in.u8() % docs.size();
                const auto& doc = docs[d];
                const auto result = value_of(store.checkout(doc.license_id, doc.product_id, doc.max_seats), "checkout");
                reads(1, "checkout");
                check(clocks->monotonic_reads.size() == 1, "checkout did not read the monotonic clock");
                const auto now = clocks->monotonic_reads[0];
                model.evict(now);
                // Eviction and count use the same time. A session that survives eviction is at
                // most 90 s old and so has at least 30 s left, which means that the model's
                // sessions of this pool all count here.
                const auto in_use = model.count(d, now);
                if (!result) {
                    // Together with the check after this block it pins the decision exactly: a
                    // refusal needs a full pool, and a grant needs a free seat.
                    check(in_use >= doc.max_seats, fmt::format("checkout refused with {} of {} seats in use", in_use,
                                                               doc.max_seats));
                    break;
                }
                check(in_use < doc.max_seats, fmt::format("checkout granted with {} of {} seats already in use",
                                                          in_use, doc.max_seats));
                check(result->seats_in_use == in_use + 1 && result->seats_in_use <= doc.max_seats,
                      fmt::format("checkout reports {} seats in use, the model {}", result->seats_in_use, in_use + 1));
                check(result->max_seats == doc.max_seats, "checkout reports another max_seats");
                check(clocks->wall_reads.size() == 1 && result->server_time == clocks->wall_reads[0] &&
                          result->session_expires_at == result->server_time + SESSION_TTL_SECS,
                      "checkout times are not the wall clock's");
                check(result->session_token.size() == 36, "token is not a UUID");
                check(seen.insert(result->session_token).second, "token handed out twice");
                tokens.push_back(result->session_token);
                model.insert(result->session_token, d, now);
                break;
            }
            case 2: {  // heartbeat
                const auto token = pick_token();
                const auto result = value_of(store.heartbeat(token), "heartbeat");
                reads(2, "heartbeat");
                // Both reads are expected even for an unknown token. The first dates the eviction,
                // the second the renewal and the count.
                check(clocks->monotonic_reads.size() == 2, "heartbeat did not evict and then renew");
                model.evict(clocks->monotonic_reads[0]);
                const auto now = clocks->monotonic_reads[1];
                if (!model.contains(token)) {
                    check(!result, "heartbeat renewed a session that is gone");
                    break;
                }
                // Only the eviction decides whether the session is gone. With a tick of 40, a
                // session aged 90 s at the first read is 130 s old at the second, past its expiry,
                // and must still be renewed.
                check(result.has_value(), "heartbeat lost a live session");
                const std::size_t d = model.at(token).doc;
                model.renew(token, now);
                const auto in_use = model.count(d, now);
                check(result->license_id == docs[d].license_id && result->product_id == docs[d].product_id,
                      "heartbeat names another document");
                check(result->seats_in_use == in_use && in_use <= docs[d].max_seats,
                      fmt::format("heartbeat reports {} seats in use, the model {} (max {})", result->seats_in_use,
                                  in_use, docs[d].max_seats));
                check(clocks->wall_reads.size() == 1 && result->server_time == clocks->wall_reads[0] &&
                          result->session_expires_at == result->server_time + SESSION_TTL_SECS,
                      "heartbeat times are not the wall clock's");
                break;
            }
            case 3: {  // checkin
                const auto token = pick_token();
                const auto result = value_of(store.checkin(token), "checkin");
                reads(1, "checkin");
                // The model does not evict here, so a stale session that no operation has removed
                // yet must still be returned by checkin.
                if (!model.contains(token)) {
                    check(!result, "checkin returned a session that is gone");
                    break;
                }
                check(result.has_value(), "checkin lost a session");
                check(clocks->monotonic_reads.size() == 1, "checkin did not read the monotonic clock");
                const std::size_t d = model.at(token).doc;
                model.erase(token);
                // Counted after the erase, so the returned seat is already free; other sessions
                // that have expired but are still held are left out.
                const auto in_use = model.count(d, clocks->monotonic_reads[0]);
                check(result->license_id == docs[d].license_id && result->product_id == docs[d].product_id &&
                          result->max_seats == docs[d].max_seats,
                      "checkin names another document");
                check(result->seats_in_use == in_use, fmt::format("checkin reports {} seats in use, the model {}",
                                                                  result->seats_in_use, in_use));
                break;
            }
            case 4: {  // active_count
                const std::size_t d = in.u8() % docs.size();
                const auto n = value_of(store.active_count(docs[d].license_id, docs[d].product_id), "active_count");
                reads(2, "active_count");
                check(clocks->monotonic_reads.size() == 2, "active_count did not evict and then count");
                model.evict(clocks->monotonic_reads[0]);
                // The count uses the second read. With a tick of 40, a session that survives
                // eviction at 90 s is 130 s old here and is not counted.
                const auto in_use = model.count(d, clocks->monotonic_reads[1]);
                check(n == in_use && n <= docs[d].max_seats,
                      fmt::format("active_count {}, the model {} (max {})", n, in_use, docs[d].max_seats));
                break;
            }
            case 5: {  // evict_stale, or now and then release_all, release_license or snapshot
                // 0 is release_all, 1 release_license, 2 snapshot, and 3 to 7 evict_stale, so the
                // sessions are seldom wiped out at once.
                const std::uint8_t which = in.u8() % 8;
                if (which == 1) {
                    const auto& license_id = docs[in.u8() % docs.size()].license_id;
                    const auto released = value_of(store.release_license(license_id), "release_license");
                    reads(1, "release_license");
                    check(clocks->monotonic_reads.size() == 1, "release_license did not read the monotonic clock");
                    // Stale sessions go first, so they must not appear among the released ones.
                    model.evict(clocks->monotonic_reads[0]);
                    const auto expected = model.erase_license(license_id);
                    check(released.size() == expected,
                          fmt::format("release_license released {}, the model {}", released.size(), expected));
                    for (const auto& r : released) check(r.license_id == license_id, "release_license released another");
                    break;
                }
                if (which == 2) {
                    const auto snap = value_of(store.snapshot(), "snapshot");
                    reads(1, "snapshot");
                    check(clocks->monotonic_reads.size() == 1, "snapshot did not read the monotonic clock");
                    const auto now = clocks->monotonic_reads[0];
                    model.evict(now);
                    std::size_t listed = 0;
                    for (const auto& pool : snap.pools) {
                        // Stays 0 for a pool that matches no document, so such a pool must be
                        // empty.
                        std::uint32_t in_use = 0;
                        for (std::size_t d = 0; d < docs.size(); ++d) {
                            if (docs[d].license_id == pool.license_id && docs[d].product_id == pool.product_id) {
                                in_use = model.count(d, now);
                            }
                        }
                        check(pool.seats_in_use == in_use && pool.sessions.size() == in_use,
                              fmt::format("snapshot shows {} seats in use, the model {}", pool.seats_in_use, in_use));
                        listed += pool.sessions.size();
                    }
                    // The loop above cannot notice a pool that is missing from the snapshot; the
                    // total can. After the eviction each held session is still active, so size()
                    // is the right number.
                    check(listed == model.size(), fmt::format("snapshot lists {}, the model holds {}", listed, model.size()));
                    break;
                }
                if (which == 0) {
                    const auto n = value_of(store.release_all(), "release_all");
                    // No eviction comes before this, so stale sessions that are still held count
                    // as released.
                    check(n == model.size(), fmt::format("release_all released {}, the model holds {}", n, model.size()));
                    model.clear();
                } else {
                    const auto n = value_of(store.evict_stale(), "evict_stale");
                    reads(1, "evict_stale");
                    check(clocks->monotonic_reads.size() == 1, "evict_stale did not read the monotonic clock");
                    const auto expected = model.evict(clocks->monotonic_reads[0]);
                    check(n == expected, fmt::format("evict_stale removed {}, the model {}", n, expected));
                }
                break;
            }
            case 6:
            case 7: {  // the monotonic clock moves forward, by seconds or by minutes
                const std::uint8_t b = in.u8();
                // The top bit selects minutes: 0x5b adds 91 s, just past the 90 s limit, and 0x82
                // adds 2 minutes. The step is never negative, at most 7620 s.
                clocks->monotonic += (b & 0x80) ? std::int64_t{b & 0x7f} * 60 : b;
                break;
            }
            case 8: {  // the wall clock jumps, either way
                // The 16 bits are read as signed, which gives both directions: 0xffff is -1 and
                // moves the clock back 37 s. One jump goes at most 1212416 s back or 1212379 s
                // forward.
                clocks->wall += static_cast<std::int64_t>(static_cast<std::int16_t>(in.u16())) * 37;
                break;
            }
        }
    }
    return 0;
}
