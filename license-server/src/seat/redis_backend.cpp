#include "seat/redis_backend.hpp"

#include "license_core/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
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
#include <openssl/sha.h>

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

constexpr auto FIRST_BACKOFF = std::chrono::milliseconds(100);
constexpr auto MAX_BACKOFF = std::chrono::seconds(5);

// ---- the scripts -----------------------------------------------------------
//
// Every script takes ARGV[1] = the time to use in place of the server's clock
// (0 outside tests: the server's TIME), ARGV[2] = key
// prefix, then its own arguments, and returns an array whose first element is
// the sessions its eviction removed, as flat (license, product, token) triples.

constexpr std::string_view PRELUDE = R"lua(
local now = tonumber(ARGV[1])
if now == 0 then now = tonumber(redis.call('TIME')[1]) end
local P = ARGV[2]
local ALL = P .. ':all'
local function pool_key(lic, prod) return P .. ':pool:' .. #lic .. ':' .. lic .. ':' .. prod end
local function session_key(tok) return P .. ':session:' .. tok end
local function drop(tok)
  local sk = session_key(tok)
  local f = redis.call('HMGET', sk, 'license', 'product')
  redis.call('DEL', sk)
  redis.call('ZREM', ALL, tok)
  if f[1] then redis.call('ZREM', pool_key(f[1], f[2]), tok) end
  return {f[1] or '', f[2] or ''}
end
local function evict()
  local out = {}
  for _, tok in ipairs(redis.call('ZRANGEBYSCORE', ALL, '-inf', '(' .. (now - @STALE@))) do
    local f = drop(tok)
    out[#out + 1] = f[1]; out[#out + 1] = f[2]; out[#out + 1] = tok
  end
  return out
end
local function active(pk) return redis.call('ZCOUNT', pk, '(' .. (now - @TTL@), '+inf') end
)lua";

enum class Script : std::size_t { Checkout, Heartbeat, Checkin, Count, Evict, Snapshot, ReleasePrefix, ReleaseLicense, ReleaseAll };

// ARGV[3] product, [4] token, [5] peer, [6] subject, then (license, max_seats)
// pairs. Returns {evicted, 0, now} when no candidate has a free seat, else
// {evicted, candidate (from 1), now, seats_in_use, max_seats}.
constexpr std::string_view CHECKOUT = R"lua(
local evicted = evict()
local product, token = ARGV[3], ARGV[4]
local best, best_free, best_in_use = 0, 0, 0
local k = 0
for i = 7, #ARGV - 1, 2 do
  k = k + 1
  local max = tonumber(ARGV[i + 1])
  local in_use = active(pool_key(ARGV[i], product))
  if max > in_use and max - in_use > best_free then best, best_free, best_in_use = k, max - in_use, in_use end
end
if best == 0 then return {evicted, 0, now} end
local lic, max = ARGV[5 + 2 * best], ARGV[6 + 2 * best]
local sk = session_key(token)
if redis.call('EXISTS', sk) == 1 then return redis.error_reply('session token already in use') end
redis.call('HSET', sk, 'license', lic, 'product', product, 'max_seats', max, 'peer', ARGV[5], 'last_peer', ARGV[5],
           'subject', ARGV[6], 'checked_out', now, 'heartbeat', now)
redis.call('ZADD', ALL, now, token)
redis.call('ZADD', pool_key(lic, product), now, token)
return {evicted, best, now, best_in_use + 1, tonumber(max)}
)lua";

// ARGV[3] token, [4] peer. {evicted} for an unknown token, else
// {evicted, license, product, now, seats_in_use}.
constexpr std::string_view HEARTBEAT = R"lua(
local evicted = evict()
local token = ARGV[3]
local sk = session_key(token)
local f = redis.call('HMGET', sk, 'license', 'product')
if not f[1] then return {evicted} end
redis.call('HSET', sk, 'heartbeat', now, 'last_peer', ARGV[4])
redis.call('ZADD', ALL, now, token)
local pk = pool_key(f[1], f[2])
redis.call('ZADD', pk, now, token)
return {evicted, f[1], f[2], now, active(pk)}
)lua";

