// Licence documents: strict reading, byte-exact writing, well-formedness and
// the file-name rule.
#include "license_core/license.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace license_core::license;

// Pins down how licence documents are read, written, checked and turned into file names. Reading
// and writing meet in the fixture test, where input goes through from_json and to_json_pretty and
// back; store rules are tested apart, since reading accepts documents that validate_for_store
// refuses. Failures come back as LicenseError values, and the tests compare their display text,
// because that is what callers show. LICENSE_SERVER_FIXTURES has to be defined by the build for
// this path to compile.
const std::filesystem::path FIXTURES = std::filesystem::path(LICENSE_SERVER_FIXTURES) / "license";

// A well-formed document that tests copy and then spoil in one place, so a failure can be traced
// to that change.
LicenseDocument sample() {
    return LicenseDocument{
        LicensePayload{1, "lic-1", "zantu", "cust", 3, {"a", "b"}, "Zantu"},
        "sig",
    };
}

// The reader's text for a rejected document, or "" when it was accepted.
std::string format_error(std::string_view text) {
    // Also checks that a rejection is of the Format kind, so callers need only look at the text.
    // An accepted document gives "", which fails a caller's check for a message prefix.
    auto doc = from_json(text);
    if (doc) return "";
    EXPECT_EQ(doc.error().kind(), LicenseError::Kind::Format) << text;
    return doc.error().display();
}

TEST(LicenseWrite, MatchesFixtureBytes) {
    // Each input is re-written by the writer and must equal the expected file
    // byte for byte: member order, two-space indent, "features" present (and
    // "[]" when absent on input), unknown members dropped, non-ASCII as raw
    // UTF-8 even when the input used \u escapes, no newline at the end.
    for (const std::string name : {"full", "extra_members"}) {
        SCOPED_TRACE(name);
        auto doc = from_json(test_support::read_file(FIXTURES / (name + ".input.json")));
        ASSERT_TRUE(doc) << doc.error().display();
        auto written = to_json_pretty(*doc);
        ASSERT_TRUE(written) << written.error().display();
        const auto expected = test_support::read_file(FIXTURES / (name + ".lic"));
        // Guards the comparison below: an empty expected file would say nothing about the writer's
        // layout.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(*written, expected);

        // What was written reads back as the same document and re-writes identically.
        auto again = from_json(*written);
        // Reading back must lose nothing, and a second write must give the same bytes, so loading
        // and saving a document repeatedly does not alter it.
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(*again, *doc);
        EXPECT_EQ(to_json_pretty(*again), *written);
    }
}

TEST(LicenseWrite, InvalidUtf8IsAnErrorNotAnException) {
    auto doc = sample();
    // The byte 0xFF cannot occur in UTF-8. The writer has to report this through its result, with
    // the same prefix as a reading error.
    doc.payload.customer_id = "bad \xff byte";
    auto written = to_json_pretty(doc);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), LicenseError::Kind::Format);
    EXPECT_TRUE(written.error().display().starts_with("invalid license format: ")) << written.error().display();
}

TEST(LicenseRead, AcceptsWhatTheRulesAllow) {
    // 4294967295 is the largest 32-bit unsigned value, so the version sits at its upper limit.
    // Empty strings, zero seats and a missing features list are also accepted at this stage.
    const std::string minimal =
        R"({"payload":{"version":4294967295,"license_id":"","product_id":"","customer_id":"","max_seats":0,)"
        R"("issuer":""},"signature":""})";
    // Whitespace on both sides of the document is allowed, unlike the other trailing text rejected
    // further down.
    auto doc = from_json(" \t\r\n" + minimal + "\n\n");
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(doc->payload.version, 4294967295u);
    EXPECT_EQ(doc->payload.max_seats, 0u);  // reading does not apply the store's rules
    EXPECT_TRUE(doc->payload.features.empty());

    // Values are kept exactly: no trimming, escapes decoded, NUL preserved.
    auto kept = from_json(
        R"({"payload":{"version":1,"license_id":" a\u0000b ","product_id":"P","customer_id":"c","max_seats":1,)"
        R"("features":[],"issuer":"i"},"signature":"  s\n"})");
    ASSERT_TRUE(kept) << kept.error().display();
    // The explicit length of 5 (space, a, NUL, b, space) is needed because building the string
    // from the literal alone would stop at the NUL.
    EXPECT_EQ(kept->payload.license_id, std::string(" a\0b ", 5));
    EXPECT_EQ(kept->signature, "  s\n");
}

