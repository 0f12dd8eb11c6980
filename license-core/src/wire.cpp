/*
 * Turns client and server messages into JSON payload bytes and back, and supplies helpers for
 * reading a payload in chunks: the first buffer, its growth and the test for the end of the
 * stream. Failures travel as a WireError, a variant that display renders as plain text and debug
 * as a kind with its named fields. When an announced length exceeds the caller's limit,
 * payload_buffer reserves nothing and append_chunk lets memory follow the bytes that really
 * arrive.
 */
#include "license_core/wire.hpp"

#include "license_core/fsutil.hpp"

#include <asio/ssl/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace license_core::wire {

namespace {

class WireCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "license_core::wire"; }
    std::string message(int) const override { return "failed to write whole buffer"; }
};

// JSON escaping keeps a quote or line break inside the text from breaking up the debug form.
// Invalid UTF-8 is replaced, where the library's default would throw.
std::string json_quoted(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename Message>
std::expected<Bytes, WireError> encode(const Message& message) {
    auto text = protocol::to_json(message);
    if (!text) return std::unexpected(WireError(WireError::Json{std::move(text.error())}));
    // Payload bytes only; no frame header is put in front.
    return Bytes(text->begin(), text->end());
}

template <typename Message>
std::expected<Message, WireError> decode(std::span<const std::uint8_t> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto message = protocol::from_json<Message>(text);
    if (!message) return std::unexpected(WireError(WireError::Json{std::move(message.error())}));
    return std::move(*message);
}

}  // namespace

std::error_code write_zero_error() {
    // An error_code keeps a pointer to its category, and categories compare by address, so there
    // must be one instance that outlives the codes. The value is 1 because 0 would test as no
    // error.
    static const WireCategory category;
    return {1, category};
}

std::string WireError::display() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Io>) {
                return "io: " + fsutil::os_error_text(k.error);
            } else if constexpr (std::is_same_v<K, Closed>) {
                return "connection closed";
            } else if constexpr (std::is_same_v<K, FrameTooLarge>) {
                return "frame too large";
            } else if constexpr (std::is_same_v<K, EmptyFrame>) {
                return "empty frame";
            } else if constexpr (std::is_same_v<K, IncompleteHeader>) {
                return fmt::format("incomplete frame header: got {} of {} bytes", k.actual, HEADER_LEN);
            } else if constexpr (std::is_same_v<K, Incomplete>) {
                return fmt::format("incomplete frame: expected {} bytes, got {}", k.expected, k.actual);
            } else {
                // Takes whatever kind is left, which is Json. A new kind without a message member
                // would fail to compile here.
                return "json: " + k.message;
            }
        },
        kind_);
}

std::string WireError::debug() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Io>) {
                return fmt::format("Io {{ error: {} ({}:{}) }}", json_quoted(k.error.message()), k.error.category().name(),
                                   k.error.value());
            } else if constexpr (std::is_same_v<K, Closed>) {
                return "Closed";
            } else if constexpr (std::is_same_v<K, FrameTooLarge>) {
                return "FrameTooLarge";
            } else if constexpr (std::is_same_v<K, EmptyFrame>) {
                return "EmptyFrame";
            } else if constexpr (std::is_same_v<K, IncompleteHeader>) {
                return fmt::format("IncompleteHeader {{ actual: {} }}", k.actual);
            } else if constexpr (std::is_same_v<K, Incomplete>) {
                return fmt::format("Incomplete {{ expected: {}, actual: {} }}", k.expected, k.actual);
            } else {
                return fmt::format("Json {{ message: {} }}", json_quoted(k.message));
            }
        },
        kind_);
}

std::expected<Bytes, WireError> encode_message(const protocol::ClientMessage& message) { return encode(message); }
std::expected<Bytes, WireError> encode_message(const protocol::ServerMessage& message) { return encode(message); }

// Requests go through a parser of their own rather than the decode template, which serves the
// replies.
std::expected<protocol::ClientMessage, WireError> decode_client_message(std::span<const std::uint8_t> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto message = protocol::request_from_json_for_server(text);
    if (!message) return std::unexpected(WireError(WireError::Json{std::move(message.error())}));
    return std::move(*message);
}

std::expected<protocol::ServerMessage, WireError> decode_server_message(std::span<const std::uint8_t> payload) {
    return decode<protocol::ServerMessage>(payload);
}

// The buffer comes back empty in either case; only its capacity differs. With a limit of 1000, a
// length of 800 reserves 800 bytes and a length of 5000 reserves none.
std::expected<Bytes, WireError> payload_buffer(std::size_t length, std::size_t reserve_limit) {
    Bytes buffer;
    if (length <= reserve_limit) {
        try {
            buffer.reserve(length);
        } catch (const std::bad_alloc&) {
            return std::unexpected(WireError(WireError::FrameTooLarge{}));
        } catch (const std::length_error&) {
            return std::unexpected(WireError(WireError::FrameTooLarge{}));
        }
    }
    return buffer;
}

namespace detail {

bool is_end_of_stream(const std::error_code& ec) {
    // A TLS peer that drops the connection without a closing alert yields stream_truncated, which
    // counts as the end just as eof does.
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

std::expected<void, WireError> append_chunk(Bytes& buffer, std::size_t length, std::span<const std::uint8_t> chunk) {
    const std::size_t needed = buffer.size() + chunk.size();
    if (needed > buffer.capacity()) {
        // Doubles the capacity but stops at the announced length, and never goes below what is
        // needed. With length 10000 and capacity 4096, needing 6000 gives 8192; needing 10000 next
        // gives 10000, not 16384.
        const std::size_t grown = std::min(std::max(needed, buffer.capacity() * 2), std::max(length, needed));
        try {
            buffer.reserve(grown);
        } catch (const std::bad_alloc&) {
            return std::unexpected(WireError(WireError::FrameTooLarge{}));
        } catch (const std::length_error&) {
            return std::unexpected(WireError(WireError::FrameTooLarge{}));
        }
    }
    // The capacity is already there, so this insert does not reallocate, and allocation failures
    // stay inside the try above.
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    return {};
}

}  // namespace detail

}  // namespace license_core::wire
