/*
 * Exercises the reading and writing of frames, a four-byte big-endian length followed by that many
 * payload bytes, and the JSON messages carried in them. A framing test scripts data, ends, errors
 * or a hang on a ScriptedStream, runs read or write coroutines on an io_context, and checks the
 * results and often what the stream saw. The memory tests rely on global allocation functions
 * replaced for the whole program, which measure and refuse only while an AllocationProbe is
 * active. That state is global, so probes must not overlap.
 */
#include "license_core/wire.hpp"

#include "scripted_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

// ---- allocation probe ------------------------------------------------------
// The framing code promises how much memory an announced length may reserve
// and that running out of memory is a refused frame, not a crash. The global
// allocation functions of this test program record the largest single request
// and can refuse requests above a size while a probe is active.

namespace {
// These are constant-initialised, so operator new can read them even for allocations made before
// main starts.
std::atomic<bool> g_probe_active{false};
std::atomic<std::size_t> g_largest_request{0};
std::atomic<std::size_t> g_refuse_above{std::numeric_limits<std::size_t>::max()};
}  // namespace

// Replaces the global allocator, which std::vector's default allocator also goes through. The size
// is recorded before the refusal check, so a refused request still counts towards the largest.
void* operator new(std::size_t n) {
    if (g_probe_active.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest_request.load(std::memory_order_relaxed);
        // A failed exchange reloads seen with the current maximum, so the loop ends either when n
        // is stored or when another thread has recorded something at least as large. The maximum
        // never goes down here.
        while (n > seen && !g_largest_request.compare_exchange_weak(seen, n)) {
        }
        if (n > g_refuse_above.load(std::memory_order_relaxed)) throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like a failure, so a zero-size request asks for
    // one byte. operator new must return a valid pointer or throw.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both the plain and the sized delete
// have to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace license_core;
using wire::Bytes;
using wire::WireError;
using test_support::ScriptedStream;

// Measures allocations for the length of a scope. Tests keep that scope tight around the read,
// because whatever else allocates inside it, on any thread, is counted and may be refused. By
// default the limit is the largest size_t, so nothing is refused.
class AllocationProbe {
public:
    explicit AllocationProbe(std::size_t refuse_above = std::numeric_limits<std::size_t>::max()) {
        g_largest_request = 0;
        g_refuse_above = refuse_above;
        // Switched on last, so that the old maximum and limit are gone before the first request is
        // looked at.
        g_probe_active = true;
    }
    ~AllocationProbe() {
        g_probe_active = false;
        g_refuse_above = std::numeric_limits<std::size_t>::max();
    }
    // A copy's destructor would switch off measuring while the first probe was still in use.
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;
    std::size_t largest() const { return g_largest_request; }
};

// Builds the length prefix with the most significant byte first; the casts keep the low eight bits
// of each shift. For example 20000, which is 0x4E20, becomes 00 00 4E 20.
Bytes header(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Test data that shows up swapped or repeated blocks. i * 7 alone would repeat every 256 bytes;
// the i / 251 term shifts it, so byte 0 is 0 but byte 256 is 1792 + 1, which is 1 after the cast.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return out;
}

class WireTest : public testing::Test {
protected:
    // Reads one frame and leaves the rest of the script on the stream, so a second call carries on
    // where the first stopped.
    std::expected<Bytes, WireError> read(ScriptedStream& stream) {
        return test_support::run_awaitable(io_, wire::read_frame(stream));
    }
    std::expected<void, WireError> write(ScriptedStream& stream, const Bytes& payload) {
        return test_support::run_awaitable(io_, wire::write_frame(stream, std::span<const std::uint8_t>(payload)));
    }

    // Declared before stream_, whose initialiser takes the executor from it.
    asio::io_context io_;
    ScriptedStream stream_{io_.get_executor()};
};

// ---- reading ---------------------------------------------------------------

TEST_F(WireTest, LargestFrameIsReadInFullThroughSmallChunks) {
    const Bytes payload = pattern(wire::MAX_FRAME_LEN);
    stream_.data(header(static_cast<std::uint32_t>(wire::MAX_FRAME_LEN))).data(payload);
    auto got = read(stream_);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(*got == payload);
    EXPECT_EQ(stream_.unread(), 0u);
    // The payload must be asked for in pieces: no single read may request more than
    // READ_CHUNK_LEN, however long the announced frame is.
    EXPECT_LE(stream_.largest_read_request(), wire::READ_CHUNK_LEN);
}

TEST_F(WireTest, OversizedLengthIsRefusedBeforeAnyPayloadIsRead) {
    stream_.data(header(static_cast<std::uint32_t>(wire::MAX_FRAME_LEN + 1))).data(pattern(100));
    auto got = read(stream_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), WireError(WireError::FrameTooLarge{}));
    EXPECT_EQ(got.error().display(), "frame too large");
    // Only the header was consumed; all 100 payload bytes are still unread, so the refusal rests
    // on the length alone.
    EXPECT_EQ(stream_.bytes_read(), 4u);
    EXPECT_EQ(stream_.unread(), 100u);
}

// Where the stream ends decides the error: before any byte it is Closed, within the header
// IncompleteHeader with the bytes received, and after it Incomplete with both counts. The header
// count adds up across reads, so one byte and then two give 3. A zero length is an error of its
// own even when more data follows.
TEST_F(WireTest, EndsAndShortFramesAreClassified) {
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;  // then end of stream
        WireError error;
        std::string display;
    };
    const Case cases[] = {
        {"nothing", {}, WireError::Closed{}, "connection closed"},
        {"zero length", {header(0), bytes_of("{}")}, WireError::EmptyFrame{}, "empty frame"},
        {"one header byte", {{0x00}}, WireError::IncompleteHeader{1}, "incomplete frame header: got 1 of 4 bytes"},
        {"two header bytes", {{0x00, 0x00}}, WireError::IncompleteHeader{2},
         "incomplete frame header: got 2 of 4 bytes"},
        {"three header bytes in two reads", {{0x00}, {0x00, 0x01}}, WireError::IncompleteHeader{3},
         "incomplete frame header: got 3 of 4 bytes"},
        {"10 announced, 7 sent", {header(10), pattern(7)}, WireError::Incomplete{10, 7},
         "incomplete frame: expected 10 bytes, got 7"},
        {"header only", {header(5)}, WireError::Incomplete{5, 0}, "incomplete frame: expected 5 bytes, got 0"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        ScriptedStream stream(io.get_executor());
        for (const auto& chunk : c.chunks) stream.data(chunk);
        stream.end();
        auto got = test_support::run_awaitable(io, wire::read_frame(stream));
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name << ": " << got.error().debug();
        EXPECT_EQ(got.error().display(), c.display) << c.name;
    }
}

TEST_F(WireTest, FrameArrivingOneBytePerReadIsAssembled) {
    const Bytes payload = bytes_of(R"({"type":"checkin","session_token":"t"})");
    stream_.data(concat(header(static_cast<std::uint32_t>(payload.size())), payload));
    stream_.set_max_read(1);
    auto got = read(stream_);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, payload);
    // Four header bytes and 38 payload bytes at one byte per read make 42 calls, so no read is
    // wasted.
    EXPECT_EQ(stream_.read_calls(), 4 + payload.size());
}

