#include "seat/redis/link.hpp"

#include "license_core/log.hpp"
#include "seat/session_backend.hpp"
#include "seat/task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

namespace license_server::seat::session {

namespace {

namespace log = license_core::log;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using log::field;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

constexpr std::string_view TARGET = "license_server::seat::session";

// A step of connecting: success, or why it failed.
using Step = std::expected<void, std::string>;

constexpr auto FIRST_BACKOFF = std::chrono::milliseconds(100);
constexpr auto MAX_BACKOFF = std::chrono::seconds(5);
// Through sentinels a new primary is usually ready within seconds of a
// failover: the retries stay close together.
constexpr auto MAX_SENTINEL_BACKOFF = std::chrono::seconds(1);
// Between attempts to subscribe to another sentinel after one failed.
constexpr auto SENTINEL_RETRY = std::chrono::milliseconds(500);
// Undos waiting to be sent are kept up to this many; the oldest go first.
constexpr std::size_t MAX_UNDOS = 10000;
// A script given a deadline refuses to run this much before the caller stops
// waiting (at most a tenth of the wait), so that the reply of a script that
// ran reaches a caller still waiting.
constexpr auto DEADLINE_MARGIN = std::chrono::milliseconds(100);
// How often a store that answered with an error is probed with a write.
constexpr auto REFUSAL_PROBE_INTERVAL = std::chrono::seconds(1);

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Reply copy_reply(const redisReply* r) {
    Reply out;
    switch (r->type) {
        case REDIS_REPLY_INTEGER:
            out.kind = Reply::Kind::Integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            out.kind = Reply::Kind::String;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ERROR:
            out.kind = Reply::Kind::Error;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ARRAY:
            out.kind = Reply::Kind::Array;
            out.elements.reserve(r->elements);
            for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(copy_reply(r->element[i]));
            break;
        default:
            break;
    }
    return out;
}

std::string format_command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    char* raw = nullptr;
    const int n = redisFormatCommandArgv(&raw, static_cast<int>(argv.size()), argv.data(), lens.data());
    if (n < 0 || !raw) throw std::bad_alloc();
    std::string out(raw, static_cast<std::size_t>(n));
    redisFreeCommand(raw);
    return out;
}

StoreError unavailable() { return StoreError::unavailable(); }

// One operation on its way: the caller waits on `done`. A WAIT sent after a
// batch of writes is one too, with no caller: it holds the writes it confirms.
struct Pending {
    enum class Kind { Script, Wait };
    enum Fate : int { Waiting, Abandoned, Answered };

    Kind kind = Kind::Script;
    Script script = Script::Checkout;
    std::vector<std::string> args;  // after the script: pinned time, prefix, the script's own
    bool retried = false;           // sent once more as EVAL after NOSCRIPT
    bool confirm = false;           // a write whose reply waits for its replicas' confirmation
    std::optional<Undo> undo;       // what takes the write back when it is not confirmed
    std::optional<Reply> held;      // connection thread: a confirmed write's reply until its WAIT's
    std::vector<std::shared_ptr<Pending>> covers;  // Wait: the writes it confirms
    std::chrono::steady_clock::time_point sent;
    // Whether the caller still waits, for writes that must not take effect
    // unseen: whoever changes it from Waiting first decides.
    std::atomic<int> fate{Waiting};
    std::promise<std::expected<Reply, StoreError>> done;

    void finish(std::expected<Reply, StoreError> outcome) {
        try {
            done.set_value(std::move(outcome));
        } catch (const std::future_error&) {
            // Finished already.
        }
    }

