// The one strict JSON reader of the core, used by the message decoder, the
// licence document reader, the "oauth.json" reader and the OIDC discovery
// reader. A read has two steps:
//
//   1. `parse` runs over the text once, in time linear in its size. It takes a
//      `Shape` that names the members each record reads; every other member is
//      checked (syntax, UTF-8, repeated keys, nesting) and dropped as it
//      passes, so a wide object of unknown members costs no more memory than
//      the keys of its open objects.
//   2. The record's reader lists its fields through `Fields`, which turns the
//      kept values into typed members and reports the first fault in field
//      order.
//
// Rules for every text: exactly one JSON value with white space around it
// only (a byte order mark is refused), no key twice in one object, at most
// MAX_NESTING arrays and objects open at once. Messages are one line:
//   parse error at line 1, column 12: syntax error while parsing value - ...
//   duplicate field `id`
//   missing field `payload.issuer`
//   invalid type for `providers[0].scopes`: found a string, expected an array of strings
//   invalid value for `max_seats`: 4294967296 is out of range for an unsigned 32-bit integer
// Places are paths from the document's root in backticks; values are shown in
// JSON form. Everything here is reentrant; shapes are immutable and shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace license_core::json_read {

// Arrays and objects that may be open at once.
inline constexpr int MAX_NESTING = 128;

// ---- shapes ------------------------------------------------------------------

// What a reader keeps of one value. A value of another JSON type than its
// shape expects is kept as its type only (`Scalar`), so a wrong-typed member
// never costs more than its description.
class Shape {
public:
    enum class Kind {
        Scalar,      // a string, number, boolean or null
        StringList,  // an array of strings
        Record,      // an object; only the named members are kept
        List,        // an array of values of one shape
    };
    // What a scalar or string list keeps of its texts: the texts, or only
    // their type (for members that are checked but never used).
    enum class Keep { Value, TypeOnly };
    struct Member {
        std::string_view key;
        const Shape* shape;
    };

    static Shape scalar(Keep keep = Keep::Value) { return Shape(Kind::Scalar, keep, {}, nullptr); }
    static Shape string_list(Keep keep = Keep::Value) { return Shape(Kind::StringList, keep, {}, nullptr); }
    // `members` and the shapes they point to must outlive this shape; readers
    // keep their shapes in function-local statics.
    static Shape record(std::vector<Member> members) {
        return Shape(Kind::Record, Keep::Value, std::move(members), nullptr);
    }
    static Shape list(const Shape& item) { return Shape(Kind::List, Keep::Value, {}, &item); }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool keeps_text() const { return keep_ == Keep::Value; }
    // The member's shape, or nullptr when the record does not read that key.
    [[nodiscard]] const Member* member(std::string_view key) const;
    [[nodiscard]] const Shape& item() const { return *item_; }

private:
    Shape(Kind kind, Keep keep, std::vector<Member> members, const Shape* item)
        : kind_(kind), keep_(keep), members_(std::move(members)), item_(item) {}
    Kind kind_;
    Keep keep_;
    std::vector<Member> members_;
    const Shape* item_;
};

// ---- kept values -------------------------------------------------------------

// The JSON type of a value. `Integer` is a number written with a minus sign
// (also "-0"), `Unsigned` one without; both have no fraction and no exponent.
enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

// A scalar, or just the type of a value that was not kept.
struct Scalar {
    Type type = Type::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0;
};

class Value;

// An array read with Shape::string_list(). After the first item that is not a
// string the array is only checked, and `items` is left empty (as it always is
// with Keep::TypeOnly).
struct StringItems {
    std::vector<std::string> items;
    std::optional<std::pair<std::size_t, Scalar>> bad_item;  // index and type of the first non-string
};
// An array read with Shape::list().
struct Items {
    std::vector<Value> items;
};
// An object read with Shape::record(): the kept members, keys pointing into
// the shape.
struct Members {
    std::vector<std::pair<std::string_view, Value>> members;
};

class Value {
public:
    using Content = std::variant<Scalar, std::string, StringItems, Items, Members>;

    Value() = default;
    explicit Value(Content content) : content_(std::move(content)) {}

    [[nodiscard]] Type type() const;
    [[nodiscard]] Content& content() { return content_; }
    [[nodiscard]] const Content& content() const { return content_; }
    // The kept member `key` of a record, or nullptr.
    [[nodiscard]] Value* member(std::string_view key);

private:
    Content content_;
};

// "null", "boolean true", "integer -1", "integer 7", "floating-point number
// 1.5", "a string", "an array", "an object": the one describer of found
// values in messages.
std::string describe(const Scalar& value);
std::string describe(const Value& value);

// ---- parsing -------------------------------------------------------------------

