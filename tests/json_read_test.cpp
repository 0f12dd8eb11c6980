/*
 * Checks JSON reading in its two stages. First parse() walks the text under a Shape and builds a
 * Value tree of the members that the shape names, rejecting bad syntax, repeated keys and
 * excessive nesting even in parts it drops. Then Fields and read_record() move from that tree to
 * C++ structs and report the first fault with its path, such as items[1].id. A member of the wrong
 * type passes the first stage as a bare type, so that the second can name it with its path. Shapes
 * refer to each other by address and must outlive their use.
 */
#include "license_core/json_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace license_core::json_read;

// A record that keeps "name" (text), "tags" (strings) and "inner" (a record
// keeping "id"), and a list of such inner records under "items".
struct TestShapes {
    // The records below hold the addresses of these members, so a copy of this struct would still
    // point into the original. The order matters too: inner must be built before items uses it.
    Shape text = Shape::scalar();
    Shape tags = Shape::string_list();
    Shape inner = Shape::record({{"id", &text}});
    Shape items = Shape::list(inner);
    Shape outer = Shape::record({{"name", &text}, {"tags", &tags}, {"inner", &inner}, {"items", &items}});
};

const TestShapes& shapes() {
    // Built once, in place, and kept until the program ends, so the addresses inside the shapes
    // stay valid for each test that uses them.
    static const TestShapes s;
    return s;
}

// Gives success a text of its own, so that one string comparison covers both outcomes.
std::string parse_error(std::string_view text) {
    auto v = parse(text, shapes().outer);
    return v ? std::string("(parsed)") : v.error();
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(JsonReadParse, KeepsOnlyTheMembersTheShapeNames) {
    // The "name" inside "x" must not be taken for the outer one, as "x" is not in the shape and is
    // dropped whole. The list item {"w":0} loses its only member but stays as an empty record, so
    // list positions do not shift. The absent "tags" leaves no entry, hence 3 members.
    auto v = parse(R"({"x":{"name":"deep"},"name":"n","y":[1,{"z":2}],"inner":{"id":"i","q":true},"items":[{"id":"a"},{"w":0}]})",
                   shapes().outer);
    // The streamed part of a gtest assertion runs only when the assertion fails, so error() is not
    // called on a result that holds a value.
    ASSERT_TRUE(v.has_value()) << v.error();
    const auto& members = std::get<Members>(v->content()).members;
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "name");
    EXPECT_EQ(std::get<std::string>(members[0].second.content()), "n");
    EXPECT_EQ(members[1].first, "inner");
    const auto& inner = std::get<Members>(members[1].second.content()).members;
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].first, "id");
    const auto& items = std::get<Items>(members[2].second.content()).items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<Members>(items[0].content()).members.size(), 1u);
    EXPECT_TRUE(std::get<Members>(items[1].content()).members.empty());
}

TEST(JsonReadParse, AWrongTypedMemberIsKeptAsItsTypeOnly) {
    // Each member has a type its shape does not allow: an object for a text, a string for a list,
    // an array for a record. Parsing still succeeds and drops the contents, leaving just enough
    // for describe() to name what was found.
    auto v = parse(R"({"name":{"huge":["x","y"]},"tags":"t","inner":[1]})", shapes().outer);
    ASSERT_TRUE(v.has_value()) << v.error();
    const auto& members = std::get<Members>(v->content()).members;
    ASSERT_EQ(members.size(), 3u);
    for (const auto& [key, value] : members) {
        EXPECT_TRUE(std::holds_alternative<Scalar>(value.content())) << key;
    }
    EXPECT_EQ(describe(members[0].second), "an object");
    EXPECT_EQ(describe(members[1].second), "a string");
    EXPECT_EQ(describe(members[2].second), "an array");
}

