// Framing of protocol messages on a byte stream: every message travels as a
// four-byte big-endian payload length followed by the message's compact JSON.
// The same code serves the seat server and the check client, over plain TCP,
// TLS or any other Asio async stream. The module keeps no state; one stream is
// read or written by one coroutine at a time. After an error the stream is left
// where the failure happened and is not fit for further frames.
#pragma once

#include "license_core/protocol.hpp"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace license_core::wire {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t HEADER_LEN = 4;
// Largest payload length allowed, inclusive.
inline constexpr std::size_t MAX_FRAME_LEN = std::size_t{1} << 24;
// Largest single read while collecting a payload.
inline constexpr std::size_t READ_CHUNK_LEN = 8192;
// A payload buffer is sized to the announced length at once only up to this.
inline constexpr std::size_t RESERVE_LIMIT = std::size_t{1} << 18;

// The error of every operation here.
class WireError {
public:
    struct Io {
        std::error_code error;
        bool operator==(const Io&) const = default;
    };
    struct Closed {
        bool operator==(const Closed&) const = default;
    };
    struct FrameTooLarge {
        bool operator==(const FrameTooLarge&) const = default;
    };
    struct EmptyFrame {
        bool operator==(const EmptyFrame&) const = default;
    };
    struct IncompleteHeader {
        std::size_t actual = 0;  // header bytes received, 1 to 3
        bool operator==(const IncompleteHeader&) const = default;
    };
    struct Incomplete {
        std::size_t expected = 0;  // the announced length
        std::size_t actual = 0;    // payload bytes received
        bool operator==(const Incomplete&) const = default;
    };
    struct Json {
        std::string message;
        bool operator==(const Json&) const = default;
    };
    using Kind = std::variant<Io, Closed, FrameTooLarge, EmptyFrame, IncompleteHeader, Incomplete, Json>;

    template <typename T>
        requires std::is_constructible_v<Kind, T>
    WireError(T kind) : kind_(std::move(kind)) {}  // NOLINT: each variant converts implicitly

    [[nodiscard]] const Kind& kind() const { return kind_; }
    template <typename T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(kind_);
    }
    template <typename T>
    [[nodiscard]] const T* get_if() const {
        return std::get_if<T>(&kind_);
    }

    // "io: ...", "connection closed", "frame too large", "empty frame",
    // "incomplete frame header: got 2 of 4 bytes",
    // "incomplete frame: expected 10 bytes, got 7", "json: ...".
    [[nodiscard]] std::string display() const;
    // The variant name and its fields: "Incomplete { expected: 10, actual: 7 }".
    [[nodiscard]] std::string debug() const;

    bool operator==(const WireError&) const = default;

private:
    Kind kind_;
};

// The I/O error of a write that accepted no bytes: "failed to write whole buffer".
std::error_code write_zero_error();

// ---- messages ------------------------------------------------------------

// The message's compact JSON, or Json with the writer's message.
std::expected<Bytes, WireError> encode_message(const protocol::ClientMessage& message);
std::expected<Bytes, WireError> encode_message(const protocol::ServerMessage& message);

// The payload must be exactly one message of the direction, with white space
// around it only; anything else is Json with the reader's message. Time and
// memory are linear in the payload's size, whatever its shape. The client
// messages are read as the seat server reads them
// (protocol::request_from_json_for_server: a checkout request's licence texts
// are checked, not kept).
std::expected<protocol::ClientMessage, WireError> decode_client_message(std::span<const std::uint8_t> payload);
std::expected<protocol::ServerMessage, WireError> decode_server_message(std::span<const std::uint8_t> payload);

// decode_message<protocol::ClientMessage> (the seat server's side) and
// decode_message<protocol::ServerMessage> (the client's side).
template <typename Message>
std::expected<Message, WireError> decode_message(std::span<const std::uint8_t> payload) {
    if constexpr (std::is_same_v<Message, protocol::ClientMessage>) {
        return decode_client_message(payload);
    } else {
        static_assert(std::is_same_v<Message, protocol::ServerMessage>, "no decoder for this type");
        return decode_server_message(payload);
    }
}

// ---- frames --------------------------------------------------------------

// The empty buffer that read_payload_async fills: room for `length` bytes at
// once when length <= reserve_limit, otherwise no room yet (it grows with the
// data that arrives). FrameTooLarge when the memory cannot be obtained.
std::expected<Bytes, WireError> payload_buffer(std::size_t length, std::size_t reserve_limit = RESERVE_LIMIT);