// ARGV[3] token; evicts nothing. {{}} for an unknown token, else
// {{}, license, product, max_seats, seats_in_use}.
constexpr std::string_view CHECKIN = R"lua(
local f = redis.call('HMGET', session_key(ARGV[3]), 'license', 'product', 'max_seats')
if not f[1] then return {{}} end
drop(ARGV[3])
return {{}, f[1], f[2], tonumber(f[3]), active(pool_key(f[1], f[2]))}
)lua";

// ARGV[3] license, [4] product. {evicted, seats_in_use}.
constexpr std::string_view COUNT = R"lua(
local evicted = evict()
return {evicted, active(pool_key(ARGV[3], ARGV[4]))}
)lua";

constexpr std::string_view EVICT = R"lua(
return {evict()}
)lua";

// {evicted, now, then per session: token, license, product, peer, last_peer,
// subject, checked_out, heartbeat}.
constexpr std::string_view SNAPSHOT = R"lua(
local evicted = evict()
local out = {evicted, now}
for _, tok in ipairs(redis.call('ZRANGE', ALL, 0, -1)) do
  local f = redis.call('HMGET', session_key(tok), 'license', 'product', 'peer', 'last_peer', 'subject', 'checked_out',
                       'heartbeat')
  out[#out + 1] = tok
  for j = 1, 7 do out[#out + 1] = f[j] or '' end
end
return out
)lua";

// ARGV[3] prefix. {evicted, 'none'}, {evicted, 'ambiguous'} or
// {evicted, 'released', license, product, token}.
constexpr std::string_view RELEASE_PREFIX = R"lua(
local evicted = evict()
local prefix = ARGV[3]
local match = nil
for _, tok in ipairs(redis.call('ZRANGE', ALL, 0, -1)) do
  if string.sub(tok, 1, #prefix) == prefix then
    if match then return {evicted, 'ambiguous'} end
    match = tok
  end
end
if not match then return {evicted, 'none'} end
local f = drop(match)
return {evicted, 'released', f[1], f[2], match}
)lua";

// ARGV[3] license. {evicted, then (license, product, token) per session released}.
constexpr std::string_view RELEASE_LICENSE = R"lua(
local evicted = evict()
local out = {evicted}
for _, tok in ipairs(redis.call('ZRANGE', ALL, 0, -1)) do
  if redis.call('HGET', session_key(tok), 'license') == ARGV[3] then
    local f = drop(tok)
    out[#out + 1] = f[1]; out[#out + 1] = f[2]; out[#out + 1] = tok
  end
end
return out
)lua";

// {{}, number of sessions removed}.
constexpr std::string_view RELEASE_ALL = R"lua(
local toks = redis.call('ZRANGE', ALL, 0, -1)
for _, tok in ipairs(toks) do drop(tok) end
return {{}, #toks}
)lua";

constexpr std::array<std::string_view, 9> SCRIPT_BODIES = {CHECKOUT, HEARTBEAT, CHECKIN, COUNT, EVICT, SNAPSHOT,
                                                           RELEASE_PREFIX, RELEASE_LICENSE, RELEASE_ALL};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct CompiledScript {
    std::string text;
    std::string sha1;  // lower-case hex, as EVALSHA takes it
};

const std::array<CompiledScript, SCRIPT_BODIES.size()>& scripts() {
    static const auto compiled = [] {
        std::array<CompiledScript, SCRIPT_BODIES.size()> out;
        for (std::size_t i = 0; i < SCRIPT_BODIES.size(); ++i) {
            auto text = std::string(PRELUDE) + std::string(SCRIPT_BODIES[i]);
            text = replace_all(std::move(text), "@STALE@", std::to_string(SESSION_STALE_SECS));
            text = replace_all(std::move(text), "@TTL@", std::to_string(SESSION_TTL_SECS));
            std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
            SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
            std::string hex;
            for (auto b : digest) hex += fmt::format("{:02x}", b);
            out[i] = CompiledScript{std::move(text), std::move(hex)};
        }
        return out;
    }();
    return compiled;
}

// ---- replies -----------------------------------------------------------------

// A reply, copied out of hiredis's tree.
struct Reply {
    enum class Kind { Nil, Integer, String, Array, Error };
    Kind kind = Kind::Nil;
    long long integer = 0;
    std::string text;  // String, Error (statuses read as strings)
    std::vector<Reply> elements;

    bool is_error() const { return kind == Kind::Error; }
};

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

std::string unavailable() { return std::string(UNAVAILABLE_ERROR); }

// One operation on its way: the caller waits on `done`.
struct Pending {
    Script script = Script::Checkout;
    std::vector<std::string> args;  // after the script: pinned time, prefix, the script's own
    bool retried = false;           // sent once more as EVAL after NOSCRIPT
    std::chrono::steady_clock::time_point sent;
    std::promise<std::expected<Reply, std::string>> done;

    void finish(std::expected<Reply, std::string> outcome) {
        try {
            done.set_value(std::move(outcome));
        } catch (const std::future_error&) {
            // Finished already.
        }
    }
};

std::string command_for(const Pending& p) {
    const auto& s = scripts()[static_cast<std::size_t>(p.script)];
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

std::string io_error_text(const std::error_code& ec) {
    if (ec == asio::error::eof) return "connection closed by the server";
    return ec.message();
}

}  // namespace

// ---- the connection thread ---------------------------------------------------

struct RedisBackend::Link {
    enum class State { Connecting, Up, Down };

    explicit Link(RedisOptions opts) : options(std::move(opts)) {
        wake = std::make_unique<asio::steady_timer>(*io, asio::steady_timer::time_point::max());
        asio::co_spawn(*io, run(), asio::detached);
        thread = std::thread([this] { io->run(); });
    }

    ~Link() {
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

    // Runs one script and waits for its reply, at most the request timeout.
    std::expected<Reply, std::string> call(Script script, std::vector<std::string> args) {
        auto p = std::make_shared<Pending>();
        p->script = script;
        p->args.reserve(args.size() + 2);
        p->args.push_back(std::to_string(pinned_time.load(std::memory_order_relaxed)));
        p->args.push_back(options.prefix);
        for (auto& a : args) p->args.push_back(std::move(a));
        auto reply = p->done.get_future();
        {
            std::lock_guard lock(mu);
            if (state == State::Down || stopping) return std::unexpected(unavailable());
            queue.push_back(p);
        }
        asio::post(*io, [this] { wake->cancel(); });
        if (reply.wait_for(options.request_timeout) != std::future_status::ready) return std::unexpected(unavailable());
        auto out = reply.get();
        if (out && out->is_error()) return std::unexpected("redis: " + out->text);
        return out;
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
            log::warn(TARGET, "session store unavailable", {field("sessions", url), field("error", error)});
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
                error = configure_tls(tls);
                if (error.empty()) {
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

    std::string configure_tls(asio::ssl::context& tls) {
        std::error_code ec;
        tls.set_verify_mode(asio::ssl::verify_peer, ec);
        if (!ec) {
            if (options.ca_file.empty()) {
                tls.set_default_verify_paths(ec);
            } else {
                tls.load_verify_file(options.ca_file.string(), ec);
            }
        }
        return ec ? "tls: " + ec.message() : std::string();
    }

    // Connects the lowest layer; empty on success.
    asio::awaitable<std::string> connect(tcp::socket& socket) {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        deadline.expires_after(options.request_timeout);
        auto resolved = co_await (resolver.async_resolve(options.address.host, std::to_string(options.address.port),
                                                         as_tuple(use_awaitable)) ||
                                  deadline.async_wait(as_tuple(use_awaitable)));
        if (resolved.index() == 1) co_return "resolving the host timed out";
        auto [rec, endpoints] = std::get<0>(std::move(resolved));
        if (rec) co_return rec.message();
        auto connected = co_await (asio::async_connect(socket, endpoints, as_tuple(use_awaitable)) ||
                                   deadline.async_wait(as_tuple(use_awaitable)));
        if (connected.index() == 1) co_return "connecting timed out";
        if (auto ec = std::get<0>(std::get<0>(connected)); ec) co_return ec.message();
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        co_return std::string();
    }

    asio::awaitable<std::string> open(tcp::socket& socket) { co_return co_await connect(socket); }

    asio::awaitable<std::string> open(asio::ssl::stream<tcp::socket>& stream) {
        if (auto error = co_await connect(stream.next_layer()); !error.empty()) co_return error;
        SSL_set_tlsext_host_name(stream.native_handle(), options.address.host.c_str());
        stream.set_verify_callback(asio::ssl::host_name_verification(options.address.host));
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        deadline.expires_after(options.request_timeout);
        auto shaken = co_await (stream.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable)) ||
                                deadline.async_wait(as_tuple(use_awaitable)));
        if (shaken.index() == 1) co_return "tls: handshake timed out";
        if (auto ec = std::get<0>(std::get<0>(shaken)); ec) co_return "tls: " + ec.message();
        co_return std::string();
    }

    // Sends `commands` and reads one reply to each; the first error reply or
    // I/O error as text, empty when all succeeded.
    template <typename Stream>
    asio::awaitable<std::string> exchange(Stream& stream, redisReader* reader, const std::vector<std::string>& commands) {
        std::string out;
        for (const auto& c : commands) out += c;
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(out), as_tuple(use_awaitable));
        if (wec) co_return io_error_text(wec);
        std::size_t answered = 0;
        std::array<char, 4096> buf{};
        while (answered < commands.size()) {
            void* raw = nullptr;
            if (redisReaderGetReply(reader, &raw) != REDIS_OK) co_return "protocol error";
            if (!raw) {
                auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
                if (rec) co_return io_error_text(rec);
                redisReaderFeed(reader, buf.data(), n);
                continue;
            }
            const Reply reply = copy_reply(static_cast<redisReply*>(raw));
            freeReplyObject(raw);
            if (reply.is_error()) co_return "redis: " + reply.text;
            ++answered;
        }
        co_return std::string();
    }

    // One connection, from connecting until it fails; the failure as text.
    template <typename Stream>
    asio::awaitable<std::string> session(Stream& stream, bool& was_up) {
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(redisReaderCreate(), &redisReaderFree);
        if (!reader) co_return "out of memory";

        auto opened = co_await open(stream);
        if (!opened.empty()) co_return opened;

        std::vector<std::string> setup;
        if (!options.password.empty()) setup.push_back(format_command({"AUTH", options.password}));
        setup.push_back(format_command({"SELECT", std::to_string(options.address.db)}));
        for (const auto& s : scripts()) setup.push_back(format_command({"SCRIPT", "LOAD", s.text}));
        deadline.expires_after(options.request_timeout);
        auto ready = co_await (exchange(stream, reader.get(), setup) || deadline.async_wait(as_tuple(use_awaitable)));
        if (ready.index() == 1) co_return "no reply to the connection set-up";
        if (auto error = std::get<0>(ready); !error.empty()) co_return error;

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
            if (!inflight.empty() &&
                std::chrono::steady_clock::now() - inflight.front()->sent > options.request_timeout * 2) {
                co_return std::string("no reply in time");
            }
        }
    }

    RedisOptions options;
    std::atomic<std::int64_t> pinned_time{0};  // 0: the Redis clock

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

// ---- address ---------------------------------------------------------------

std::expected<RedisAddress, std::string> parse_redis_url(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid sessions URL \"{}\": {}", text, why));
    };
    RedisAddress out;
    std::string_view rest = text;
    if (rest.starts_with("redis://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("rediss://")) {
        out.tls = true;
        rest.remove_prefix(9);
    } else {
        return invalid("expected memory, redis://HOST[:PORT][/DB] or rediss://HOST[:PORT][/DB]");
    }
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) {
        // Not echoed: the text holds a password.
        return std::unexpected(std::string(
            "invalid sessions URL: a user or password in the URL is not accepted; use --sessions-password-file"));
    }
    if (slash != std::string_view::npos) {
        const auto db = rest.substr(slash + 1);
        const auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), out.db);
        if (db.empty() || ec != std::errc() || end != db.data() + db.size()) {
            return invalid("the database must be a number");
        }
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return invalid("unclosed '[' in the host");
        out.host = std::string(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return invalid("expected ':' after the IPv6 address");
        if (!after.empty()) port = after.substr(1);
        if (after == ":") return invalid("the port must be a number from 1 to 65535");
    } else {
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return invalid("the port must be a number from 1 to 65535");
        }
    }
    if (out.host.empty()) return invalid("the host is missing");
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return invalid("the port must be a number from 1 to 65535");
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