TEST(JsonReadParse, RepeatedKeysAreFoundInEveryObject) {
    // Eight keys are searched one by one, more go through the hash table.
    std::string wide = "{";
    // Forty keys, k0 to k39, take the object well past the eight that are searched one by one.
    // Repeating k0 checks that a key seen before the switch is still found afterwards; k39 is one
    // added after it. The text ends in a comma so that each case can append its last member and
    // the closing brace.
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: parses
    };
    // Keys are compared within one object only: siblings, or an outer and an inner object, may
    // share a name. Going into a nested object must not lose the outer keys, which the repeated
    // "name" after "inner" checks. A key in a message is limited to 64 characters, so 100 letters
    // are shown as 64 and an ellipsis.
    const std::vector<Case> cases = {
        {"kept member", R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {"unknown member", R"({"x":1,"name":"a","x":2})", "duplicate field `x`"},
        {"inside a dropped value", R"({"x":[{"k":1,"k":2}]})", "duplicate field `k`"},
        {"inside a kept list item", R"({"items":[{"id":"a"},{"id":"b","id":"c"}]})", "duplicate field `id`"},
        {"same key in sibling objects", R"({"items":[{"id":"a"},{"id":"a"}],"x":{"id":1}})", ""},
        {"inner key again in the outer object", R"({"inner":{"name":1},"name":"n"})", ""},
        {"outer key again after a nested object", R"({"name":"n","inner":{"name":1},"name":"m"})",
         "duplicate field `name`"},
        {"wide object, repeat at the end", wide + "\"k0\":0}", "duplicate field `k0`"},
        {"wide object, repeat of a late key", wide + "\"k39\":0}", "duplicate field `k39`"},
        {"wide object without repeats", wide + "\"k40\":0}", ""},
        {"control characters in a key are escaped", "{\"a\\nb\":1,\"a\\nb\":2}", "duplicate field `a\\nb`"},
        {"a long key is cut", "{\"" + std::string(100, 'q') + "\":1,\"" + std::string(100, 'q') + "\":2}",
         "duplicate field `" + std::string(64, 'q') + "\u2026`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = parse(c.text, shapes().outer);
        if (c.error.empty()) {
            EXPECT_TRUE(v.has_value()) << v.error();
        } else {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error(), c.error);
        }
    }
}

TEST(JsonReadParse, NestingIsBoundedForKeptAndDroppedValues) {
    // The object counts as one level and each array as another, so depth - 1 brackets give exactly
    // the requested depth. The value sits under "x", which the shape drops, so the limit is tested
    // on a dropped value.
    auto nested = [](int depth) { return "{\"x\":" + repeat("[", depth - 1) + repeat("]", depth - 1) + "}"; };
    EXPECT_EQ(parse_error(nested(MAX_NESTING)), "(parsed)");
    EXPECT_EQ(parse_error(nested(MAX_NESTING + 1)), "recursion limit exceeded");
    // Starts inside a kept member: the outer shape keeps "inner", but the record below it has no
    // member of that name, so the deeper levels are dropped. The limit has to hold across that
    // change. The case needs MAX_NESTING to be below 200.
    EXPECT_EQ(parse_error(repeat("{\"inner\":", 200) + "1" + repeat("}", 200)), "recursion limit exceeded");
}

TEST(JsonReadParse, OnlyWhiteSpaceMaySurroundTheValue) {
    EXPECT_EQ(parse_error(" \t\r\n{\"name\":\"n\"} \n"), "(parsed)");
    // A byte order mark has its own message only at the very start. After the value, as in the
    // last check here, it is an ordinary parse error.
    EXPECT_EQ(parse_error("\xEF\xBB\xBF{}"), "unexpected byte order mark at line 1, column 1");
    const auto after = parse_error("{} {}");
    // Columns count from 1: the second opening brace is the fourth character.
    EXPECT_TRUE(after.starts_with("parse error at line 1, column 4: ")) << after;
    EXPECT_EQ(parse_error("{\"name\":\"n\"} \xEF\xBB\xBF").find("parse error"), 0u);
}

