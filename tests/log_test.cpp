/*
 * Checks the logger from the text of a single line up to what reaches standard output. The first
 * tests call the formatting functions with fixed time points, so whole lines can be compared; the
 * next build filters from strings and from the SPDLOG_LEVEL variable. The rest log for real:
 * Capture sees events in memory, while StdoutLines collects the written lines and bodies() and
 * count() make them comparable. The tests of repeated warnings move their own clock by hand.
 * Environment, standard output, subscriber and limits belong to the whole process, so the tests
 * that change them reset them before they end.
 */
#include "license_core/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using namespace license_core::log;

// Both parts count from the Unix epoch and are added, so at(0, 5) is five microseconds into 1970.
std::chrono::system_clock::time_point at(std::int64_t secs, std::int64_t micros) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs) + std::chrono::microseconds(micros));
}

// The level is padded on the left to five characters, which is why INFO and WARN follow two spaces
// and ERROR follows one.
TEST(LogLine, PlainFormatIsTimestampLevelTargetMessageFields) {
    const Event e{Level::Info, "license_server::seat", "seat server listening", {{"addr", "0.0.0.0:9847"}}};
    // 2026-12-15T17:04:05.123456Z
    EXPECT_EQ(format_line(e, at(1797354245, 123456), false),
              "2026-12-15T17:04:05.123456Z  INFO license_server::seat: seat server listening addr=0.0.0.0:9847");
    const Event w{Level::Warn, "t", "m", {}};
    EXPECT_EQ(format_line(w, at(0, 5), false), "1970-01-01T00:00:00.000005Z  WARN t: m");
    const Event err{Level::Error, "t", "m", {{"peer", "1.2.3.4:5"}, {"n", "3"}}};
    EXPECT_EQ(format_line(err, at(0, 0), false), "1970-01-01T00:00:00.000000Z ERROR t: m peer=1.2.3.4:5 n=3");
}

TEST(LogLine, ColouredFormatWrapsLevelInAnsiCodes) {
    const Event e{Level::Error, "t", "m", {}};
    const auto line = format_line(e, at(0, 0), true);
    EXPECT_NE(line.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << line;
    EXPECT_NE(line.find("m"), std::string::npos);
}

TEST(LogLine, FieldValuesAreQuotedWhenTheyNeedIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"back\\slash", "back\\slash"},
        {"tab\there", "\"tab\\there\""},
        {"bell\x07", "\"bell\\u0007\""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"del\x7f", "\"del\\u007f\""},
        // C1 controls, here U+009B (CSI) and U+0085 (NEL), as UTF-8.
        {"csi\xc2\x9b" "31m", "\"csi\\u009b31m\""},
        {"nel\xc2\x85", "\"nel\\u0085\""},
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},  // the first character after C1 is shown as it is
        // Bidirectional formatting: overrides, isolates and marks.
        {"abc\xe2\x80\xaetxt.exe", "\"abc\\u202etxt.exe\""},
        {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\"\\u202a\\u2066\\u2069\""},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\"\\u200e\\u200f\\u061c\""},
        {"\xe2\x80\xaf", "\xe2\x80\xaf"},  // U+202F, a space, is next to them but not one of them
        // Bytes that are not UTF-8: a bare C1 byte, a cut sequence, an overlong '/', a surrogate.
        {"\x9b" "31m", "\"\\x9b31m\""},
        {"a\xe2\x80", "\"a\\xe2\\x80\""},
        {"\xc0\xaf", "\"\\xc0\\xaf\""},
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(format_value(in), out) << in;
}