    // Answers a caller that still waits; false when it has stopped waiting.
    bool deliver(std::expected<Reply, StoreError> outcome) {
        int expected = Waiting;
        if (!fate.compare_exchange_strong(expected, Answered)) return false;
        finish(std::move(outcome));
        return true;
    }
};

std::string command_for(const Pending& p, unsigned min_replicas, std::chrono::milliseconds wait) {
    if (p.kind == Pending::Kind::Wait) {
        return format_command({"WAIT", std::to_string(min_replicas), std::to_string(wait.count())});
    }
    const auto& s = script(p.script);
    std::vector<std::string> argv;
    argv.reserve(p.args.size() + 3);
    if (p.retried) {
        argv.insert(argv.end(), {"EVAL", s.text, "0"});
    } else {
        argv.insert(argv.end(), {"EVALSHA", s.sha1, "0"});
    }
    argv.insert(argv.end(), p.args.begin(), p.args.end());
    return format_command(argv);
}

std::int64_t number(const std::string& text) {
    std::int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

std::string io_error_text(const std::error_code& ec) {
    if (ec == asio::error::eof) return "connection closed by the server";
    return ec.message();
}

std::string host_port(const std::string& host, std::uint16_t port) {
    return fmt::format("{}{}{}:{}", host.find(':') != std::string::npos ? "[" : "", host,
                       host.find(':') != std::string::npos ? "]" : "", port);
}

// A sentinel without a password refuses AUTH; that refusal is no failure.
bool auth_not_needed(const Reply& reply) {
    return reply.is_error() && reply.text.find("without any password configured") != std::string::npos;
}

}  // namespace

std::string describe(const RedisOptions& options) {
    return options.sentinels ? to_url(*options.sentinels) : to_url(options.address);
}

// Reads, and the admin and health scripts (whose writes are evictions, the
// indexes' repair and the epoch key), answer without waiting for replicas.
bool writes(Script script) {
    switch (script) {
        case Script::Count:
        case Script::Snapshot:
        case Script::Probe:
        case Script::PoolCounts:
        case Script::Status: return false;
        default: return true;
    }
}

struct RedisLink::Impl {
    enum class State { Connecting, Up, Down };

    explicit Impl(RedisOptions opts) : options(std::move(opts)), primary(options.address) {
        wake = std::make_unique<asio::steady_timer>(*io, asio::steady_timer::time_point::max());
        asio::co_spawn(*io, run(), log_escaped_exception(TARGET, "redis link failed"));
        thread = std::thread([this] { io->run(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mu);
            stopping = true;
        }
        work.reset();
        io->stop();
        thread.join();
        for (auto& p : queue) p->finish(std::unexpected(unavailable()));
        for (auto& p : inflight) {
            p->finish(std::unexpected(unavailable()));
            for (auto& write : p->covers) write->finish(std::unexpected(unavailable()));
        }
        // Coroutine frames still suspended go with the io_context; they hold
        // sockets of it and refer to the timer, so the timer goes first.
        wake.reset();
        io.reset();
    }

    // Runs one script and waits for its reply, at most the request timeout
    // from the request's arrival (or from now).
    std::expected<Reply, StoreError> call(Script script, std::vector<std::string> args, CallControl control) {
        const auto now = std::chrono::steady_clock::now();
        auto deadline = now + options.request_timeout;
        if (const auto arrived = RequestArrival::current()) {
            deadline = std::min(deadline, *arrived + options.request_timeout);
        }
        // Queued behind other requests for all of its wait: nothing is sent.
        if (deadline <= now) return std::unexpected(unavailable());
        auto p = std::make_shared<Pending>();
        p->script = script;
        p->args = with_common_args(std::move(args));
        if (control.deadline_arg) {
            const auto margin = std::min<std::chrono::steady_clock::duration>(DEADLINE_MARGIN, (deadline - now) / 10);
            const auto local = std::chrono::system_clock::now() +
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - margin - now);
            p->args.push_back(std::to_string(ms_since_epoch(local) + clock_offset_ms.load(std::memory_order_relaxed)));
        }
        p->confirm = options.min_replicas > 0 && writes(script);
        if (p->confirm) p->undo = std::move(control.undo);
        auto reply = p->done.get_future();
        {
            std::lock_guard lock(mu);
            if (state == State::Down || stopping) return std::unexpected(unavailable());
            queue.push_back(p);
        }
        asio::post(*io, [this] { wake->cancel(); });
        if (reply.wait_until(deadline) != std::future_status::ready) {
            int expected = Pending::Waiting;
            if (p->fate.compare_exchange_strong(expected, Pending::Abandoned)) {
                // Not yet written: it never will be. Otherwise it may still run.
                bool withdrawn = false;
                {
                    std::lock_guard lock(mu);
                    if (auto it = std::ranges::find(queue, p); it != queue.end()) {
                        queue.erase(it);
                        withdrawn = true;
                    }
                }
                if (!withdrawn && control.may_have_run) *control.may_have_run = true;
                return std::unexpected(unavailable());
            }
            // Answered as the wait ended: the answer is on its way.
        }
        auto out = reply.get();
        if (!out) {
            // The connection failed with the request written (the writer
            // stamps `sent` before the future is set: ordered by it).
            if (control.may_have_run && p->sent != std::chrono::steady_clock::time_point{}) *control.may_have_run = true;
            return out;
        }
        // Logged by the connection thread; every error reply means the store
        // did not do what was asked.
        if (out->is_error()) return std::unexpected(unavailable());
        return out;
    }

