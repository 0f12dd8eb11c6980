// wire::read_frame over a scripted stream that delivers the fuzzer's bytes in
// the fuzzer's chunks and ends or fails wherever the fuzzer says. Frames are
// read until the first error; each outcome must be what the bytes before the
// stream's first end or failure dictate:
//   - a frame is returned only when the bytes hold a complete frame with a
//     valid length, and its payload is exactly those bytes;
//   - the reader never consumes a byte past the frame it returns;
//   - an end of stream gives Closed (between frames), IncompleteHeader or
//     Incomplete with the right counts, EmptyFrame and FrameTooLarge come from
//     the header alone, and a failure gives Io with the stream's own error.
//
// Input: byte 0 picks the largest read (0: unlimited), then steps follow,
// each a tag byte:
//   tag % 8 in 0..2  data: the next tag / 8 + 1 bytes (1 to 32)
//   tag % 8 == 3     fill: u16 + 1 copies of the next byte, times 256 when
//                    tag >= 0x80 (big frames, up to 16 MiB and beyond)
//   tag % 8 == 4     a read interrupted (EINTR), which the reader retries
//   tag % 8 == 5     end of stream
//   tag % 8 == 6     connection reset
//   tag % 8 == 7     a TLS peer gone without close notification (an end)
#include "fuzz_support.hpp"

#include "scripted_stream.hpp"

#include "license_core/wire.hpp"

#include <asio/io_context.hpp>
#include <asio/ssl/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wire = license_core::wire;
using wire::WireError;

namespace {

constexpr std::size_t MAX_STREAM_BYTES = 20u << 20;
constexpr int MAX_FRAMES = 64;
// Reads one input may cost: one-byte reads of a 16 MiB frame would take
// minutes and prove nothing more than a few thousand do.
constexpr std::size_t MAX_READS = 200000;

// The expected outcome of one read_frame: a payload, or an error.
struct Expected {
    std::optional<wire::Bytes> payload;
    std::optional<WireError> error;
};

// What read_frame must return given the bytes left before the first end or
// failure (`bytes` from `pos`) and that end or failure (`terminal`: an end of
// stream when it is eof or stream_truncated).
Expected model(const std::vector<std::uint8_t>& bytes, std::size_t& pos, const std::error_code& terminal) {
    const bool end = terminal == asio::error::eof || terminal == asio::ssl::error::stream_truncated;
    const std::size_t left = bytes.size() - pos;
    auto stop = [&](WireError e) { return Expected{std::nullopt, end ? std::move(e) : WireError(WireError::Io{terminal})}; };
    if (left == 0) return stop(WireError::Closed{});
    if (left < wire::HEADER_LEN) return stop(WireError::IncompleteHeader{left});
    const std::size_t length = (std::size_t{bytes[pos]} << 24) | (std::size_t{bytes[pos + 1]} << 16) |
                               (std::size_t{bytes[pos + 2]} << 8) | std::size_t{bytes[pos + 3]};
    if (length == 0) return Expected{std::nullopt, WireError(WireError::EmptyFrame{})};
    if (length > wire::MAX_FRAME_LEN) return Expected{std::nullopt, WireError(WireError::FrameTooLarge{})};
    if (left - wire::HEADER_LEN < length) return stop(WireError::Incomplete{length, left - wire::HEADER_LEN});
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(pos + wire::HEADER_LEN);
    wire::Bytes payload(first, first + static_cast<std::ptrdiff_t>(length));
    pos += wire::HEADER_LEN + length;
    return Expected{std::move(payload), std::nullopt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    asio::io_context io;
    test_support::ScriptedStream stream(io.get_executor());
    const std::uint8_t max_read = in.byte();
    if (max_read != 0) stream.set_max_read(max_read);

    // The script, and the model's view of it: the bytes before the first end
    // or failure, and that end or failure.
    std::vector<std::uint8_t> bytes;
    std::optional<std::error_code> terminal;
    std::size_t total = 0;
    while (in.remaining() > 0) {
        const std::uint8_t tag = in.byte();
        switch (tag % 8) {
            case 0:
            case 1:
            case 2: {
                auto chunk = in.take(tag / 8 + 1u);
                stream.data(chunk);
                if (!terminal) bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                total += chunk.size();
                break;
            }
            case 3: {
                const std::size_t count = (std::size_t{in.u16()} + 1) * (tag >= 0x80 ? 256 : 1);
                if (total + count > MAX_STREAM_BYTES) return 0;
                if (max_read != 0 && (total + count) / max_read > MAX_READS) return 0;
                const std::vector<std::uint8_t> chunk(count, in.byte());
                stream.data(chunk);
                if (!terminal) bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                total += count;
                break;
            }
            case 4:
                stream.error(asio::error::interrupted);
                break;
            case 5:
                stream.end();
                if (!terminal) terminal = asio::error::eof;
                break;
            case 6:
                stream.error(asio::error::connection_reset);
                if (!terminal) terminal = asio::error::connection_reset;
                break;
            case 7:
                stream.error(asio::ssl::error::stream_truncated);
                if (!terminal) terminal = asio::ssl::error::stream_truncated;
                break;
        }
    }
    if (max_read != 0 && total / max_read > MAX_READS) return 0;
    // A script used up reads as end of stream.
    if (!terminal) terminal = asio::error::eof;

    std::size_t pos = 0;
    for (int i = 0; i < MAX_FRAMES; ++i) {
        auto got = test_support::run_awaitable(io, wire::read_frame(stream));
        const Expected want = model(bytes, pos, *terminal);
        if (want.payload) {
            fuzz::check(got.has_value(), "a complete frame is read", [&] { return got ? std::string() : got.error().debug() + " at byte " + std::to_string(pos); });
            fuzz::check(*got == *want.payload, "the payload is the frame's bytes");
            fuzz::check(stream.bytes_read() == pos, "nothing past the frame is read", [&] { return std::to_string(stream.bytes_read()) + " read, frame ends at " + std::to_string(pos); });
            continue;
        }
        fuzz::check(!got.has_value(), "no frame without a complete frame's bytes", [&] { return got ? "payload of " + std::to_string(got->size()) + " bytes" : std::string(); });
        fuzz::check(got.error() == *want.error, "the error kind", [&] { return "got " + got.error().debug() + ", want " + want.error->debug(); });
        break;
    }
    return 0;
}