TEST(JsonReadParse, LibraryMessagesLoseTheirTagAndLongTokensAreCut) {
    const auto unterminated = parse_error("{\"name\":\"" + std::string(100000, 'a'));
    // The text before the letters is 9 characters long, so the last letter is at column 100009 and
    // the end of input is reported one further.
    EXPECT_TRUE(unterminated.starts_with("parse error at line 1, column 100010: ")) << unterminated;
    EXPECT_LT(unterminated.size(), 300u) << unterminated;
    // The cut token is 64 characters before the ellipsis: the opening quote and 63 letters.
    // Without the cut the message would repeat all 100000 letters.
    EXPECT_NE(unterminated.find("last read: '\"" + std::string(63, 'a') + "\u2026'"), std::string::npos) << unterminated;

    const auto bad_byte = parse_error("{\"name\":\"\xff\"}");
    EXPECT_NE(bad_byte.find("UTF-8"), std::string::npos) << bad_byte;
    EXPECT_NE(bad_byte.find("\uFFFD"), std::string::npos) << "the bad byte is shown replaced: " << bad_byte;
}

// ---- field reading -----------------------------------------------------------

struct Inner {
    std::string id;
    bool operator==(const Inner&) const = default;
};

// Declared next to Inner so that the reader's templates find it by argument-dependent lookup when
// a field or list item is an Inner. The description given here is the text after "expected" in a
// type fault.
Fault read_value(Value& v, std::string_view path, Inner& out) {
    return read_record(v, path, "an inner object", out, [](Fields& f, Inner& r) { f.required("id", r.id); });
}

struct Outer {
    std::string name;
    std::optional<std::vector<std::string>> tags;
    std::optional<Inner> inner;
    std::vector<Inner> items;
    bool operator==(const Outer&) const = default;
};

Fault read_value(Value& v, std::string_view path, Outer& out) {
    // The order of these calls decides which fault is reported when a document has several,
    // whatever the order of members in the text.
    return read_record(v, path, "an outer object", out, [](Fields& f, Outer& r) {
        f.required("name", r.name);
        f.optional("tags", r.tags);
        f.optional("inner", r.inner);
        f.optional_or_null("items", r.items);
    });
}

TEST(JsonReadFields, ReadsTypedRecordsWithPathsInFaults) {
    // The members come in the reverse of the order they are read in, which must make no
    // difference. A null for "inner" reads as no value.
    auto ok = read<Outer>(R"({"items":[{"id":"a"}],"inner":null,"tags":["t"],"name":"n"})", shapes().outer);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, (Outer{"n", std::vector<std::string>{"t"}, std::nullopt, {Inner{"a"}}}));

    struct Case {
        const char* name;
        std::string text;
        std::string fault;
    };
    // A fault at the root has no path, so its message leaves out the "for" part. In the third case
    // the item without an id comes first in the text, yet "name" is reported because it is read
    // first. Numbers are shown so that their kind can be seen: -0 keeps its sign as an integer,
    // and 1e2 appears as 100.0.
    const std::vector<Case> cases = {
        {"root of another type", "[]", "invalid type: found an array, expected an outer object"},
        {"missing required", R"({"tags":[]})", "missing field `name`"},
        {"first fault in field order", R"({"items":[{}],"name":5})",
         "invalid type for `name`: found integer 5, expected a string"},
        {"null is a wrong type for a plain text", R"({"name":null})",
         "invalid type for `name`: found null, expected a string"},
        {"nested record", R"({"name":"n","inner":{"id":-0}})",
         "invalid type for `inner.id`: found integer -0, expected a string"},
        {"item of a list", R"({"name":"n","items":[{"id":"a"},{"x":1}]})", "missing field `items[1].id`"},
        {"list item of another type", R"({"name":"n","items":[{"id":"a"},true]})",
         "invalid type for `items[1]`: found boolean true, expected an inner object"},
        {"first non-string in a string list", R"({"name":"n","tags":["a",1.5,{}]})",
         "invalid type for `tags[1]`: found floating-point number 1.5, expected a string"},
        {"whole floats keep their point", R"({"name":"n","tags":[1e2]})",
         "invalid type for `tags[0]`: found floating-point number 100.0, expected a string"},
        {"string list of another type", R"({"name":"n","tags":{}})",
         "invalid type for `tags`: found an object, expected an array of strings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read<Outer>(c.text, shapes().outer);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.fault);
    }
}