    void observe_epoch(const std::string& found) {
        {
            std::lock_guard lock(mu);
            const bool emptied = !known_epoch.empty() && found != known_epoch;
            known_epoch = found;
            if (!emptied) return;
            emptied_at = std::chrono::steady_clock::now();
        }
        log::error(TARGET, "session store was emptied",
                   {field("sessions", describe(options)),
                    field("restore_secs", std::chrono::duration_cast<std::chrono::seconds>(options.restore_window).count())});
    }

    bool wait_connected(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        state_changed.wait_for(lock, timeout, [&] { return state != State::Connecting; });
        return state == State::Up;
    }

    // The pinned time and the key prefix, then `args`.
    std::vector<std::string> with_common_args(std::vector<std::string> args) const {
        std::vector<std::string> out;
        out.reserve(args.size() + 2);
        out.push_back(std::to_string(pinned_time.load(std::memory_order_relaxed)));
        out.push_back(options.prefix);
        for (auto& a : args) out.push_back(std::move(a));
        return out;
    }

    std::chrono::milliseconds wait_timeout() const {
        // The script's round trip and the WAIT both fit in the caller's wait.
        return std::max(std::chrono::milliseconds(1), options.request_timeout / 2);
    }

    // ---- on the connection thread only ----

    // Sends the write's undo, on this connection or the next one.
    void take_back(const Pending& write) {
        if (!write.undo) return;
        auto p = std::make_shared<Pending>();
        p->script = write.undo->script;
        p->args = with_common_args(write.undo->args);
        if (undos.size() >= MAX_UNDOS) undos.pop_front();
        undos.push_back(std::move(p));
        wake->cancel();
    }

    // The outcome of a WAIT for the writes it covers; `lost` when the
    // connection ended before it (logged as such, not here).
    void confirmed(Pending& wait, const Reply& reply, bool lost = false) {
        const bool enough = reply.kind == Reply::Kind::Integer && reply.integer >= options.min_replicas;
        if (lost) {
            // The connection's own failure is what the log tells.
        } else if (!enough && !unconfirmed_logged) {
            unconfirmed_logged = true;
            log::warn(TARGET, "seat changes not confirmed by the store's replicas",
                      {field("sessions", describe(options)), field("min_replicas", options.min_replicas),
                       field("confirmed", reply.kind == Reply::Kind::Integer ? std::to_string(reply.integer) : reply.text)});
        } else if (enough && unconfirmed_logged) {
            unconfirmed_logged = false;
            log::info(TARGET, "seat changes confirmed by the store's replicas again",
                      {field("sessions", describe(options)), field("min_replicas", options.min_replicas)});
        }
        for (auto& write : wait.covers) {
            if (!write->held) continue;  // sent again after NOSCRIPT: a later WAIT covers it
            if (enough) {
                if (!write->deliver(std::move(*write->held))) take_back(*write);
            } else {
                take_back(*write);
                write->finish(std::unexpected(unavailable()));
            }
            write->held.reset();
        }
    }

    // Fails an operation whose reply will not come.
    void fail(Pending& p) {
        if (p.kind == Pending::Kind::Wait) {
            confirmed(p, Reply{}, true);  // not confirmed
            return;
        }
        p.finish(std::unexpected(unavailable()));
    }

    void set_state(State next, std::string_view error = {}) {
        State before;
        {
            std::lock_guard lock(mu);
            before = state;
            state = next;
            if (next == State::Down) {
                for (auto& p : queue) p->finish(std::unexpected(unavailable()));
                queue.clear();
            }
        }
        state_changed.notify_all();
        for (auto& p : inflight) fail(*p);
        inflight.clear();
        const auto url = describe(options);
        std::vector<log::Field> fields{field("sessions", url)};
        if (options.sentinels && next == State::Up) {
            fields.push_back(field("primary", host_port(primary.host, primary.port)));
        }
        if (next == State::Down && before != State::Down) {
            if (!refusing) log::warn(TARGET, "session store unavailable", {field("sessions", url), field("error", error)});
            refusing = false;
        } else if (next == State::Up && before == State::Down) {
            log::emit(log::Level::Info, TARGET, "session store available again", std::move(fields));
        } else if (next == State::Up) {
            log::emit(log::Level::Info, TARGET, "session store connected", std::move(fields));
        }
    }