TEST_F(WireTest, BackToBackFramesInOneChunkAreReadOneAtATime) {
    const Bytes first = pattern(20000);
    const Bytes second = bytes_of("second");
    stream_.data(concat(concat(header(20000), first), concat(header(6), second)));
    auto a = read(stream_);
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_TRUE(*a == first);
    // The second frame, 4 header and 6 payload bytes, must stay on the stream. A reader that took
    // more than its own frame would lose the start of the next one.
    EXPECT_EQ(stream_.unread(), 10u);
    auto b = read(stream_);
    ASSERT_TRUE(b.has_value()) << b.error().display();
    EXPECT_EQ(*b, second);
    auto c = read(stream_);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().is<WireError::Closed>());
}

TEST_F(WireTest, ReadErrorsAreIoAndInterruptedReadsAreRetried) {
    const auto reset = std::make_error_code(std::errc::connection_reset);
    {
        ScriptedStream s(io_.get_executor());
        // A reset in the middle of the header is reported as Io with its code, not as
        // IncompleteHeader, which is kept for a stream that ends.
        s.data({0x00, 0x00}).error(reset);
        auto got = read(s);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), WireError(WireError::Io{reset}));
        // The number in the text is Linux's errno value for a connection reset.
        EXPECT_EQ(got.error().display(), "io: Connection reset by peer (os error 104)");
    }
    {
        ScriptedStream s(io_.get_executor());
        s.data(header(10)).data(pattern(3)).error(reset);
        auto got = read(s);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), WireError(WireError::Io{reset}));
    }
    {
        ScriptedStream s(io_.get_executor());
        // Interruptions fall once inside the header and once inside the payload. The retry has to
        // keep what has arrived: 00 00 and then 00 03 give length 3, and the 'a' read before the
        // second interruption is joined by "bc".
        s.data({0x00, 0x00}).error(asio::error::interrupted).data({0x00, 0x03, 'a'}).error(asio::error::interrupted);
        s.data(bytes_of("bc"));
        auto got = read(s);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, bytes_of("abc"));
    }
}