TEST(JsonReadFields, IntegersByRange) {
    struct Numbers {
        std::int64_t i = 0;
        std::uint32_t u = 0;
    };
    // Static, so the shapes outlive the trees parsed with them and the lambda below can use them
    // without a capture.
    static const Shape scalar = Shape::scalar();
    static const Shape shape = Shape::record({{"i", &scalar}, {"u", &scalar}});
    auto read_numbers = [](std::string_view i, std::string_view u) -> std::expected<Numbers, std::string> {
        auto root = parse(R"({"i":)" + std::string(i) + R"(,"u":)" + std::string(u) + "}", shape);
        if (!root) return std::unexpected(root.error());
        Numbers n;
        Fields f(*root, "");
        f.required("i", n.i);
        f.required("u", n.u);
        // One check after both reads is enough, because the Fields object holds on to a fault.
        if (f.fault()) return std::unexpected(*f.fault());
        return n;
    };
    struct Case {
        const char* i;
        const char* u;
        std::string fault;  // empty: reads
    };
    // The limits are taken on both sides. 9223372036854775808 is 2^63, one too large for the
    // signed field, and is still read as an integer, so the fault is about its value.
    // 18446744073709551616 is 2^64, too large for any 64-bit integer, so it arrives as a
    // floating-point number and the fault is about its type. A -0 is refused for the unsigned
    // field although it equals zero.
    const std::vector<Case> cases = {
        {"-9223372036854775808", "4294967295", ""},
        {"9223372036854775807", "0", ""},
        {"9223372036854775808", "0", "invalid value for `i`: 9223372036854775808 is out of range for a signed 64-bit integer"},
        {"0", "4294967296", "invalid value for `u`: 4294967296 is out of range for an unsigned 32-bit integer"},
        {"0", "-1", "invalid value for `u`: -1 is out of range for an unsigned 32-bit integer"},
        {"0", "-0", "invalid value for `u`: -0 is out of range for an unsigned 32-bit integer"},
        {"0", "1.0", "invalid type for `u`: found floating-point number 1.0, expected an unsigned 32-bit integer"},
        {"18446744073709551616", "0",
         "invalid type for `i`: found floating-point number 1.8446744073709552e+19, expected a signed 64-bit integer"},
        {"false", "0", "invalid type for `i`: found boolean false, expected a signed 64-bit integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.i) + " " + c.u);
        auto r = read_numbers(c.i, c.u);
        if (c.fault.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.fault);
        }
    }
}

TEST(JsonReadFields, TypeOnlyMembersAreCheckedNotKept) {
    static const Shape text = Shape::scalar(Shape::Keep::TypeOnly);
    static const Shape texts = Shape::string_list(Shape::Keep::TypeOnly);
    static const Shape shape = Shape::record({{"t", &text}, {"l", &texts}});
    auto root = parse(R"({"t":"long text","l":["a","b"]})", shape);
    ASSERT_TRUE(root.has_value()) << root.error();
    // With the text itself not kept, the expected type is given here and the read only compares it
    // with the type found.
    TypeOnly t{Type::String};
    std::vector<std::string> l;
    Fields f(*root, "");
    f.required("t", t);
    f.required("l", l);
    EXPECT_FALSE(f.fault().has_value()) << *f.fault();
    // The two strings were checked but not stored, so the list stays empty although the read
    // succeeded.
    EXPECT_TRUE(l.empty());

    auto bad = parse(R"({"t":1,"l":["a",null]})", shape);
    ASSERT_TRUE(bad.has_value()) << bad.error();
    // Each bad member gets its own Fields object, as one object would report only the first of the
    // two faults. The null at index 1 is still found, so the types of list items survive when
    // their texts are not kept.
    Fields g(*bad, "");
    g.required("l", l);
    EXPECT_EQ(g.fault(), "invalid type for `l[1]`: found null, expected a string");
    Fields h(*bad, "");
    h.required("t", t);
    EXPECT_EQ(h.fault(), "invalid type for `t`: found integer 1, expected a string");
}

}  // namespace