namespace detail {

// A read that found the stream ended: a plain end of file, or a TLS peer that
// closed the connection without the close notification.
bool is_end_of_stream(const std::error_code& ec);

// Appends a received chunk to a payload buffer heading for `length` bytes,
// growing it at most to twice what has arrived and never beyond `length`.
// FrameTooLarge when memory runs out.
std::expected<void, WireError> append_chunk(Bytes& buffer, std::size_t length, std::span<const std::uint8_t> chunk);

// Writes the whole buffer, repeating partial writes.
template <typename AsyncWriteStream>
asio::awaitable<std::expected<void, WireError>> write_all(AsyncWriteStream& stream, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        auto [ec, n] = co_await stream.async_write_some(asio::buffer(data.data() + done, data.size() - done),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
        done += n;
        if (ec == asio::error::interrupted) continue;
        if (ec) co_return std::unexpected(WireError(WireError::Io{ec}));
        if (n == 0) co_return std::unexpected(WireError(WireError::Io{write_zero_error()}));
    }
    co_return std::expected<void, WireError>{};
}

}  // namespace detail

// Sends one frame: the length header, then the payload. Asio's streams (TCP
// and asio::ssl::stream) hand the bytes to the socket before a write
// completes, so once this returns nothing is left to flush. A payload longer
// than MAX_FRAME_LEN fails with FrameTooLarge before anything is written.
// `payload` must stay alive until the returned awaitable completes.
template <typename AsyncWriteStream>
asio::awaitable<std::expected<void, WireError>> write_frame(AsyncWriteStream& stream,
                                                            std::span<const std::uint8_t> payload) {
    if (payload.size() > MAX_FRAME_LEN) co_return std::unexpected(WireError(WireError::FrameTooLarge{}));
    const auto n = static_cast<std::uint32_t>(payload.size());
    const std::array<std::uint8_t, HEADER_LEN> header{static_cast<std::uint8_t>(n >> 24),
                                                      static_cast<std::uint8_t>(n >> 16),
                                                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    if (auto r = co_await detail::write_all(stream, header); !r) co_return r;
    co_return co_await detail::write_all(stream, payload);
}

// Collects exactly `length` payload bytes through one reused 8 KiB chunk
// buffer, reading at most READ_CHUNK_LEN bytes at a time. End of stream before
// the last byte is Incomplete; a length above MAX_FRAME_LEN is FrameTooLarge
// without reading. The whole length is allocated before reading when it is at
// most `reserve_limit` (a caller that has budgeted the memory passes
// MAX_FRAME_LEN), else the buffer grows with what arrives.
template <typename AsyncReadStream>
asio::awaitable<std::expected<Bytes, WireError>> read_payload_async(AsyncReadStream& stream, std::size_t length,
                                                                    std::size_t reserve_limit = RESERVE_LIMIT) {
    if (length > MAX_FRAME_LEN) co_return std::unexpected(WireError(WireError::FrameTooLarge{}));
    auto buffer = payload_buffer(length, reserve_limit);
    if (!buffer) co_return std::move(buffer);
    std::array<std::uint8_t, READ_CHUNK_LEN> chunk;
    while (buffer->size() < length) {
        const std::size_t want = std::min(length - buffer->size(), chunk.size());
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk.data(), want),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
        if (n > 0) {
            if (auto r = detail::append_chunk(*buffer, length, std::span(chunk.data(), n)); !r) {
                co_return std::unexpected(std::move(r.error()));
            }
        }
        if (ec == asio::error::interrupted) continue;
        if (ec && !detail::is_end_of_stream(ec)) co_return std::unexpected(WireError(WireError::Io{ec}));
        if (n == 0 && buffer->size() < length) {
            co_return std::unexpected(WireError(WireError::Incomplete{length, buffer->size()}));
        }
    }
    co_return std::move(buffer);
}

// Receives a frame's header and returns the payload length it announces,
// reading nothing of the payload: Closed when the stream ends before the
// first byte, IncompleteHeader within it, EmptyFrame for 0 and FrameTooLarge
// above MAX_FRAME_LEN. May be abandoned at any suspension point.
template <typename AsyncReadStream>
asio::awaitable<std::expected<std::size_t, WireError>> read_frame_length(AsyncReadStream& stream) {
    std::array<std::uint8_t, HEADER_LEN> header{};
    std::size_t got = 0;
    while (got < HEADER_LEN) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(header.data() + got, HEADER_LEN - got),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
        got += n;
        if (ec == asio::error::interrupted) continue;
        if (ec && !detail::is_end_of_stream(ec)) co_return std::unexpected(WireError(WireError::Io{ec}));
        if (n == 0 && got < HEADER_LEN) {
            if (got == 0) co_return std::unexpected(WireError(WireError::Closed{}));
            co_return std::unexpected(WireError(WireError::IncompleteHeader{got}));
        }
    }
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    if (length == 0) co_return std::unexpected(WireError(WireError::EmptyFrame{}));
    if (length > MAX_FRAME_LEN) co_return std::unexpected(WireError(WireError::FrameTooLarge{}));
    co_return length;
}

// Receives one frame and returns its payload. May be abandoned at any
// suspension point (for example under a time limit); the partial frame is then
// lost with the stream.
template <typename AsyncReadStream>
asio::awaitable<std::expected<Bytes, WireError>> read_frame(AsyncReadStream& stream) {
    auto length = co_await read_frame_length(stream);
    if (!length) co_return std::unexpected(std::move(length.error()));
    co_return co_await read_payload_async(stream, *length);
}

}  // namespace license_core::wire