    asio::awaitable<void> run() {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        std::chrono::milliseconds backoff = FIRST_BACKOFF;
        const auto max_backoff = options.sentinels ? MAX_SENTINEL_BACKOFF : MAX_BACKOFF;
        for (;;) {
            bool was_up = false;
            std::string error;
            if (options.sentinels) {
                if (auto found = co_await find_primary(); !found) {
                    set_state(State::Down, found.error());
                    pause.expires_after(backoff);
                    co_await pause.async_wait(as_tuple(use_awaitable));
                    backoff = std::min<std::chrono::milliseconds>(backoff * 2, max_backoff);
                    continue;
                }
            }
            if (options.address.tls) {
                asio::ssl::context tls(asio::ssl::context::tls_client);
                if (auto configured = configure_tls(tls); !configured) {
                    error = std::move(configured.error());
                } else {
                    asio::ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, tls);
                    error = co_await session(stream, was_up);
                }
            } else {
                tcp::socket socket(co_await asio::this_coro::executor);
                error = co_await session(socket, was_up);
            }
            set_state(State::Down, error);
            if (was_up) backoff = FIRST_BACKOFF;
            pause.expires_after(backoff);
            co_await pause.async_wait(as_tuple(use_awaitable));
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, max_backoff);
        }
    }

    // Sets `primary` to the primary the first sentinel that knows one
    // names; the error lists what each sentinel said.
    asio::awaitable<Step> find_primary() {
        const auto& sentinels = options.sentinels->sentinels;
        std::string errors;
        for (std::size_t i = 0; i < sentinels.size(); ++i) {
            const auto at = (sentinel_at + i) % sentinels.size();
            auto asked = co_await with_stream(
                [&](auto& stream) { return ask_for_primary(stream, sentinels[at]); });
            if (asked) {
                sentinel_at = at;
                primary.host = std::move(asked->first);
                primary.port = asked->second;
                co_return Step{};
            }
            errors += fmt::format("{}sentinel {}: {}", errors.empty() ? "" : "; ",
                                  host_port(sentinels[at].host, sentinels[at].port), asked.error());
        }
        co_return std::unexpected(std::move(errors));
    }


    // Runs `use` on a fresh stream of the configured kind; its result.
    template <typename Use>
    auto with_stream(Use use) -> decltype(use(std::declval<tcp::socket&>())) {
        using Out = typename decltype(use(std::declval<tcp::socket&>()))::value_type;
        auto executor = co_await asio::this_coro::executor;
        if (options.address.tls) {
            asio::ssl::context tls(asio::ssl::context::tls_client);
            if (auto configured = configure_tls(tls); !configured) co_return Out(std::unexpected(configured.error()));
            asio::ssl::stream<tcp::socket> stream(executor, tls);
            co_return co_await use(stream);
        }
        tcp::socket socket(executor);
        co_return co_await use(socket);
    }

    // The commands every connection to a sentinel starts with: AUTH when
    // there is a password.
    std::vector<std::string> sentinel_hello() const {
        std::vector<std::string> out;
        if (!options.password.empty()) out.push_back(format_command({"AUTH", options.password}));
        return out;
    }

    // Asks one sentinel where the primary is.
    template <typename Stream>
    asio::awaitable<std::expected<std::pair<std::string, std::uint16_t>, std::string>> ask_for_primary(
        Stream& stream, const SentinelHost& sentinel) {
        auto opened = co_await open(stream, sentinel.host, sentinel.port);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(redisReaderCreate(), &redisReaderFree);
        if (!reader) co_return std::unexpected(std::string("out of memory"));
        auto commands = sentinel_hello();
        commands.push_back(format_command({"SENTINEL", "get-master-addr-by-name", options.sentinels->master}));
        auto replies = co_await exchange_in_time(stream, reader.get(), commands);
        if (!replies) co_return std::unexpected(std::move(replies.error()));
        co_return primary_of(*replies);
    }

    // The primary's address in the replies to sentinel_hello() and
    // get-master-addr-by-name.
    std::expected<std::pair<std::string, std::uint16_t>, std::string> primary_of(const std::vector<Reply>& replies) const {
        for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
            if (replies[i].is_error() && !auth_not_needed(replies[i])) return std::unexpected("redis: " + replies[i].text);
        }
        const Reply& addr = replies.back();
        if (addr.is_error()) return std::unexpected("redis: " + addr.text);
        if (addr.kind == Reply::Kind::Nil) {
            return std::unexpected(fmt::format("no primary named \"{}\"", options.sentinels->master));
        }
        unsigned port = 0;
        if (addr.kind == Reply::Kind::Array && addr.elements.size() == 2) {
            const auto& text = addr.elements[1].text;
            std::from_chars(text.data(), text.data() + text.size(), port);
        }
        if (port == 0 || port > 65535 || addr.elements[0].text.empty()) {
            return std::unexpected(std::string("malformed reply to get-master-addr-by-name"));
        }
        return std::pair{addr.elements[0].text, static_cast<std::uint16_t>(port)};
    }

    Step configure_tls(asio::ssl::context& tls) {
        std::error_code ec;
        tls.set_verify_mode(asio::ssl::verify_peer, ec);
        if (!ec) {
            if (options.ca_file.empty()) {
                tls.set_default_verify_paths(ec);
            } else {
                tls.load_verify_file(options.ca_file.string(), ec);
            }
        }
        if (ec) return std::unexpected("tls: " + ec.message());
        return {};
    }

    // Connects the lowest layer.
    asio::awaitable<Step> connect(tcp::socket& socket, const std::string& host, std::uint16_t port) {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        deadline.expires_after(options.request_timeout);
        auto resolved = co_await (resolver.async_resolve(host, std::to_string(port), as_tuple(use_awaitable)) ||
                                  deadline.async_wait(as_tuple(use_awaitable)));
        if (resolved.index() == 1) co_return std::unexpected(std::string("resolving the host timed out"));
        auto [rec, endpoints] = std::get<0>(std::move(resolved));
        if (rec) co_return std::unexpected(rec.message());
        auto connected = co_await (asio::async_connect(socket, endpoints, as_tuple(use_awaitable)) ||
                                   deadline.async_wait(as_tuple(use_awaitable)));
        if (connected.index() == 1) co_return std::unexpected(std::string("connecting timed out"));
        if (auto ec = std::get<0>(std::get<0>(connected)); ec) co_return std::unexpected(ec.message());
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        co_return Step{};
    }

    asio::awaitable<Step> open(tcp::socket& socket, const std::string& host, std::uint16_t port) {
        co_return co_await connect(socket, host, port);
    }

    asio::awaitable<Step> open(asio::ssl::stream<tcp::socket>& stream, const std::string& host, std::uint16_t port) {
        if (auto connected = co_await connect(stream.next_layer(), host, port); !connected) co_return connected;
        SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
        stream.set_verify_callback(asio::ssl::host_name_verification(host));
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        deadline.expires_after(options.request_timeout);
        auto shaken = co_await (stream.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable)) ||
                                deadline.async_wait(as_tuple(use_awaitable)));
        if (shaken.index() == 1) co_return std::unexpected(std::string("tls: handshake timed out"));
        if (auto ec = std::get<0>(std::get<0>(shaken)); ec) co_return std::unexpected("tls: " + ec.message());
        co_return Step{};
    }

    // Reads the next reply; fails on an I/O or protocol error.
    template <typename Stream>
    static asio::awaitable<std::expected<Reply, std::string>> next_reply(Stream& stream, redisReader* reader) {
        std::array<char, 4096> buf{};
        for (;;) {
            void* raw = nullptr;
            if (redisReaderGetReply(reader, &raw) != REDIS_OK) co_return std::unexpected(std::string("protocol error"));
            if (raw) {
                Reply reply = copy_reply(static_cast<redisReply*>(raw));
                freeReplyObject(raw);
                co_return reply;
            }
            auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
            if (rec) co_return std::unexpected(io_error_text(rec));
            redisReaderFeed(reader, buf.data(), n);
        }
    }

    // Sends `commands` and reads one reply to each, error replies included;
    // fails on an I/O error.
    template <typename Stream>
    static asio::awaitable<std::expected<std::vector<Reply>, std::string>> exchange_replies(
        Stream& stream, redisReader* reader, const std::vector<std::string>& commands) {
        std::string out;
        for (const auto& c : commands) out += c;
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(out), as_tuple(use_awaitable));
        if (wec) co_return std::unexpected(io_error_text(wec));
        std::vector<Reply> replies;
        while (replies.size() < commands.size()) {
            auto reply = co_await next_reply(stream, reader);
            if (!reply) co_return std::unexpected(std::move(reply.error()));
            replies.push_back(std::move(*reply));
        }
        co_return replies;
    }

    // exchange_replies within the request timeout.
    template <typename Stream>
    asio::awaitable<std::expected<std::vector<Reply>, std::string>> exchange_in_time(
        Stream& stream, redisReader* reader, const std::vector<std::string>& commands) {
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        deadline.expires_after(options.request_timeout);
        auto done = co_await (exchange_replies(stream, reader, commands) || deadline.async_wait(as_tuple(use_awaitable)));
        if (done.index() == 1) co_return std::unexpected(std::string("no reply in time"));
        co_return std::move(std::get<0>(done));
    }

    // Sends `commands` and reads one reply to each; fails with the first error
    // reply or I/O error.
    template <typename Stream>
    static asio::awaitable<Step> exchange(Stream& stream, redisReader* reader, const std::vector<std::string>& commands) {
        auto replies = co_await exchange_replies(stream, reader, commands);
        if (!replies) co_return std::unexpected(std::move(replies.error()));
        for (const auto& reply : *replies) {
            if (reply.is_error()) co_return std::unexpected("redis: " + reply.text);
        }
        co_return Step{};
    }

    // One connection, from connecting until it fails; the failure as text.
    template <typename Stream>
    asio::awaitable<std::string> session(Stream& stream, bool& was_up) {
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(redisReaderCreate(), &redisReaderFree);
        if (!reader) co_return "out of memory";

        auto opened = co_await open(stream, primary.host, primary.port);
        if (!opened) co_return std::move(opened.error());

        std::vector<std::string> setup;
        if (!options.password.empty()) setup.push_back(format_command({"AUTH", options.password}));
        if (options.sentinels) {
            // What the sentinels call the primary may have stepped down since.
            setup.push_back(format_command({"ROLE"}));
            auto asked = co_await exchange_in_time(stream, reader.get(), setup);
            if (!asked) co_return std::move(asked.error());
            for (const auto& r : *asked) {
                if (r.is_error()) co_return "redis: " + r.text;
            }
            const auto& role = asked->back();
            if (role.kind != Reply::Kind::Array || role.elements.empty() || role.elements[0].text != "master") {
                co_return fmt::format("the sentinels' primary {} is not a primary (role {})",
                                      host_port(primary.host, primary.port),
                                      role.elements.empty() ? std::string("?") : role.elements[0].text);
            }
            setup.clear();
        }
        setup.push_back(format_command({"SELECT", std::to_string(options.address.db)}));
        for (const auto& s : all_scripts()) setup.push_back(format_command({"SCRIPT", "LOAD", s.text}));
        deadline.expires_after(options.request_timeout);
        auto ready = co_await (exchange(stream, reader.get(), setup) || deadline.async_wait(as_tuple(use_awaitable)));
        if (ready.index() == 1) co_return "no reply to the connection set-up";
        if (auto& done = std::get<0>(ready); !done) co_return std::move(done.error());

        // The Redis clock, for deadlines given to scripts, and the epoch. A
        // store that refuses the epoch's write is connected all the same; its
        // refusals show on the requests.
        auto fresh = random_session_token();
        if (!fresh) co_return std::move(fresh.error());
        const std::vector<std::string> probe{format_command({"TIME"}),
                                             format_command({"SET", options.prefix + ":epoch", *fresh, "NX", "GET"})};
        const auto asked = std::chrono::system_clock::now();
        auto probed =
            co_await (exchange_replies(stream, reader.get(), probe) || deadline.async_wait(as_tuple(use_awaitable)));
        if (probed.index() == 1) co_return "no reply to the connection set-up";
        auto& replies = std::get<0>(probed);
        if (!replies) co_return std::move(replies.error());
        const auto answered = std::chrono::system_clock::now();
        if (const auto& time = (*replies)[0]; time.elements.size() == 2) {
            const auto redis_ms = number((time.elements[0].text)) * 1000 + number(time.elements[1].text) / 1000;
            clock_offset_ms = redis_ms - (ms_since_epoch(asked) + ms_since_epoch(answered)) / 2;
        }
        if (const auto& epoch = (*replies)[1]; !epoch.is_error()) {
            observe_epoch(epoch.kind == Reply::Kind::String ? epoch.text : *fresh);
        }

        was_up = true;
        set_state(State::Up);
        auto ended = co_await (read_replies(stream, reader.get()) || write_requests(stream) || watch_replies() ||
                               watch_sentinels());
        co_return std::visit([](auto& text) { return std::move(text); }, ended);
    }

    static asio::awaitable<bool> cancelled() {
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none;
    }

    template <typename Stream>
    asio::awaitable<std::string> write_requests(Stream& stream) {
        std::string out;
        for (;;) {
            std::vector<std::shared_ptr<Pending>> batch(std::make_move_iterator(undos.begin()),
                                                        std::make_move_iterator(undos.end()));
            undos.clear();
            {
                std::lock_guard lock(mu);
                batch.insert(batch.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
                queue.clear();
            }
            if (batch.empty()) {
                wake->expires_at(asio::steady_timer::time_point::max());
                co_await wake->async_wait(as_tuple(use_awaitable));
                if (co_await cancelled()) co_return std::string("stopped");
                continue;
            }
            out.clear();
            const auto now = std::chrono::steady_clock::now();
            std::shared_ptr<Pending> wait;
            for (auto& p : batch) {
                if (p->confirm) {
                    if (!wait) {
                        wait = std::make_shared<Pending>();
                        wait->kind = Pending::Kind::Wait;
                    }
                    wait->covers.push_back(p);
                }
                out += command_for(*p, options.min_replicas, wait_timeout());
                p->sent = now;
                inflight.push_back(std::move(p));
            }
            if (wait) {
                // One WAIT confirms every write of the batch: it waits for the
                // replication offset of the connection's latest write.
                out += command_for(*wait, options.min_replicas, wait_timeout());
                wait->sent = now;
                inflight.push_back(std::move(wait));
            }
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), as_tuple(use_awaitable));
            if (ec) co_return io_error_text(ec);
        }
    }

    template <typename Stream>
    asio::awaitable<std::string> read_replies(Stream& stream, redisReader* reader) {
        std::array<char, 16384> buf{};
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
            if (ec) co_return io_error_text(ec);
            if (redisReaderFeed(reader, buf.data(), n) != REDIS_OK) co_return std::string("protocol error");
            for (;;) {
                void* raw = nullptr;
                if (redisReaderGetReply(reader, &raw) != REDIS_OK) co_return std::string("protocol error");
                if (!raw) break;
                Reply reply = copy_reply(static_cast<redisReply*>(raw));
                freeReplyObject(raw);
                if (inflight.empty()) co_return std::string("a reply nobody asked for");
                auto p = std::move(inflight.front());
                inflight.pop_front();
                if (p->kind == Pending::Kind::Wait) {
                    confirmed(*p, reply);
                    continue;
                }
                if (reply.is_error() && reply.text.starts_with("READONLY") && options.sentinels) {
                    // The primary stepped down: ask the sentinels again.
                    p->finish(std::unexpected(unavailable()));
                    co_return std::string("the primary turned read-only");
                }
                if (reply.is_error() && reply.text.starts_with("NOSCRIPT") && !p->retried) {
                    // The server lost its script cache (a restart, SCRIPT
                    // FLUSH): send the script itself, which caches it again.
                    p->retried = true;
                    {
                        std::lock_guard lock(mu);
                        queue.insert(queue.begin(), std::move(p));
                    }
                    wake->cancel();
                    continue;
                }
                if (reply.is_error() && !refusing) {
                    refusing = true;
                    log::warn(TARGET, "session store unavailable",
                              {field("sessions", describe(options)), field("error", reply.text)});
                } else if (!reply.is_error() && refusing && p->script == Script::Probe) {
                    // Reads pass on a store that refuses writes; a probe writes.
                    refusing = false;
                    log::info(TARGET, "session store available again", {field("sessions", describe(options))});
                }
                if (p->confirm && !reply.is_error()) {
                    p->held = std::move(reply);  // until its WAIT's reply
                    continue;
                }
                p->finish(std::move(reply));
            }
        }
    }

    // A server that stops answering (stopped, partitioned) shows no I/O error;
    // a reply overdue by more than the callers wait ends the connection.
    asio::awaitable<std::string> watch_replies() {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (;;) {
            tick.expires_after(std::chrono::milliseconds(250));
            co_await tick.async_wait(as_tuple(use_awaitable));
            if (co_await cancelled()) co_return std::string("stopped");
            const auto now = std::chrono::steady_clock::now();
            if (!inflight.empty() && now - inflight.front()->sent > options.request_timeout * 2) {
                co_return std::string("no reply in time");
            }
            // A store refusing writes is probed until it takes them again.
            if (refusing && now - last_probe >= REFUSAL_PROBE_INTERVAL) {
                last_probe = now;
                auto epoch = random_session_token();
                if (!epoch) continue;
                auto p = std::make_shared<Pending>();
                p->script = Script::Probe;
                p->args = {std::to_string(pinned_time.load(std::memory_order_relaxed)), options.prefix, *epoch};
                {
                    std::lock_guard lock(mu);
                    queue.push_back(std::move(p));
                }
                wake->cancel();
            }
        }
    }

    // The sentinels' +switch-master messages for this primary, through one
    // sentinel at a time; ends only when the primary moved. Without
    // sentinels it waits until cancelled.
    asio::awaitable<std::string> watch_sentinels() {
        asio::steady_timer pause(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        if (!options.sentinels) {
            co_await pause.async_wait(as_tuple(use_awaitable));
            co_return std::string("stopped");
        }
        const auto& sentinels = options.sentinels->sentinels;
        for (std::size_t i = 0;; ++i) {
            const auto& sentinel = sentinels[(sentinel_at + i) % sentinels.size()];
            auto moved = co_await with_stream([&](auto& stream) { return subscribe(stream, sentinel); });
            if (co_await cancelled()) co_return std::string("stopped");
            if (moved) co_return std::move(*moved);
            log::debug(TARGET, "sentinel subscription failed",
                       {field("sentinel", host_port(sentinel.host, sentinel.port)), field("error", moved.error())});
            pause.expires_after(SENTINEL_RETRY);
            co_await pause.async_wait(as_tuple(use_awaitable));
            if (co_await cancelled()) co_return std::string("stopped");
        }
    }

    // Subscribes to one sentinel's +switch-master messages: why the primary
    // moved, or why the subscription failed.
    template <typename Stream>
    asio::awaitable<std::expected<std::string, std::string>> subscribe(Stream& stream, const SentinelHost& sentinel) {
        auto opened = co_await open(stream, sentinel.host, sentinel.port);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(redisReaderCreate(), &redisReaderFree);
        if (!reader) co_return std::unexpected(std::string("out of memory"));
        // A switch before the subscription would go unseen: ask first.
        auto commands = sentinel_hello();
        commands.push_back(format_command({"SENTINEL", "get-master-addr-by-name", options.sentinels->master}));
        commands.push_back(format_command({"SUBSCRIBE", "+switch-master"}));
        auto replies = co_await exchange_in_time(stream, reader.get(), commands);
        if (!replies) co_return std::unexpected(std::move(replies.error()));
        const auto subscribed = std::move(replies->back());
        replies->pop_back();
        auto named = primary_of(*replies);
        if (!named) co_return std::unexpected(std::move(named.error()));
        if (named->first != primary.host || named->second != primary.port) {
            co_return fmt::format("the sentinels name another primary, {}", host_port(named->first, named->second));
        }
        if (subscribed.is_error()) co_return std::unexpected("redis: " + subscribed.text);
        const auto ours = options.sentinels->master + " ";
        for (;;) {
            auto message = co_await next_reply(stream, reader.get());
            if (!message) co_return std::unexpected(std::move(message.error()));
            // ["message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>"]
            if (message->kind == Reply::Kind::Array && message->elements.size() == 3 &&
                message->elements[0].text == "message" && message->elements[2].text.starts_with(ours)) {
                co_return "the sentinels switched the primary: " + message->elements[2].text;
            }
        }
    }

    RedisOptions options;
    std::atomic<std::int64_t> pinned_time{0};  // 0: the Redis clock
    RedisAddress primary;  // connection thread only: where the store is (found through the sentinels)
    std::size_t sentinel_at = 0;     // connection thread only: the sentinel that named the primary last
    bool unconfirmed_logged = false;  // connection thread only
    std::deque<std::shared_ptr<Pending>> undos;  // connection thread only: to send on the next write
    std::atomic<std::int64_t> clock_offset_ms{0};  // the Redis clock minus ours, as of the latest connection
    bool refusing = false;  // connection thread only: an error reply logged, no probe passed since
    std::chrono::steady_clock::time_point last_probe;  // connection thread only
    std::string known_epoch;                                            // guarded by mu; empty: none seen yet
    std::optional<std::chrono::steady_clock::time_point> emptied_at;  // guarded by mu

    std::mutex mu;
    std::condition_variable state_changed;
    State state = State::Connecting;                // guarded by mu
    bool stopping = false;                          // guarded by mu
    std::vector<std::shared_ptr<Pending>> queue;    // guarded by mu: not yet written
    std::deque<std::shared_ptr<Pending>> inflight;  // connection thread only: written, in reply order

    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*io);
    std::unique_ptr<asio::steady_timer> wake;  // wakes the writer; connection thread only
    std::thread thread;
};

RedisLink::RedisLink(RedisOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

RedisLink::~RedisLink() = default;

std::expected<Reply, StoreError> RedisLink::call(Script script, std::vector<std::string> args, CallControl control) {
    return impl_->call(script, std::move(args), std::move(control));
}

void RedisLink::observe_epoch(const std::string& found) { impl_->observe_epoch(found); }

std::optional<std::chrono::steady_clock::time_point> RedisLink::emptied_at() const {
    std::lock_guard lock(impl_->mu);
    return impl_->emptied_at;
}

bool RedisLink::wait_connected(std::chrono::milliseconds timeout) { return impl_->wait_connected(timeout); }

void RedisLink::pin_clock(std::int64_t seconds) { impl_->pinned_time.store(seconds); }

const RedisOptions& RedisLink::options() const { return impl_->options; }

}  // namespace license_server::seat::session