// A truncated TLS stream counts as an ordinary end, not as Io, so the position rules apply: Closed
// before any byte, Incomplete with 10 of 100 inside the payload.
TEST_F(WireTest, TlsPeerClosingWithoutNotificationEndsTheStream) {
    {
        ScriptedStream s(io_.get_executor());
        s.error(asio::ssl::error::stream_truncated);
        auto got = read(s);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().is<WireError::Closed>()) << got.error().debug();
    }
    {
        ScriptedStream s(io_.get_executor());
        s.data(header(100)).data(pattern(10)).error(asio::ssl::error::stream_truncated);
        auto got = read(s);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), WireError(WireError::Incomplete{100, 10}));
    }
}

TEST_F(WireTest, AbandonedReadLosesOnlyThePartialFrame) {
    using namespace asio::experimental::awaitable_operators;
    // The hang after 10 of 100 bytes keeps the read from finishing, so only the timer can win the
    // race.
    stream_.data(header(100)).data(pattern(10)).hang();
    asio::steady_timer timer(io_, std::chrono::milliseconds(10));
    auto raced = test_support::run_awaitable(
        io_, [&]() -> asio::awaitable<std::variant<std::expected<Bytes, WireError>, std::tuple<std::error_code>>> {
            // The || operator finishes with the first side to succeed and cancels the other; index
            // 0 is the read and index 1 the timer. as_tuple makes the timer deliver its error code
            // as a value instead of throwing.
            co_return co_await (wire::read_frame(stream_) ||
                                timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        }());
    EXPECT_EQ(raced.index(), 1u) << "the read should still be waiting when the time limit fires";
}

// ---- memory ------------------------------------------------------------------

TEST_F(WireTest, AnnouncedLengthAloneReservesAtMostTheLimit) {
    // The header announces the maximum and then the stream ends, so whatever is reserved is owed
    // to the announcement, not to data.
    stream_.data(header(static_cast<std::uint32_t>(wire::MAX_FRAME_LEN))).end();
    std::expected<Bytes, WireError> got;
    std::size_t largest = 0;
    {
        AllocationProbe probe;
        got = read(stream_);
        largest = probe.largest();
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), WireError(WireError::Incomplete{wire::MAX_FRAME_LEN, 0}));
    EXPECT_LE(largest, wire::RESERVE_LIMIT);
}

// Up to RESERVE_LIMIT the capacity is there at once; one byte above it nothing is reserved and the
// buffer has to grow as data comes in. In both cases it starts empty, as capacity is not size.
TEST_F(WireTest, PayloadBufferReservesUpFrontOnlyUpToTheLimit) {
    EXPECT_GE(wire::payload_buffer(1).value().capacity(), 1u);
    EXPECT_GE(wire::payload_buffer(wire::RESERVE_LIMIT).value().capacity(), wire::RESERVE_LIMIT);
    EXPECT_EQ(wire::payload_buffer(wire::RESERVE_LIMIT + 1).value().capacity(), 0u);
    EXPECT_EQ(wire::payload_buffer(wire::MAX_FRAME_LEN).value().capacity(), 0u);
    for (std::size_t n : {std::size_t{1}, wire::RESERVE_LIMIT, wire::MAX_FRAME_LEN}) {
        EXPECT_TRUE(wire::payload_buffer(n).value().empty());
    }
}

