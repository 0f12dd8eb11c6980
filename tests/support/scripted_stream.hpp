// An in-memory Asio async stream driven by a script, for testing code that is
// generic over streams (framing, connection handling) without sockets.
//
// Read side: a queue of steps. A data step is delivered over as many reads as
// the reader's buffers need, but one read never crosses into the next step, so
// a script of chunks models how data arrives. Other steps make one read end the
// stream, fail with an error, or never complete until cancelled. Once the
// script is used up every read reports end of stream.
//
// Write side: accepts everything unless told to accept at most n bytes per
// write, or to stop after a number of bytes (with an error, or by accepting
// zero bytes).
//
// Completions are posted to the stream's executor, never run inline. Not
// thread safe: use from one io_context thread, and destroy the stream before
// its io_context (a hung read keeps its handler until then).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace test_support {

class ScriptedStream {
public:
    using executor_type = asio::any_io_executor;

    explicit ScriptedStream(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // ---- script of the read side ------------------------------------------
    ScriptedStream& data(std::span<const std::uint8_t> bytes);
    ScriptedStream& data(std::string_view bytes);
    ScriptedStream& data(std::initializer_list<std::uint8_t> bytes) { return data(std::span(bytes.begin(), bytes.size())); }
    // The next read reports end of stream (0 bytes, asio::error::eof).
    ScriptedStream& end();
    // The next read fails with `ec` and 0 bytes.
    ScriptedStream& error(std::error_code ec);
    // The next read never completes unless its operation is cancelled; it then
    // completes with asio::error::operation_aborted.
    ScriptedStream& hang();

    // Delivers at most `n` bytes per read (1: one byte per read).
    void set_max_read(std::size_t n) { max_read_ = n; }

    // ---- write side ---------------------------------------------------------
    // Accepts at most `n` bytes per write.
    void set_max_write(std::size_t n) { max_write_ = n; }
    // After `accepted` bytes in total, every write completes with `ec` and 0
    // bytes; with no error code it completes with success and 0 bytes.
    void fail_writes_after(std::size_t accepted, std::error_code ec = {}) {
        write_limit_ = accepted;
        write_error_ = ec;
    }

    // ---- observations -------------------------------------------------------
    [[nodiscard]] const std::vector<std::uint8_t>& written() const { return written_; }
    [[nodiscard]] std::size_t write_calls() const { return write_calls_; }
    [[nodiscard]] std::size_t read_calls() const { return read_calls_; }
    [[nodiscard]] std::size_t bytes_read() const { return bytes_read_; }
    // Bytes of data steps not yet delivered.
    [[nodiscard]] std::size_t unread() const;
    // The largest buffer a single read offered.
    [[nodiscard]] std::size_t largest_read_request() const { return largest_read_request_; }

    executor_type get_executor() const { return executor_; }

    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& bufs) {
                std::size_t capacity = asio::buffer_size(bufs);
                ++read_calls_;
                largest_read_request_ = std::max(largest_read_request_, capacity);
                if (!script_.empty() && script_.front().kind == Step::Kind::Hang) {
                    script_.pop_front();
                    park(std::move(handler));
                    return;
                }
                std::vector<std::uint8_t> chunk;
                const std::error_code ec = next_read(std::min(capacity, max_read_), chunk);
                asio::buffer_copy(bufs, asio::buffer(chunk));
                complete(std::move(handler), ec, chunk.size());
            },
            token, buffers);
    }

    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& bufs) {
                ++write_calls_;
                std::vector<std::uint8_t> offered(asio::buffer_size(bufs));
                asio::buffer_copy(asio::buffer(offered), bufs);
                std::size_t n = std::min(offered.size(), max_write_);
                std::error_code ec;
                if (write_limit_ && written_.size() + n > *write_limit_) {
                    n = *write_limit_ - std::min(*write_limit_, written_.size());
                    if (n == 0) ec = write_error_;
                }
                written_.insert(written_.end(), offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(n));
                complete(std::move(handler), ec, n);
            },
            token, buffers);
    }

private:
    struct Step {
        enum class Kind { Data, End, Error, Hang } kind;
        std::vector<std::uint8_t> bytes;
        std::size_t offset = 0;
        std::error_code ec;
    };

    // Takes up to `max` bytes of the current step into `out`, or applies a
    // non-data step. Returns the error of the read.
    std::error_code next_read(std::size_t max, std::vector<std::uint8_t>& out);

    template <typename Handler>
    void complete(Handler handler, std::error_code ec, std::size_t n) {
        asio::post(executor_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
    }

    template <typename Handler>
    void park(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto parked = std::make_shared<std::optional<Handler>>(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([this, parked](asio::cancellation_type) {
                if (!*parked) return;
                auto h = std::move(**parked);
                parked->reset();
                complete(std::move(h), asio::error::operation_aborted, 0);
            });
        }
        parked_.push_back(std::move(parked));
    }

    asio::any_io_executor executor_;
    std::deque<Step> script_;
    std::size_t max_read_ = std::numeric_limits<std::size_t>::max();
    std::size_t max_write_ = std::numeric_limits<std::size_t>::max();
    std::optional<std::size_t> write_limit_;
    std::error_code write_error_;
    std::vector<std::uint8_t> written_;
    std::size_t write_calls_ = 0;
    std::size_t read_calls_ = 0;
    std::size_t bytes_read_ = 0;
    std::size_t largest_read_request_ = 0;
    // Keeps hung handlers alive until the stream goes away.
    std::vector<std::shared_ptr<void>> parked_;
};

// Runs the coroutine on `io` until it and everything it started are done, and
// returns its result (rethrowing an exception it let escape).
template <typename T>
T run_awaitable(asio::io_context& io, asio::awaitable<T> coroutine) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(coroutine), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace test_support