// The limit counts input bytes, before escaping. A longer value keeps the whole characters that
// fit and gets quotes even if nothing in it needs them.
TEST(LogLine, LongValuesAreCutOnACharacterBoundaryWithTheirLengthNoted) {
    const std::string a256(MAX_VALUE_BYTES, 'a');
    const std::string euro = "\xe2\x82\xac";        // 3 bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The literal counts rest on MAX_VALUE_BYTES being 256. 253 letters and a three-byte character
    // fill it exactly and stay; 254 letters and a four-byte one make 258, so that character is
    // dropped whole and 254 bytes are shown.
    const Case cases[] = {
        {"exactly the limit", a256, a256},
        {"one byte over", a256 + "b", "\"" + a256 + "...(257 bytes)\""},
        {"1 MiB", std::string(1 << 20, 'x'), "\"" + std::string(MAX_VALUE_BYTES, 'x') + "...(1048576 bytes)\""},
        {"two-byte character across the limit", std::string(255, 'a') + "\xc3\xa9",
         "\"" + std::string(255, 'a') + "...(257 bytes)\""},
        {"three-byte character ending at the limit", std::string(253, 'a') + euro + "z",
         "\"" + std::string(253, 'a') + euro + "...(257 bytes)\""},
        {"four-byte character across the limit", std::string(254, 'a') + emoji,
         "\"" + std::string(254, 'a') + "...(258 bytes)\""},
        {"four-byte character one byte over", std::string(253, 'a') + emoji,
         "\"" + std::string(253, 'a') + "...(257 bytes)\""},
    };
    for (const auto& c : cases) EXPECT_EQ(format_value(c.in), c.out) << c.name;

    // Escapes apply to the part shown, so even a value made of nothing but
    // escaped characters gives a short line.
    std::string overrides;
    while (overrides.size() < (1u << 20)) overrides += "\xe2\x80\xae";
    // The loop stops at 349526 characters, 1048578 bytes. Of these, 85 fit in 256 bytes, each
    // written as six characters, so the result is 510 characters plus quotes and note, 530 in all.
    const auto shown = format_value(overrides);
    EXPECT_LT(shown.size(), 1024u);
    EXPECT_TRUE(shown.starts_with("\"\\u202e\\u202e")) << shown.substr(0, 40);
    EXPECT_TRUE(shown.ends_with(fmt::format("\\u202e...({} bytes)\"", overrides.size()))) << shown;

    const Event e{Level::Warn, "t", "m", {{"product", std::string(1 << 24, 'p')}}};
    EXPECT_LT(format_line(e, at(0, 0), false).size(), 400u);
}

TEST(LogFilter, ParsesLevelsAndPerTargetDirectives) {
    auto f = Filter::parse("info");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(Level::Info, "x"));
    EXPECT_FALSE(f->enabled(Level::Debug, "x"));

    auto d = Filter::parse("DEBUG");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->enabled(Level::Debug, "x"));

    // A bare level is the default, and target=level overrides it for that target and those below
    // it after "::". So seat::session gets debug, while seatbelt merely shares the letters and
    // falls back to warn.
    auto t = Filter::parse("warn,license_server::seat=debug");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->enabled(Level::Debug, "license_server::seat"));
    EXPECT_TRUE(t->enabled(Level::Debug, "license_server::seat::session"));
    EXPECT_FALSE(t->enabled(Level::Debug, "license_server::seatbelt"));
    EXPECT_FALSE(t->enabled(Level::Info, "license_core::store"));
    EXPECT_TRUE(t->enabled(Level::Warn, "license_core::store"));

    auto off = Filter::parse("off");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled(Level::Error, "x"));

    // One bad directive rejects the whole text: "info,x=loud" does not fall back to its valid
    // half. An empty text, an empty target and empty list entries are rejected as well.
    for (const char* bad : {"", "loud", "info,x=loud", "=debug", ","}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    }
}

TEST(LogFilter, UnsetOrUnparsableEnvironmentMeansInfo) {
    // The null pointer stands for an unset variable. It needs the cast because the loop deduces
    // one element type for the braced list, and a plain nullptr would differ from the string
    // literals.
    for (const char* value : {static_cast<const char*>(nullptr), "nonsense", ""}) {
        if (value) {
            ::setenv("SPDLOG_LEVEL", value, 1);
        } else {
            ::unsetenv("SPDLOG_LEVEL");
        }
        // The variable is read at the call, and the result is a filter rather than an optional, so
        // bad text cannot leave the caller without one.
        const auto f = Filter::from_env();
        EXPECT_TRUE(f.enabled(Level::Info, "a"));
        EXPECT_FALSE(f.enabled(Level::Debug, "a"));
    }
    ::setenv("SPDLOG_LEVEL", "debug", 1);
    EXPECT_TRUE(Filter::from_env().enabled(Level::Debug, "a"));
    ::unsetenv("SPDLOG_LEVEL");
}