// Reads the text as one JSON value, keeping what `shape` names. The error is
// the reader's message (see the top of this file).
std::expected<Value, std::string> parse(std::string_view text, const Shape& shape);

// ---- field reading -------------------------------------------------------------

// "payload" + "issuer" -> "payload.issuer"; "" + "id" -> "id".
std::string member_path(std::string_view parent, std::string_view key);
// "providers" + 1 -> "providers[1]".
std::string item_path(std::string_view parent, std::size_t index);

// "invalid type: found an array, expected a license document object" at the
// root, "invalid type for `path`: found ..., expected ..." elsewhere.
std::string invalid_type(std::string_view path, std::string_view expected, std::string_view found);

// A fault of a typed read, or nothing.
using Fault = std::optional<std::string>;

// Typed reads of one kept value at `path`. Null is a wrong type except where
// the target is std::optional. Records and lists of records of a module read
// through a `read_value(Value&, std::string_view path, Record&)` overload of
// their own, found by argument-dependent lookup; values are moved out.
Fault read_value(Value& v, std::string_view path, std::string& out);
Fault read_value(Value& v, std::string_view path, bool& out);
Fault read_value(Value& v, std::string_view path, std::int64_t& out);
Fault read_value(Value& v, std::string_view path, std::uint32_t& out);
Fault read_value(Value& v, std::string_view path, std::vector<std::string>& out);

// A member read with Keep::TypeOnly: its type is checked, its text is gone.
struct TypeOnly {
    Type type;
};
Fault read_value(Value& v, std::string_view path, TypeOnly& out);

template <typename T>
Fault read_value(Value& v, std::string_view path, std::optional<T>& out) {
    if (v.type() == Type::Null) {
        out.reset();
        return std::nullopt;
    }
    T inner{};
    if (auto fault = read_value(v, path, inner)) return fault;
    out = std::move(inner);
    return std::nullopt;
}

// A list of records: each item read by its own overload, at "path[i]".
template <typename T>
Fault read_value(Value& v, std::string_view path, std::vector<T>& out) {
    auto* list = std::get_if<Items>(&v.content());
    if (list == nullptr) return invalid_type(path, "an array", describe(v));
    std::vector<T> items(list->items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto fault = read_value(list->items[i], item_path(path, i), items[i])) return fault;
    }
    out = std::move(items);
    return std::nullopt;
}

// Reads the fields of one record from a kept object. After the first fault
// every further call does nothing, so a reader body is a plain list of fields
// and the first fault in field order is the one reported.
class Fields {
public:
    // `object` must hold Members (check with `expect_object` first).
    Fields(Value& object, std::string path) : object_(object), path_(std::move(path)) {}

    template <typename T>
    void required(std::string_view key, T& out) {
        if (fault_) return;
        Value* v = object_.member(key);
        if (v == nullptr) {
            fault_ = "missing field `" + member_path(path_, key) + "`";
            return;
        }
        fault_ = read_value(*v, member_path(path_, key), out);
    }

    // An absent key leaves `out` as it is.
    template <typename T>
    void optional(std::string_view key, T& out) {
        if (fault_) return;
        Value* v = object_.member(key);
        if (v == nullptr) return;
        fault_ = read_value(*v, member_path(path_, key), out);
    }

    // As optional, and null reads as absent too.
    template <typename T>
    void optional_or_null(std::string_view key, T& out) {
        if (fault_) return;
        Value* v = object_.member(key);
        if (v == nullptr || v->type() == Type::Null) return;
        fault_ = read_value(*v, member_path(path_, key), out);
    }

    [[nodiscard]] const Fault& fault() const { return fault_; }

private:
    Value& object_;
    std::string path_;
    Fault fault_;
};

// Nothing when the value is a kept object; otherwise the wrong-type fault with
// `expected` ("a license document object").
Fault expect_object(const Value& v, std::string_view path, std::string_view expected);

// Reads a record with `body(Fields&, T&)` after checking that the value is an
// object.
template <typename T, typename Body>
Fault read_record(Value& v, std::string_view path, std::string_view expected, T& out, Body body) {
    if (auto fault = expect_object(v, path, expected)) return fault;
    Fields fields(v, std::string(path));
    body(fields, out);
    return fields.fault();
}

// Parses the text with `shape` and reads a T from the root with
// `read_value(Value&, "", T&)`.
template <typename T>
std::expected<T, std::string> read(std::string_view text, const Shape& shape) {
    auto root = parse(text, shape);
    if (!root) return std::unexpected(std::move(root.error()));
    T out{};
    if (auto fault = read_value(*root, "", out)) return std::unexpected(std::move(*fault));
    return out;
}

}  // namespace license_core::json_read