TEST_F(WireTest, LargePayloadGrowsWithTheDataButNeverBeyondTheAnnouncedLength) {
    constexpr std::size_t n = 300000;
    const Bytes payload = pattern(n);
    stream_.data(header(n)).data(payload);
    std::expected<Bytes, WireError> got;
    std::size_t largest = 0;
    {
        AllocationProbe probe;
        got = read(stream_);
        largest = probe.largest();
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(*got == payload);
    // Plain doubling could overshoot the announced length, so growth has to be capped at n. The
    // first check covers every single request during the read, the second the buffer that is
    // returned.
    EXPECT_LE(largest, n);
    EXPECT_LE(got->capacity(), n);
}

TEST_F(WireTest, AllocationFailureIsFrameTooLarge) {
    for (std::size_t n : {std::size_t{200000}, std::size_t{400000}}) {  // up front, and while growing
        asio::io_context io;
        ScriptedStream stream(io.get_executor());
        // The script is built before the probe starts, since a pattern of this size would itself
        // be refused under the 100000-byte limit.
        stream.data(header(static_cast<std::uint32_t>(n))).data(pattern(n));
        std::expected<Bytes, WireError> got;
        {
            AllocationProbe probe(/*refuse_above=*/100000);
            // The whole payload is available, so memory is the only thing that can stop this read.
            // The bad_alloc has to be turned into an error value inside it.
            got = test_support::run_awaitable(io, wire::read_frame(stream));
        }
        ASSERT_FALSE(got.has_value()) << n;
        EXPECT_EQ(got.error(), WireError(WireError::FrameTooLarge{})) << n << ": " << got.error().debug();
    }
}

// ---- writing -----------------------------------------------------------------

TEST_F(WireTest, CheckinFrameForTokenTIsHeaderThenItsJson) {
    auto payload = wire::encode_message(protocol::ClientMessage{protocol::CheckinRequest{"t"}});
    ASSERT_TRUE(payload.has_value()) << payload.error().display();
    ASSERT_TRUE(write(stream_, *payload).has_value());
    // 0x26 is 2 * 16 + 6 = 38, the length of the JSON text; the header does not count its own four
    // bytes.
    const Bytes expected = concat({0x00, 0x00, 0x00, 0x26}, bytes_of(R"({"type":"checkin","session_token":"t"})"));
    EXPECT_EQ(stream_.written(), expected);
    EXPECT_EQ(stream_.written().size(), 4u + 38u);
}

TEST_F(WireTest, PartialWritesAreRepeatedUntilTheFrameIsOut) {
    const Bytes payload = pattern(1000);
    stream_.set_max_write(3);
    ASSERT_TRUE(write(stream_, payload).has_value());
    EXPECT_EQ(stream_.written(), concat(header(1000), payload));
    // 1004 bytes at no more than 3 per write need at least 335 calls.
    EXPECT_GT(stream_.write_calls(), 300u);
}

// The size is checked before the header goes out. A header without its payload would leave the
// peer waiting for bytes that never come.
TEST_F(WireTest, PayloadAboveTheLimitWritesNothing) {
    const Bytes payload(wire::MAX_FRAME_LEN + 1, 'x');
    auto r = write(stream_, payload);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), WireError(WireError::FrameTooLarge{}));
    EXPECT_TRUE(stream_.written().empty());
    EXPECT_EQ(stream_.write_calls(), 0u);
}

TEST_F(WireTest, LargestPayloadRoundTrips) {
    const Bytes payload = pattern(wire::MAX_FRAME_LEN);
    ASSERT_TRUE(write(stream_, payload).has_value());
    ScriptedStream reader(io_.get_executor());
    reader.data(stream_.written());
    auto got = read(reader);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(*got == payload);
}