TEST(LogCapture, RecordsEventsWithFields) {
    Capture capture;
    info("license_server::seat", "seat checkout", {field("product", "zantu"), field("seats_in_use", 2)});
    auto found = capture.find("seat checkout");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, Level::Info);
    EXPECT_EQ(found[0].target, "license_server::seat");
    EXPECT_EQ(found[0].get("product"), "zantu");
    EXPECT_EQ(found[0].get("seats_in_use"), "2");
    EXPECT_EQ(found[0].get("absent"), std::nullopt);

    // take() hands the events over once; later events are kept afresh.
    warn("license_server::seat", "second");
    const auto taken = capture.take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].message, "second");
    EXPECT_TRUE(capture.events().empty());
    info("license_server::seat", "third");
    EXPECT_EQ(capture.events().size(), 1u);
}

// ---- repeated warnings -----------------------------------------------------------

// Redirects standard output to a file while it lives; lines() ends the
// redirection and returns what was written. No test assertion may run while
// the redirection is active, as gtest reports on standard output too.
class StdoutLines {
public:
    // The first flush sends text already buffered to the real output, not into the file. The
    // redirection is done on the descriptor, so it also catches output that bypasses stdio.
    StdoutLines() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        std::FILE* f = std::tmpfile();
        file_ = f;
        ::dup2(::fileno(f), STDOUT_FILENO);
    }
    ~StdoutLines() { restore(); }
    StdoutLines(const StdoutLines&) = delete;
    StdoutLines& operator=(const StdoutLines&) = delete;

    // Restoring comes first: it flushes what is still buffered into the file and makes standard
    // output usable for the caller's assertions. Text after the last newline is not returned.
    std::vector<std::string> lines() {
        restore();
        std::vector<std::string> out;
        std::rewind(file_);
        std::string line;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, file_) != nullptr) {
            line += buf;
            if (line.ends_with('\n')) {
                line.pop_back();
                out.push_back(std::move(line));
                line.clear();
            }
        }
        return out;
    }

private:
    // Runs from lines() and again from the destructor; the -1 makes the second run do nothing. The
    // flush has to precede dup2, or pending text would go to the real output.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// The lines' text after the timestamp and level: "target: message fields".
std::vector<std::string> bodies(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        // The space before the target is found and dropped. A line without a test:: target is kept
        // whole, so unexpected output still shows in the line counts.
        const auto target = l.find(" test::");
        out.push_back(target == std::string::npos ? l : l.substr(target + 1));
    }
    return out;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& body) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), body));
}

// The subscriber and the limits outlast a single test object, hence the reset in TearDown. It also
// replaces the clock, which points at this fixture and must not be called once the fixture is
// gone.
class RepeatedWarnings : public ::testing::Test {
protected:
    void SetUp() override {
        install_subscriber(*Filter::parse("off,test::repeat=info"), false);
        set_repeat_limits({.burst = 20, .window = std::chrono::seconds(10), .max_keys = 4096, .clock = clock()});
    }
    void TearDown() override {
        set_repeat_limits({});
        install_subscriber(*Filter::parse("off"), false);
    }
    std::function<std::chrono::steady_clock::time_point()> clock() {
        // Reads now_ through this at each call, so advance() takes effect without setting the
        // limits again.
        return [this] { return std::chrono::steady_clock::time_point(now_); };
    }
    void advance(std::chrono::milliseconds d) { now_ += d; }
    // The n field differs from event to event, yet the events count as similar; in these tests the
    // message and the peer's address decide.
    static void frame_warning(const std::string& peer, int n = 1) {
        for (int i = 0; i < n; ++i) warn("test::repeat", "frame too large", {field("peer", peer), field("n", i)});
    }

    std::chrono::steady_clock::duration now_{std::chrono::hours(1)};
};

