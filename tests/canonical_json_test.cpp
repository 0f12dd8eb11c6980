// The canonical JSON writer: numbers as ECMAScript writes them, strings with
// the fewest escapes, members in UTF-16 order; and the payload bytes that
// licence signatures cover.
#include "license_core/canonical_json.hpp"
#include "license_core/license.hpp"

#include <gtest/gtest.h>

namespace {

namespace cj = license_core::canonical_json;
namespace jr = license_core::json_read;
namespace license = license_core::license;

std::string canonical_scalar(std::string_view text) {
    static const auto shape = jr::Shape::scalar();
    auto value = jr::parse(text, shape);
    if (!value) return "parse error: " + value.error();
    auto out = cj::write(*value);
    return out ? *out : "error: " + out.error();
}

TEST(CanonicalJson, ScalarsAsEcmaScriptWritesThem) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"0", "0"},
        {"-0", "0"},
        {"-0.0", "0"},
        {"1", "1"},
        {"-1", "-1"},
        {"4.50", "4.5"},
        {"1E30", "1e+30"},
        {"1e21", "1e+21"},
        {"1e20", "100000000000000000000"},
        {"0.000001", "0.000001"},
        {"1e-7", "1e-7"},
        {"-1.5e-10", "-1.5e-10"},
        {"333333333.33333329", "333333333.3333333"},
        {"5e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        // Large integers are numbers like any other: the double they round to.
        {"9007199254740993", "9007199254740992"},
        {"18446744073709551615", "18446744073709552000"},
        {"-9223372036854775808", "-9223372036854776000"},
        {"123456789012345678901", "123456789012345680000"},
        {"true", "true"},
        {"null", "null"},
        // Strings: named escapes, \u00xx for other controls, the rest as UTF-8.
        {R"("\u0041\/")", R"("A/")"},
        {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
        {R"("\u0000\u001f\u007f")", "\"\\u0000\\u001f\x7f\""},
        {R"("\"\\")", R"("\"\\")"},
        {R"("\u00e9\u20ac")", "\"\xc3\xa9\xe2\x82\xac\""},
        {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {"\"Gr\xc3\xbc\xc3\x9f" "e\"", "\"Gr\xc3\xbc\xc3\x9f" "e\""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(canonical_scalar(input), expected) << input;
}

TEST(CanonicalJson, MembersSortedByUtf16CodeUnits) {
    // The key set of RFC 8785's sorting example: U+1F600 is a surrogate pair
    // (D83D DE00), so it sorts before U+FB33 though its code point is larger.
    static const auto scalar = jr::Shape::scalar();
    static const auto shape = jr::Shape::record({{"\xe2\x82\xac", &scalar},
                                                 {"\r", &scalar},
                                                 {"\xef\xac\xb3", &scalar},
                                                 {"1", &scalar},
                                                 {"\xf0\x9f\x98\x80", &scalar},
                                                 {"\xc2\x80", &scalar},
                                                 {"\xc3\xb6", &scalar}});
    const auto value = jr::parse(
        R"({"\u20ac":"Euro Sign","\r":"Carriage Return","\ufb33":"Hebrew Letter Dalet With Dagesh","1":"One",
            "\ud83d\ude00":"Emoji: Grinning Face","\u0080":"Control","\u00f6":"Latin Small Letter O With Diaeresis",
            "ignored": [1, 2]})",
        shape);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(cj::write(*value).value(),
              "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xc2\x80\":\"Control\","
              "\"\xc3\xb6\":\"Latin Small Letter O With Diaeresis\",\"\xe2\x82\xac\":\"Euro Sign\","
              "\"\xf0\x9f\x98\x80\":\"Emoji: Grinning Face\",\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\"}");
}

TEST(CanonicalJson, RefusesWhatHasNoCanonicalForm) {
    EXPECT_FALSE(cj::string("\xff"));
    EXPECT_FALSE(cj::number(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(cj::number(std::numeric_limits<double>::quiet_NaN()));
}

TEST(CanonicalPayload, MembersThisProgramReadsInCanonicalOrder) {
    license::LicensePayload p{1, "ACME-\xc3\xbc", "zantu", "ACME \"Ltd\"", 4294967295u, {"sso", "export"}, "Zantu"};
    EXPECT_EQ(license::canonical_payload(p).value(),
              "{\"customer_id\":\"ACME \\\"Ltd\\\"\",\"features\":[\"sso\",\"export\"],\"issuer\":\"Zantu\","
              "\"license_id\":\"ACME-\xc3\xbc\",\"max_seats\":4294967295,\"product_id\":\"zantu\",\"version\":1}");

    // An absent features list reads as empty, and is signed as []; the
    // window members only when set.
    p.features.clear();
    p.not_after = "2027-12-31T23:59:59Z";
    const auto bytes = license::canonical_payload(p).value();
    EXPECT_NE(bytes.find("\"features\":[]"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\"max_seats\":4294967295,\"not_after\":\"2027-12-31T23:59:59Z\",\"product_id\""),
              std::string::npos)
        << bytes;
    EXPECT_EQ(bytes.find("not_before"), std::string::npos) << bytes;
}

}  // namespace