TEST(LicenseRead, RejectsMalformedDocuments) {
    // Builds a document with one payload member replaced (or removed when the
    // value is empty) and one raw suffix inside the payload.
    auto with = [](std::string_view member, std::string_view value, std::string_view extra = "") {
        std::string payload;
        const std::pair<std::string_view, std::string_view> members[] = {
            {"version", "1"},          {"license_id", "\"l\""}, {"product_id", "\"p\""}, {"customer_id", "\"c\""},
            {"max_seats", "2"},        {"features", "[\"f\"]"}, {"issuer", "\"i\""},
        };
        for (const auto& [k, v] : members) {
            // An empty value drops the named member. with("issuer", "") yields a payload without
            // issuer, and with("", "") matches no member and gives the valid base document.
            const auto val = k == member ? value : v;
            if (val.empty()) continue;
            if (!payload.empty()) payload += ',';
            payload += "\"" + std::string(k) + "\":" + std::string(val);
        }
        // extra follows the last member without a separator, so it has to bring its own comma;
        // ",\"max_seats\":3" makes a second max_seats after the first.
        return "{\"payload\":{" + payload + std::string(extra) + "},\"signature\":\"s\"}";
    };
    // If the base were itself rejected, the cases below could pass for the wrong reason.
    ASSERT_EQ(format_error(with("", "")), "") << "the base document must be valid";

    struct Case {
        std::string text;
        std::string mentions;  // part of the reader's message
    };
    // The rows also fix which fault is reported first: an empty payload beside a numeric signature
    // names payload.version, and a repeated payload is a duplicate before its missing members
    // matter. Numbers must be plain unsigned integers, so 1.0, 1e0 and -0 fail although their
    // value is whole. 4294967296 is one more than a 32-bit field holds. Duplicates are refused
    // even inside an unknown member such as x.
    const std::vector<Case> cases = {
        {"", "parse error"},
        {"\xEF\xBB\xBF" + with("", ""), "byte order mark"},
        {"   ", "parse error"},
        {"[]", "array"},
        {"\"doc\"", "string"},
        {"null", "null"},
        {with("", "") + " x", "parse error"},
        {with("", "") + with("", ""), "parse error"},
        {"{\"signature\":\"s\"}", "missing field `payload`"},
        {R"({"payload":{"version":1}})", "missing field `payload.license_id`"},
        {with("issuer", ""), "missing field `payload.issuer`"},
        {with("max_seats", ""), "missing field `payload.max_seats`"},
        {with("", "").substr(0, with("", "").find(",\"signature\"")) + "}", "missing field `signature`"},
        {R"({"payload":[],"signature":"s"})", "`payload`"},
        {R"({"payload":{},"signature":5})", "missing field `payload.version`"},
        {with("version", "\"1\""), "`payload.version`"},
        {with("version", "true"), "`payload.version`"},
        {with("version", "1.0"), "`payload.version`"},
        {with("version", "1e0"), "`payload.version`"},
        {with("version", "-1"), "`payload.version`"},
        {with("version", "-0"), "`payload.version`"},
        {with("version", "4294967296"), "`payload.version`"},
        {with("max_seats", "18446744073709551616"), "`payload.max_seats`"},
        {with("max_seats", "null"), "`payload.max_seats`"},
        {with("license_id", "7"), "`payload.license_id`"},
        {with("license_id", "null"), "`payload.license_id`"},
        {with("features", "\"f\""), "`payload.features`"},
        {with("features", "null"), "`payload.features`"},
        {with("features", "[\"a\",1]"), "`payload.features[1]`"},
        {R"({"payload":{},"signature":"s","payload":{}})", "duplicate field `payload`"},
        {with("", "", ",\"max_seats\":3"), "duplicate field `max_seats`"},
        {with("", "", ",\"x\":{\"k\":1,\"k\":2}"), "duplicate field `k`"},
        {with("license_id", "\"unterminated"), "parse error"},
        {with("license_id", "\"bad \xff byte\""), "parse error"},
        {with("", "", ",\"x\":1,"), "parse error"},
    };
    for (const auto& c : cases) {
        const auto error = format_error(c.text);
        EXPECT_TRUE(error.starts_with("invalid license format: ")) << c.text << "\n -> " << error;
        // Looks for a fragment only, so the rest of the wording, such as the parser's own text,
        // may vary.
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.text << "\n -> " << error;
    }
}