TEST_F(RepeatedWarnings, APeerBeyondTheBurstGetsOneSummaryPerWindow) {
    Capture capture;
    StdoutLines out;
    // The first 20 of these 25 are written and 5 are held back; the one at 9999 ms makes 6, the
    // number in the summary.
    for (int i = 0; i < 25; ++i) {
        // Other ports of the same address count as the same peer.
        warn("test::repeat", "frame too large", {field("peer", fmt::format("10.0.0.1:{}", 40000 + i))});
    }
    frame_warning("10.0.0.2:7", 3);                                // another address
    for (int i = 0; i < 25; ++i) warn("test::repeat", "tls handshake failed", {field("peer", "10.0.0.1:9")});
    for (int i = 0; i < 25; ++i) warn("test::repeat", "no peer here");  // never held back
    for (int i = 0; i < 25; ++i) info("test::repeat", "frame too large", {field("peer", "10.0.0.1:9")});
    advance(std::chrono::milliseconds(9999));
    frame_warning("10.0.0.1:1");  // still the first window: held back
    // At exactly 10000 ms the window is over; its end is not part of it.
    advance(std::chrono::milliseconds(1));
    frame_warning("10.0.0.1:2");  // the next window: the summary, then the event
    const auto lines = bodies(out.lines());

    const std::string frame_summary = "test::repeat: suppressed 6 similar events event=\"frame too large\" peer=10.0.0.1";
    const std::string handshake_summary =
        "test::repeat: suppressed 5 similar events event=\"tls handshake failed\" peer=10.0.0.1";
    std::size_t burst = 0;
    for (const auto& l : lines) burst += l.starts_with("test::repeat: frame too large peer=10.0.0.1:400");
    EXPECT_EQ(burst, 20u);
    EXPECT_EQ(count(lines, "test::repeat: frame too large peer=10.0.0.1:1 n=0"), 0u);
    EXPECT_EQ(count(lines, "test::repeat: tls handshake failed peer=10.0.0.1:9"), 20u);
    EXPECT_EQ(count(lines, "test::repeat: no peer here"), 25u);
    EXPECT_EQ(count(lines, "test::repeat: frame too large peer=10.0.0.1:9"), 25u);  // INFO
    std::size_t second_address = 0;
    for (const auto& l : lines) second_address += l.starts_with("test::repeat: frame too large peer=10.0.0.2:7");
    EXPECT_EQ(second_address, 3u);
    // The first event after the window brings both summaries of that address
    // (the window has ended for every key), then itself.
    ASSERT_EQ(lines.size(), 20u + 3 + 20 + 25 + 25 + 2 + 1);
    EXPECT_EQ(count(lines, frame_summary), 1u);
    EXPECT_EQ(count(lines, handshake_summary), 1u);
    // The two summaries may come in either order, so both places before the last line are
    // accepted.
    EXPECT_TRUE(lines.end()[-2] == frame_summary || lines.end()[-3] == frame_summary);
    EXPECT_EQ(lines.end()[-1], "test::repeat: frame too large peer=10.0.0.1:2 n=0");

    // Captures see every event, and the summaries as well.
    EXPECT_EQ(capture.find("frame too large").size(), 25u + 3 + 25 + 2);
    const auto summaries = capture.find("suppressed 6 similar events");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].level, Level::Warn);
    EXPECT_EQ(summaries[0].get("event"), "frame too large");
    EXPECT_EQ(summaries[0].get("peer"), "10.0.0.1");
}

TEST_F(RepeatedWarnings, AQuietPeersSummaryIsWrittenWithinTheNextWindow) {
    StdoutLines out;
    frame_warning("[2001:db8::1]:5", 22);  // IPv6: the address in brackets is the peer
    advance(std::chrono::seconds(10));
    frame_warning("10.9.9.9:1");  // someone else's event sweeps the ended window
    // A second full window shows that the summary is not repeated: this time only the event itself
    // is written.
    advance(std::chrono::seconds(10));
    frame_warning("10.9.9.9:1");
    const auto lines = bodies(out.lines());
    ASSERT_EQ(lines.size(), 20u + 1 + 1 + 1);
    // Entries 0 to 19 are the burst, so the summary comes just ahead of the event that brought it.
    EXPECT_EQ(lines[20], "test::repeat: suppressed 2 similar events event=\"frame too large\" peer=[2001:db8::1]");
    EXPECT_EQ(lines[21], "test::repeat: frame too large peer=10.9.9.9:1 n=0");
}

TEST_F(RepeatedWarnings, AddressesBeyondTheTableShareOneKey) {
    set_repeat_limits({.burst = 20, .window = std::chrono::seconds(10), .max_keys = 2, .clock = clock()});
    StdoutLines out;
    frame_warning("10.0.0.1:1", 1);
    frame_warning("10.0.0.2:1", 1);
    for (int peer = 3; peer < 53; ++peer) frame_warning(fmt::format("10.0.0.{}:1", peer), 1);
    advance(std::chrono::seconds(10));
    frame_warning("10.0.0.1:1", 1);
    const auto lines = bodies(out.lines());
    EXPECT_EQ(lines.size(), 2u + 20 + 1 + 1);
    EXPECT_EQ(count(lines, "test::repeat: suppressed 30 similar events event=\"frame too large\" peer=\"other addresses\""),
              1u);
}

}  // namespace
