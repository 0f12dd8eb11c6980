/*
 * Checks the UTF-8 decoder and the functions that must agree with it. A table drives decode_utf8,
 * char_length and is_valid_utf8 over the same bytes, covering the limits of each sequence length
 * and the malformed forms. Two further tests cover decoding inside a string and replacing bad
 * bytes for display.
 */
#include "license_core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace license_core::text;

// Every text rule (trimming, validation, display, the licence file-name rule,
// the GUI's scope splitting) stands on this one decoder.
TEST(TextUtf8, DecodesEachSequenceOrRefusesIt) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Utf8Char> expected;  // the character at index 0
    };
    // The refused rows sit just outside the limits: E0 9F BF would give 0x7FF, which fits two
    // bytes, and F4 90 80 80 would give 0x110000. NUL needs the counted constructor, as a literal
    // would end at it. The last row splits its literal because the A would otherwise be read as
    // another hex digit.
    const std::vector<Case> cases = {
        {"ASCII", "A", Utf8Char{U'A', 1}},
        {"NUL", std::string(1, '\0'), Utf8Char{0, 1}},
        {"DEL", "\x7f", Utf8Char{0x7f, 1}},
        {"two bytes, lowest", "\xC2\x80", Utf8Char{0x80, 2}},
        {"two bytes, highest", "\xDF\xBF", Utf8Char{0x7FF, 2}},
        {"three bytes, lowest", "\xE0\xA0\x80", Utf8Char{0x800, 3}},
        {"three bytes, before the surrogates", "\xED\x9F\xBF", Utf8Char{0xD7FF, 3}},
        {"three bytes, after the surrogates", "\xEE\x80\x80", Utf8Char{0xE000, 3}},
        {"byte order mark", "\xEF\xBB\xBF", Utf8Char{0xFEFF, 3}},
        {"four bytes, lowest", "\xF0\x90\x80\x80", Utf8Char{0x10000, 4}},
        {"four bytes, highest", "\xF4\x8F\xBF\xBF", Utf8Char{0x10FFFF, 4}},
        {"followed by more text", "\xC3\xA9tude", Utf8Char{0xE9, 2}},
        {"stray continuation byte", "\x80", std::nullopt},
        {"overlong two bytes (C0)", "\xC0\x80", std::nullopt},
        {"overlong two bytes (C1)", "\xC1\xBF", std::nullopt},
        {"overlong three bytes", "\xE0\x9F\xBF", std::nullopt},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", std::nullopt},
        {"surrogate D800", "\xED\xA0\x80", std::nullopt},
        {"surrogate DFFF", "\xED\xBF\xBF", std::nullopt},
        {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"lead byte F5", "\xF5\x80\x80\x80", std::nullopt},
        {"lead byte FF", "\xFF", std::nullopt},
        {"cut two-byte sequence", "\xC3", std::nullopt},
        {"cut four-byte sequence", "\xF0\x9F\x98", std::nullopt},
        {"continuation replaced by ASCII", "\xE2\x82" "A", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_utf8(c.bytes, 0), c.expected);
        // A refused byte counts as length 1, so code stepping through a string still moves
        // forward.
        EXPECT_EQ(char_length(c.bytes, 0), c.expected ? c.expected->length : 1u);
        // Whole-string validity follows from the first character only if that is bad or fills the
        // string; in "étude" it covers 2 of 6 bytes, so the row is skipped.
        if (!c.expected || c.expected->length == c.bytes.size()) {
            EXPECT_EQ(is_valid_utf8(c.bytes), c.expected.has_value());
        }
    }
}

TEST(TextUtf8, DecodesAtAnIndexWithoutReadingPastTheEnd) {
    const std::string s = "a\xE2\x82\xAC";  // "a€"
    EXPECT_EQ(decode_utf8(s, 1), (Utf8Char{0x20AC, 3}));
    // The view ends after E2 82, yet the missing AC still follows in memory; a decoder that read
    // past the view would wrongly find the euro sign.
    EXPECT_EQ(decode_utf8(std::string_view(s).substr(0, 3), 1), std::nullopt);
    EXPECT_EQ(char_length(s, 2), 1u) << "a continuation byte stands for itself";
}

TEST(TextUtf8, DisplayReplacesEachBadByte) {
    EXPECT_EQ(to_display("a\xFF" "b\xC3"), "a\uFFFD" "b\uFFFD");
    // An encoded surrogate gives three replacement characters, one per byte, not one for the
    // sequence.
    EXPECT_EQ(to_display("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(to_display("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
