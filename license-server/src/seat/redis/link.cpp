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

// One operation on its way: the caller waits on `done`.
struct Pending {
    Script script = Script::Checkout;
    std::vector<std::string> args;  // after the script: pinned time, prefix, the script's own
    bool retried = false;           // sent once more as EVAL after NOSCRIPT
    std::chrono::steady_clock::time_point sent;
    std::promise<std::expected<Reply, StoreError>> done;

    void finish(std::expected<Reply, StoreError> outcome) {
        try {
            done.set_value(std::move(outcome));
        } catch (const std::future_error&) {
            // Finished already.
        }
    }
};

std::string command_for(const Pending& p) {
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

}  // namespace

struct RedisLink::Impl {
    enum class State { Connecting, Up, Down };

    explicit Impl(RedisOptions opts) : options(std::move(opts)) {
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
        for (auto& p : inflight) p->finish(std::unexpected(unavailable()));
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
        p->args.reserve(args.size() + 3);
        p->args.push_back(std::to_string(pinned_time.load(std::memory_order_relaxed)));
        p->args.push_back(options.prefix);
        for (auto& a : args) p->args.push_back(std::move(a));
        if (control.deadline_arg) {
            const auto margin = std::min<std::chrono::steady_clock::duration>(DEADLINE_MARGIN, (deadline - now) / 10);
            const auto local = std::chrono::system_clock::now() +
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - margin - now);
            p->args.push_back(std::to_string(ms_since_epoch(local) + clock_offset_ms.load(std::memory_order_relaxed)));
        }
        auto reply = p->done.get_future();
        {
            std::lock_guard lock(mu);
            if (state == State::Down || stopping) return std::unexpected(unavailable());
            queue.push_back(p);
        }
        asio::post(*io, [this] { wake->cancel(); });
        if (reply.wait_until(deadline) != std::future_status::ready) {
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
                   {field("sessions", to_url(options.address)),
                    field("restore_secs", std::chrono::duration_cast<std::chrono::seconds>(options.restore_window).count())});
    }

    bool wait_connected(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        state_changed.wait_for(lock, timeout, [&] { return state != State::Connecting; });
        return state == State::Up;
    }

    // ---- on the connection thread only ----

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
        for (auto& p : inflight) p->finish(std::unexpected(unavailable()));
        inflight.clear();
        const auto url = to_url(options.address);
        if (next == State::Down && before != State::Down) {
            if (!refusing) log::warn(TARGET, "session store unavailable", {field("sessions", url), field("error", error)});
            refusing = false;
        } else if (next == State::Up && before == State::Down) {
            log::info(TARGET, "session store available again", {field("sessions", url)});
        } else if (next == State::Up) {
            log::info(TARGET, "session store connected", {field("sessions", url)});
        }
    }

    asio::awaitable<void> run() {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        std::chrono::milliseconds backoff = FIRST_BACKOFF;
        for (;;) {
            bool was_up = false;
            std::string error;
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
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, MAX_BACKOFF);
        }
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
    asio::awaitable<Step> connect(tcp::socket& socket) {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        deadline.expires_after(options.request_timeout);
        auto resolved = co_await (resolver.async_resolve(options.address.host, std::to_string(options.address.port),
                                                         as_tuple(use_awaitable)) ||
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

    asio::awaitable<Step> open(tcp::socket& socket) { co_return co_await connect(socket); }

    asio::awaitable<Step> open(asio::ssl::stream<tcp::socket>& stream) {
        if (auto connected = co_await connect(stream.next_layer()); !connected) co_return connected;
        SSL_set_tlsext_host_name(stream.native_handle(), options.address.host.c_str());
        stream.set_verify_callback(asio::ssl::host_name_verification(options.address.host));
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        deadline.expires_after(options.request_timeout);
        auto shaken = co_await (stream.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable)) ||
                                deadline.async_wait(as_tuple(use_awaitable)));
        if (shaken.index() == 1) co_return std::unexpected(std::string("tls: handshake timed out"));
        if (auto ec = std::get<0>(std::get<0>(shaken)); ec) co_return std::unexpected("tls: " + ec.message());
        co_return Step{};
    }

    // Sends `commands` and reads one reply to each; fails with the first I/O
    // error, and with the first error reply unless `errors_too`.
    template <typename Stream>
    asio::awaitable<std::expected<std::vector<Reply>, std::string>> exchange(Stream& stream, redisReader* reader,
                                                                             const std::vector<std::string>& commands,
                                                                             bool errors_too = false) {
        std::string out;
        for (const auto& c : commands) out += c;
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(out), as_tuple(use_awaitable));
        if (wec) co_return std::unexpected(io_error_text(wec));
        std::vector<Reply> replies;
        std::array<char, 4096> buf{};
        while (replies.size() < commands.size()) {
            void* raw = nullptr;
            if (redisReaderGetReply(reader, &raw) != REDIS_OK) co_return std::unexpected(std::string("protocol error"));
            if (!raw) {
                auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
                if (rec) co_return std::unexpected(io_error_text(rec));
                redisReaderFeed(reader, buf.data(), n);
                continue;
            }
            Reply reply = copy_reply(static_cast<redisReply*>(raw));
            freeReplyObject(raw);
            if (reply.is_error() && !errors_too) co_return std::unexpected("redis: " + reply.text);
            replies.push_back(std::move(reply));
        }
        co_return replies;
    }

    // One connection, from connecting until it fails; the failure as text.
    template <typename Stream>
    asio::awaitable<std::string> session(Stream& stream, bool& was_up) {
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(redisReaderCreate(), &redisReaderFree);
        if (!reader) co_return "out of memory";

        auto opened = co_await open(stream);
        if (!opened) co_return std::move(opened.error());

        std::vector<std::string> setup;
        if (!options.password.empty()) setup.push_back(format_command({"AUTH", options.password}));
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
            co_await (exchange(stream, reader.get(), probe, true) || deadline.async_wait(as_tuple(use_awaitable)));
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
        auto ended = co_await (read_replies(stream, reader.get()) || write_requests(stream) || watch_replies());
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
            std::vector<std::shared_ptr<Pending>> batch;
            {
                std::lock_guard lock(mu);
                batch.swap(queue);
            }
            if (batch.empty()) {
                wake->expires_at(asio::steady_timer::time_point::max());
                co_await wake->async_wait(as_tuple(use_awaitable));
                if (co_await cancelled()) co_return std::string("stopped");
                continue;
            }
            out.clear();
            const auto now = std::chrono::steady_clock::now();
            for (auto& p : batch) {
                out += command_for(*p);
                p->sent = now;
                inflight.push_back(std::move(p));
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
                              {field("sessions", to_url(options.address)), field("error", reply.text)});
                } else if (!reply.is_error() && refusing && p->script == Script::Probe) {
                    // Reads pass on a store that refuses writes; a probe writes.
                    refusing = false;
                    log::info(TARGET, "session store available again", {field("sessions", to_url(options.address))});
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

    RedisOptions options;
    std::atomic<std::int64_t> pinned_time{0};  // 0: the Redis clock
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
    return impl_->call(script, std::move(args), control);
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