// Only the format kind adds a prefix; invalid shows its text unchanged, so that text must make
// sense alone.
TEST(LicenseError, DisplayForms) {
    EXPECT_EQ(LicenseError::format("missing field `issuer`").display(), "invalid license format: missing field `issuer`");
    EXPECT_EQ(LicenseError::unsupported_version(4294967295u).display(), "unsupported license version 4294967295");
    EXPECT_EQ(LicenseError::invalid("license_id is required").display(), "license_id is required");
}

TEST(LicenseValidate, RulesInOrder) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(LicensePayload&);
        const char* error;  // nullptr: well-formed
    };
    // Rows with two faults fix the order of the checks: version, license_id, product_id, then
    // max_seats. For example, version 0 with an empty id reports the version. Blank includes
    // Unicode spaces such as U+3000 and U+00A0, yet an id with spaces around visible text is
    // accepted.
    const Case cases[] = {
        {"sample", [](LicensePayload&) {}, nullptr},
        {"ids not trimmed", [](LicensePayload& p) { p.license_id = " x "; p.product_id = "\ty"; }, nullptr},
        {"version 2", [](LicensePayload& p) { p.version = 2; }, "unsupported license version 2"},
        {"version 0 before blank id", [](LicensePayload& p) { p.version = 0; p.license_id = ""; },
         "unsupported license version 0"},
        {"blank license_id", [](LicensePayload& p) { p.license_id = "   "; }, "license_id is required"},
        {"Unicode blank license_id", [](LicensePayload& p) { p.license_id = "\u3000\u00a0\n"; },
         "license_id is required"},
        {"id before product", [](LicensePayload& p) { p.license_id = ""; p.product_id = ""; },
         "license_id is required"},
        {"empty product_id", [](LicensePayload& p) { p.product_id = ""; }, "product_id is required"},
        {"product before seats", [](LicensePayload& p) { p.product_id = ""; p.max_seats = 0; },
         "product_id is required"},
        {"no seats", [](LicensePayload& p) { p.max_seats = 0; }, "max_seats must be greater than 0"},
    };
    for (const auto& c : cases) {
        // A new sample for each row keeps one row's change from reaching the next.
        auto doc = sample();
        c.change(doc.payload);
        auto valid = validate_for_store(doc);
        if (c.error == nullptr) {
            EXPECT_TRUE(valid) << c.name << ": " << valid.error().display();
        } else {
            ASSERT_FALSE(valid) << c.name;
            EXPECT_EQ(valid.error().display(), c.error) << c.name;
        }
    }
    auto doc = sample();
    doc.payload.version = 2;
    // Compares the error value itself, so the kind and version number are checked and not just the
    // text.
    EXPECT_EQ(validate_for_store(doc).error(), LicenseError::unsupported_version(2));
}

TEST(LicenseFileName, OneUnderscorePerCharacter) {
    // Letters, digits, hyphen and underscore stay, and another character becomes one underscore
    // whatever its length in bytes: the four-byte emoji in the middle gives a_b. In the first row
    // the dot, slash, space and ü give four underscores, the last two side by side. Different ids
    // can share a name, as a.b and a_b do.
    const std::pair<std::string, std::string> cases[] = {
        {"ACME.2024/01 ü", "ACME_2024_01__"},
        {"a.b", "a_b"},
        {"a_b", "a_b"},
        {"Az-09-zA", "Az-09-zA"},
        {"", ""},
        {"../etc\\x", "___etc_x"},
        {"\t\n\x7f", "___"},
        {"日本", "__"},
        {"a😀b", "a_b"},
        {"ü\xff\xc3", "___"},  // invalid bytes count one character each
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(license_file_name(id), name) << id;
}

}  // namespace