std::string to_url(const RedisAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}/{}", address.tls ? "rediss" : "redis", v6 ? "[" : "", address.host, v6 ? "]" : "",
                       address.port, address.db);
}

// ---- operations ------------------------------------------------------------

namespace {

using Result32 = std::expected<std::uint32_t, std::string>;

std::string malformed() { return "redis: malformed script reply"; }

const std::string& text_at(const Reply& r, std::size_t i) {
    static const std::string empty;
    return i < r.elements.size() ? r.elements[i].text : empty;
}

long long int_at(const Reply& r, std::size_t i) { return i < r.elements.size() ? r.elements[i].integer : 0; }

std::int64_t number(const std::string& text) {
    std::int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

std::uint32_t count_of(long long v) { return v < 0 ? 0 : static_cast<std::uint32_t>(v); }

std::string prefix_of(std::string_view token) { return std::string(token.substr(0, TOKEN_PREFIX_LEN)); }

// Logs what the script's eviction removed (its first element).
void log_evicted(const Reply& r, const EvictionObserver& observer) {
    if (r.elements.empty()) return;
    const auto& triples = r.elements[0].elements;  // license, product, token of each
    const auto removed = triples.size() / 3;
    if (removed == 0) return;
    log::info(TARGET, "evicted stale sessions", {field("removed", removed)});
    if (!observer) return;
    std::vector<Released> released;
    released.reserve(removed);
    for (std::size_t i = 0; i + 2 < triples.size(); i += 3) {
        released.push_back(Released{.license_id = triples[i].text,
                                    .product_id = triples[i + 1].text,
                                    .token_prefix = triples[i + 2].text.substr(0, TOKEN_PREFIX_LEN)});
    }
    observer(released);
}

// The script's reply: an array with the evicted sessions first.
std::expected<Reply, std::string> checked(const EvictionObserver& observer, std::expected<Reply, std::string> reply) {
    if (!reply) return reply;
    if (reply->kind != Reply::Kind::Array || reply->elements.empty() ||
        reply->elements[0].kind != Reply::Kind::Array) {
        return std::unexpected(malformed());
    }
    log_evicted(*reply, observer);
    return reply;
}

}  // namespace

RedisBackend::RedisBackend(RedisOptions options) : link_(std::make_unique<Link>(std::move(options))) {}

RedisBackend::~RedisBackend() = default;

bool RedisBackend::wait_connected(std::chrono::milliseconds timeout) { return link_->wait_connected(timeout); }

void RedisBackend::set_eviction_observer(EvictionObserver observer) { observer_ = std::move(observer); }

void RedisBackend::pin_clock(std::int64_t seconds) { link_->pinned_time.store(seconds); }

std::string RedisBackend::describe() const { return to_url(link_->options.address); }

RedisBackend::Result<std::optional<Grant>> RedisBackend::checkout_best(std::string_view product_id,
                                                                      std::span<const Candidate> candidates,
                                                                      std::string_view peer, std::string_view subject) {
    auto token = random_session_token();
    if (!token) return std::unexpected(std::move(token.error()));
    std::vector<std::string> args{std::string(product_id), *token, std::string(peer), std::string(subject)};
    for (const auto& c : candidates) {
        args.emplace_back(c.license_id);
        args.push_back(std::to_string(c.max_seats));
    }
    auto reply = checked(observer_, link_->call(Script::Checkout, std::move(args)));
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto chosen = int_at(*reply, 1);
    if (chosen <= 0) return std::nullopt;
    if (static_cast<std::size_t>(chosen) > candidates.size() || reply->elements.size() < 5) {
        return std::unexpected(malformed());
    }
    const auto now = int_at(*reply, 2);
    return Grant{static_cast<std::size_t>(chosen - 1),
                 CheckoutResult{*token, now, now + SESSION_TTL_SECS, count_of(int_at(*reply, 3)),
                                count_of(int_at(*reply, 4))}};
}

RedisBackend::Result<std::optional<HeartbeatResult>> RedisBackend::heartbeat(std::string_view token,
                                                                            std::string_view peer) {
    auto reply = checked(observer_, link_->call(Script::Heartbeat, {std::string(token), std::string(peer)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->elements.size() < 5) return std::nullopt;
    const auto now = int_at(*reply, 3);
    return HeartbeatResult{text_at(*reply, 1), text_at(*reply, 2), now, now + SESSION_TTL_SECS,
                           count_of(int_at(*reply, 4))};
}

RedisBackend::Result<std::optional<CheckinResult>> RedisBackend::checkin(std::string_view token) {
    auto reply = checked(observer_, link_->call(Script::Checkin, {std::string(token)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->elements.size() < 5) return std::nullopt;
    return CheckinResult{text_at(*reply, 1), text_at(*reply, 2), count_of(int_at(*reply, 3)),
                         count_of(int_at(*reply, 4))};
}

RedisBackend::Result<std::uint32_t> RedisBackend::active_count(std::string_view license_id,
                                                               std::string_view product_id) {
    auto reply = checked(observer_, link_->call(Script::Count, {std::string(license_id), std::string(product_id)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return count_of(int_at(*reply, 1));
}

RedisBackend::Result<std::uint32_t> RedisBackend::evict_stale() {
    auto reply = checked(observer_, link_->call(Script::Evict, {}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return static_cast<std::uint32_t>(reply->elements[0].elements.size() / 3);
}

RedisBackend::Result<Snapshot> RedisBackend::snapshot() {
    auto reply = checked(observer_, link_->call(Script::Snapshot, {}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    constexpr std::size_t FIELDS = 8;
    Snapshot out;
    out.server_time = int_at(*reply, 1);
    std::map<std::pair<std::string, std::string>, PoolInfo> pools;  // by license_id, then product_id (bytes)
    for (std::size_t at = 2; at + FIELDS <= reply->elements.size(); at += FIELDS) {
        auto field_at = [&](std::size_t i) -> const std::string& { return text_at(*reply, at + i); };
        auto& pool = pools[{field_at(1), field_at(2)}];
        pool.license_id = field_at(1);
        pool.product_id = field_at(2);
        const auto heartbeat = number(field_at(7));
        const auto expires = heartbeat + SESSION_TTL_SECS;
        if (expires > out.server_time) ++pool.seats_in_use;
        pool.sessions.push_back(SessionInfo{prefix_of(field_at(0)), field_at(3), field_at(4), field_at(5),
                                            number(field_at(6)), heartbeat, expires});
    }
    out.pools.reserve(pools.size());
    for (auto& [key, pool] : pools) {
        std::ranges::sort(pool.sessions, [](const SessionInfo& a, const SessionInfo& b) {
            return std::tie(a.checked_out_at, a.token_prefix) < std::tie(b.checked_out_at, b.token_prefix);
        });
        out.pools.push_back(std::move(pool));
    }
    return out;
}

std::expected<std::optional<Released>, ReleaseError> RedisBackend::release_prefix(std::string_view prefix) {
    if (prefix.size() < TOKEN_PREFIX_LEN) {
        return std::unexpected(ReleaseError{ReleaseError::Kind::ShortPrefix, std::string(SHORT_PREFIX_ERROR)});
    }
    auto reply = checked(observer_, link_->call(Script::ReleasePrefix, {std::string(prefix)}));
    if (!reply) return std::unexpected(ReleaseError{ReleaseError::Kind::Store, std::move(reply.error())});
    const auto& outcome = text_at(*reply, 1);
    if (outcome == "ambiguous") {
        return std::unexpected(ReleaseError{ReleaseError::Kind::AmbiguousPrefix, std::string(AMBIGUOUS_PREFIX_ERROR)});
    }
    if (outcome != "released") return std::nullopt;
    return Released{text_at(*reply, 2), text_at(*reply, 3), prefix_of(text_at(*reply, 4))};
}

RedisBackend::Result<std::vector<Released>> RedisBackend::release_license(std::string_view license_id) {
    auto reply = checked(observer_, link_->call(Script::ReleaseLicense, {std::string(license_id)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::vector<Released> out;
    for (std::size_t at = 1; at + 3 <= reply->elements.size(); at += 3) {
        out.push_back(Released{text_at(*reply, at), text_at(*reply, at + 1), prefix_of(text_at(*reply, at + 2))});
    }
    return out;
}

RedisBackend::Result<std::uint32_t> RedisBackend::release_all() {
    auto reply = checked(observer_, link_->call(Script::ReleaseAll, {}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return count_of(int_at(*reply, 1));
}

}  // namespace license_server::seat::session