TEST_F(WireTest, WriteFailuresAreIo) {
    {
        ScriptedStream s(io_.get_executor());
        // A write that accepts zero bytes without an error makes no progress, so repeating it
        // could go on forever; it has to end as write_zero_error.
        s.fail_writes_after(2);  // then accepts zero bytes
        auto r = write(s, bytes_of("hello"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), WireError(WireError::Io{wire::write_zero_error()}));
        EXPECT_EQ(r.error().display(), "io: failed to write whole buffer");
    }
    {
        ScriptedStream s(io_.get_executor());
        const auto pipe = std::make_error_code(std::errc::broken_pipe);
        // Six bytes are the four of the header and "he" of the payload, so the failure hits after
        // part of the frame has gone out.
        s.fail_writes_after(6, pipe);  // header out, payload cut
        auto r = write(s, bytes_of("hello"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), WireError(WireError::Io{pipe}));
        EXPECT_EQ(s.written().size(), 6u);
    }
}

// ---- messages ------------------------------------------------------------------

TEST(WireMessages, DecodeAllowsWhiteSpaceAroundOneMessageOnly) {
    auto ok = wire::decode_client_message(bytes_of(" {\"type\":\"checkin\",\"session_token\":\"t\"}  \n"));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(*ok, protocol::ClientMessage{protocol::CheckinRequest{"t"}});

    // Text left over after the first complete message is an error, even if it looks like the start
    // of another message.
    auto two = wire::decode_client_message(bytes_of(R"({"type":"checkin","session_token":"t"}{"type":"checkin"})"));
    ASSERT_FALSE(two.has_value());
    EXPECT_TRUE(two.error().is<WireError::Json>());
    EXPECT_TRUE(two.error().display().starts_with("json: ")) << two.error().display();
}

// The same bytes are refused as a request and accepted as a reply, so the message type a caller
// decodes into sets which type names are known. The last check uses "checkin" without a
// session_token, which a request needs.
TEST(WireMessages, EachDirectionDecodesOnlyItsOwnMessages) {
    const Bytes error_reply = bytes_of(R"({"type":"error","code":"no_seats","message":"all seats in use"})");
    auto as_request = wire::decode_message<protocol::ClientMessage>(error_reply);
    ASSERT_FALSE(as_request.has_value());
    EXPECT_NE(as_request.error().display().find("unknown message type \"error\""), std::string::npos)
        << as_request.error().display();
    auto as_reply = wire::decode_message<protocol::ServerMessage>(error_reply);
    ASSERT_TRUE(as_reply.has_value()) << as_reply.error().display();
    EXPECT_EQ(*as_reply, (protocol::ServerMessage{protocol::ErrorResponse{"no_seats", "all seats in use"}}));

    // A check-in reply is not a check-in request.
    EXPECT_FALSE(wire::decode_client_message(bytes_of(R"({"type":"checkin","ok":true})")).has_value());
}

TEST(WireMessages, EncodingInvalidUtf8IsJson) {
    // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the string cannot be written
    // as JSON. The failure comes back as an error value, not an exception.
    auto r = wire::encode_message(protocol::ServerMessage{protocol::ErrorResponse{"x", "\xc3"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<WireError::Json>()) << r.error().debug();
}

TEST(WireErrorText, DebugNamesTheVariantAndItsFields) {
    EXPECT_EQ(WireError(WireError::Closed{}).debug(), "Closed");
    EXPECT_EQ(WireError(WireError::FrameTooLarge{}).debug(), "FrameTooLarge");
    EXPECT_EQ(WireError(WireError::EmptyFrame{}).debug(), "EmptyFrame");
    EXPECT_EQ(WireError(WireError::IncompleteHeader{2}).debug(), "IncompleteHeader { actual: 2 }");
    EXPECT_EQ(WireError(WireError::Incomplete{10, 7}).debug(), "Incomplete { expected: 10, actual: 7 }");
    // debug() quotes and escapes the message, while display() gives it as it is after "json: ".
    EXPECT_EQ(WireError(WireError::Json{"bad \"x\""}).debug(), R"(Json { message: "bad \"x\"" })");
    EXPECT_EQ(WireError(WireError::Json{"bad"}).display(), "json: bad");
    // Only the beginning is compared, so the fields after the error text are left open.
    const std::string io = WireError(WireError::Io{std::make_error_code(std::errc::broken_pipe)}).debug();
    EXPECT_TRUE(io.starts_with("Io { error: \"Broken pipe\"")) << io;
}

}  // namespace
