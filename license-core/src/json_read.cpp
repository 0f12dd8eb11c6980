#include "license_core/json_read.hpp"

#include "license_core/siphash.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

namespace license_core::json_read {

namespace {

using Json = nlohmann::json;

// Keys and tokens echoed in messages are cut to this many bytes.
constexpr std::size_t SHOWN_LIMIT = 64;

// The text cut to SHOWN_LIMIT bytes on a character boundary, "…" marking a cut.
std::string shortened(std::string_view s) {
    if (s.size() <= SHOWN_LIMIT) return std::string(s);
    std::size_t end = 0;
    while (end < s.size()) {
        const auto len = text::char_length(s, end);
        if (end + len > SHOWN_LIMIT) break;
        end += len;
    }
    return std::string(s.substr(0, end)) + "\u2026";
}

// A key as JSON spells it, without the quotes: control characters escaped.
std::string shown_key(std::string_view key) {
    const auto quoted = Json(shortened(key)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

// ---- keyed hashing ---------------------------------------------------------
// Keys come from peers, so the hash of the duplicate check must not be
// predictable: with a fixed function a peer could send keys that all land in
// one bucket and make each insert walk all the others. SipHash-1-3 with a key
// drawn once per process.

struct SipKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

const SipKey& process_sip_key() {
    static const SipKey key = [] {
        std::random_device device;
        auto word = [&] { return (std::uint64_t{device()} << 32) | device(); };
        return SipKey{word(), word()};
    }();
    return key;
}

// ---- duplicate check ---------------------------------------------------------

// The keys of every open object, for finding a key given twice. Objects nest,
// so their keys are kept back to back in one buffer (each as a 4-byte length
// and its bytes) that shrinks again when an object closes. An object with
// more than a few keys gets an open-addressing table whose slots hold a
// fingerprint of the key's hash beside its place in the buffer, so a probe
// touches the key's bytes only when the fingerprints agree. Memory is the
// keys' bytes and about 16 bytes per key of the open objects; time is linear
// in the keys' bytes. Texts are below 4 GiB (parse checks), so places fit in
// 32 bits.
class OpenObjectKeys {
public:
    void open() { objects_.push_back(Object{bytes_.size(), 0, {}}); }

    void close() {
        bytes_.resize(objects_.back().mark);
        objects_.pop_back();
    }

    // False when the innermost open object already has this key.
    bool insert(std::string_view key) {
        Object& object = objects_.back();
        if (object.count < LINEAR_LIMIT) {
            for (std::size_t at = object.mark; at < bytes_.size(); at += 4 + length_at(at)) {
                if (key_at(at) == key) return false;
            }
        } else {
            if ((object.count + 1) * 4 > object.slots.size() * 3) rehash(object);
            const std::uint64_t h = hash(key);
            const std::size_t mask = object.slots.size() - 1;
            const std::uint64_t fingerprint = h >> 32;
            std::size_t i = static_cast<std::size_t>(h) & mask;
            for (;; i = (i + 1) & mask) {
                const std::uint64_t slot = object.slots[i];
                if (slot == 0) break;
                if ((slot >> 32) == fingerprint && key_at(object.mark + (slot & 0xffffffff) - 1) == key) return false;
            }
            object.slots[i] = (fingerprint << 32) | (bytes_.size() - object.mark + 1);
        }
        const auto length = static_cast<std::uint32_t>(key.size());
        bytes_.append(reinterpret_cast<const char*>(&length), sizeof length);
        bytes_.append(key);
        ++object.count;
        return true;
    }

private:
    // Objects with fewer keys are searched one by one.
    static constexpr std::size_t LINEAR_LIMIT = 8;

    struct Object {
        std::size_t mark;                  // where its keys start in bytes_
        std::size_t count;                 // keys so far
        std::vector<std::uint64_t> slots;  // fingerprint << 32 | (place - mark + 1), or 0 when free
    };

    std::uint32_t length_at(std::size_t at) const {
        std::uint32_t length;
        std::memcpy(&length, bytes_.data() + at, sizeof length);
        return length;
    }
    std::string_view key_at(std::size_t at) const { return std::string_view(bytes_).substr(at + 4, length_at(at)); }
    std::uint64_t hash(std::string_view key) const { return siphash::siphash13(sip_key_.k0, sip_key_.k1, key); }

    void rehash(Object& object) {
        const std::size_t size = std::max<std::size_t>(object.slots.size() * 2, 32);
        std::vector<std::uint64_t> slots(size, 0);
        const std::size_t mask = size - 1;
        for (std::size_t at = object.mark; at < bytes_.size(); at += 4 + length_at(at)) {
            const std::uint64_t h = hash(key_at(at));
            std::size_t i = static_cast<std::size_t>(h) & mask;
            while (slots[i] != 0) i = (i + 1) & mask;
            slots[i] = ((h >> 32) << 32) | (at - object.mark + 1);
        }
        object.slots = std::move(slots);
    }

    const SipKey& sip_key_ = process_sip_key();
    std::string bytes_;
    std::vector<Object> objects_;
};

// ---- the SAX handler ---------------------------------------------------------

// Library messages start with "[json.exception.parse_error.101] "; the tag says
// nothing to a reader. The token the lexer stopped in is echoed in the message
// and may be megabytes long, so it is cut; bytes that are not UTF-8 are
// replaced so the message is safe to log.
std::string library_message(std::string_view what, std::string_view last_token) {
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    if (last_token.size() > SHOWN_LIMIT) {
        // The token stands quoted in the message: "last read: '...'".
        for (auto at = what.find(last_token); at != std::string_view::npos; at = what.find(last_token, at + 1)) {
            const std::size_t after = at + last_token.size();
            if (at == 0 || what[at - 1] != '\'' || after >= what.size() || what[after] != '\'') continue;
            return text::to_display(std::string(what.substr(0, at)) + shortened(last_token) +
                                    std::string(what.substr(at + last_token.size())));
        }
    }
    return text::to_display(what);
}

// Builds the kept tree while nlohmann's parser walks the text. Every value
// event first asks `next_slot` where the value goes: into a kept place of the
// tree, into a string list, or nowhere.
class Handler {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit Handler(const Shape& root_shape) : root_shape_(root_shape) {}

    bool null() { return scalar(Scalar{Type::Null}); }
    bool boolean(bool b) { return scalar(Scalar{Type::Boolean, b}); }
    bool number_integer(number_integer_t n) { return scalar(Scalar{Type::Integer, false, n}); }
    bool number_unsigned(number_unsigned_t n) { return scalar(Scalar{Type::Unsigned, false, 0, n}); }
    bool number_float(number_float_t d, const string_t&) { return scalar(Scalar{Type::Float, false, 0, 0, d}); }
    bool binary(binary_t&) { return scalar(Scalar{Type::Null}); }  // JSON text has no binary values

    bool string(string_t& s) {
        const Slot slot = next_slot();
        if (slot.strings != nullptr) {
            if (!slot.strings->bad_item && slot.shape->keeps_text()) slot.strings->items.push_back(std::move(s));
        } else if (slot.target != nullptr) {
            if (slot.shape->kind() == Shape::Kind::Scalar && slot.shape->keeps_text()) {
                *slot.target = Value(std::move(s));
            } else {
                *slot.target = Value(Scalar{Type::String});
            }
        }
        return true;
    }

    bool start_object(std::size_t) {
        if (!room_to_nest()) return false;
        const Slot slot = next_slot();
        keys_.open();
        if (slot.target != nullptr && slot.shape->kind() == Shape::Kind::Record) {
            *slot.target = Value(Members{});
            frames_.push_back(Frame{slot.shape, slot.target, true});
        } else {
            not_kept(slot, Type::Object);
            frames_.push_back(Frame{nullptr, nullptr, true});
        }
        return true;
    }

    bool key(string_t& k) {
        if (!keys_.insert(k)) return fail("duplicate field `" + shown_key(k) + "`");
        Frame& top = frames_.back();
        if (top.shape != nullptr) {
            const Shape::Member* member = top.shape->member(k);
            top.member = member;
        }
        return true;
    }

    bool end_object() {
        keys_.close();
        frames_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        if (!room_to_nest()) return false;
        const Slot slot = next_slot();
        const auto kind = slot.target != nullptr ? slot.shape->kind() : Shape::Kind::Scalar;
        if (kind == Shape::Kind::StringList) {
            *slot.target = Value(StringItems{});
            frames_.push_back(Frame{slot.shape, slot.target, false});
        } else if (kind == Shape::Kind::List) {
            *slot.target = Value(Items{});
            frames_.push_back(Frame{slot.shape, slot.target, false});
        } else {
            not_kept(slot, Type::Array);
            frames_.push_back(Frame{nullptr, nullptr, false});
        }
        return true;
    }

    bool end_array() {
        frames_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& e) {
        return fail(library_message(e.what(), last_token));
    }

    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
    Value& root() { return root_; }

private:
    struct Frame {
        const Shape* shape;  // nullptr: the container is only checked
        Value* value;        // its kept form, when shape is set
        bool is_object;
        const Shape::Member* member = nullptr;  // objects: the kept member whose key came last
        std::size_t index = 0;                  // arrays: items so far
    };

    // Where the next value goes. `target` with `shape` is a kept place;
    // `strings` is the string list (of `shape`) taking one more item at
    // `index`; neither means the value is only checked.
    struct Slot {
        const Shape* shape = nullptr;
        Value* target = nullptr;
        StringItems* strings = nullptr;
        std::size_t index = 0;
    };

    Slot next_slot() {
        if (frames_.empty()) return Slot{&root_shape_, &root_};
        Frame& top = frames_.back();
        if (top.shape == nullptr) return {};
        if (top.is_object) {
            const Shape::Member* member = std::exchange(top.member, nullptr);
            if (member == nullptr) return {};
            auto& members = std::get<Members>(top.value->content()).members;
            members.emplace_back(member->key, Value());
            return Slot{member->shape, &members.back().second};
        }
        const std::size_t index = top.index++;
        if (top.shape->kind() == Shape::Kind::StringList) {
            return Slot{top.shape, nullptr, &std::get<StringItems>(top.value->content()), index};
        }
        auto& items = std::get<Items>(top.value->content()).items;
        items.emplace_back();
        return Slot{&top.shape->item(), &items.back()};
    }

    bool scalar(const Scalar& value) {
        not_kept(next_slot(), value);
        return true;
    }

    void not_kept(const Slot& slot, Type type) { not_kept(slot, Scalar{type}); }

    // A value kept as its description only: a scalar, or a container where the
    // shape wants something else. In a string list the first such item makes
    // the list a fault, and its strings are no longer needed.
    void not_kept(const Slot& slot, const Scalar& value) {
        if (slot.strings != nullptr) {
            if (!slot.strings->bad_item) {
                slot.strings->bad_item = std::pair{slot.index, value};
                std::vector<std::string>().swap(slot.strings->items);
            }
        } else if (slot.target != nullptr) {
            *slot.target = Value(value);
        }
    }

    bool room_to_nest() {
        if (frames_.size() >= static_cast<std::size_t>(MAX_NESTING)) return fail("recursion limit exceeded");
        return true;
    }

    bool fail(std::string message) {
        if (!error_) error_ = std::move(message);
        return false;
    }

    const Shape& root_shape_;
    Value root_;
    std::vector<Frame> frames_;
    OpenObjectKeys keys_;
    std::optional<std::string> error_;
};

std::string float_text(double d) {
    std::string s = fmt::format("{}", d);
    if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

const Shape::Member* Shape::member(std::string_view key) const {
    for (const auto& m : members_) {
        if (m.key == key) return &m;
    }
    return nullptr;
}

Type Value::type() const {
    switch (content_.index()) {
        case 0: return std::get<Scalar>(content_).type;
        case 1: return Type::String;
        case 2:
        case 3: return Type::Array;
        default: return Type::Object;
    }
}

Value* Value::member(std::string_view key) {
    auto* members = std::get_if<Members>(&content_);
    if (members == nullptr) return nullptr;
    for (auto& [k, v] : members->members) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::string describe(const Scalar& value) {
    switch (value.type) {
        case Type::Null: return "null";
        case Type::Boolean: return value.boolean ? "boolean true" : "boolean false";
        // A signed integer was written with a minus sign, so zero was "-0".
        case Type::Integer: return value.integer == 0 ? "integer -0" : fmt::format("integer {}", value.integer);
        case Type::Unsigned: return fmt::format("integer {}", value.unsigned_integer);
        case Type::Float: return "floating-point number " + float_text(value.floating);
        case Type::String: return "a string";
        case Type::Array: return "an array";
        case Type::Object: return "an object";
    }
    return "an unexpected value";
}

std::string describe(const Value& value) {
    if (const auto* s = std::get_if<Scalar>(&value.content())) return describe(*s);
    return describe(Scalar{value.type()});
}

std::expected<Value, std::string> parse(std::string_view text, const Shape& shape) {
    // nlohmann skips a leading byte order mark; only white space may surround the value.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("unexpected byte order mark at line 1, column 1"));
    // The duplicate check keeps places in 32 bits; no text of the system comes near.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string("text too large"));
    Handler handler(shape);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &handler, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory"));
    } catch (const std::length_error&) {
        return std::unexpected(std::string("out of memory"));
    }
    if (!ok || handler.error()) return std::unexpected(handler.error().value_or("parse error"));
    return std::move(handler.root());
}

std::string member_path(std::string_view parent, std::string_view key) {
    if (parent.empty()) return std::string(key);
    return fmt::format("{}.{}", parent, key);
}

std::string item_path(std::string_view parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

std::string invalid_type(std::string_view path, std::string_view expected, std::string_view found) {
    if (path.empty()) return fmt::format("invalid type: found {}, expected {}", found, expected);
    return fmt::format("invalid type for `{}`: found {}, expected {}", path, found, expected);
}

namespace {

std::string out_of_range(std::string_view path, const Scalar& v, std::string_view expected) {
    const std::string number = v.type == Type::Unsigned ? fmt::format("{}", v.unsigned_integer)
                               : v.integer == 0         ? std::string("-0")
                                                        : fmt::format("{}", v.integer);
    return fmt::format("invalid value for `{}`: {} is out of range for {}", path, number, expected);
}

const Scalar* scalar_of(const Value& v, Type type) {
    const auto* s = std::get_if<Scalar>(&v.content());
    return s != nullptr && s->type == type ? s : nullptr;
}

}  // namespace

Fault read_value(Value& v, std::string_view path, std::string& out) {
    auto* s = std::get_if<std::string>(&v.content());
    if (s == nullptr) return invalid_type(path, "a string", describe(v));
    out = std::move(*s);
    return std::nullopt;
}

Fault read_value(Value& v, std::string_view path, bool& out) {
    const Scalar* s = scalar_of(v, Type::Boolean);
    if (s == nullptr) return invalid_type(path, "a boolean", describe(v));
    out = s->boolean;
    return std::nullopt;
}

Fault read_value(Value& v, std::string_view path, std::int64_t& out) {
    constexpr std::string_view what = "a signed 64-bit integer";
    if (const Scalar* s = scalar_of(v, Type::Integer)) {
        out = s->integer;
    } else if (const Scalar* u = scalar_of(v, Type::Unsigned)) {
        if (u->unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return out_of_range(path, *u, what);
        }
        out = static_cast<std::int64_t>(u->unsigned_integer);
    } else {
        return invalid_type(path, what, describe(v));
    }
    return std::nullopt;
}

// Only an integer without sign, fraction or exponent in 0..=4294967295.
Fault read_value(Value& v, std::string_view path, std::uint32_t& out) {
    constexpr std::string_view what = "an unsigned 32-bit integer";
    if (const Scalar* u = scalar_of(v, Type::Unsigned)) {
        if (u->unsigned_integer > std::numeric_limits<std::uint32_t>::max()) return out_of_range(path, *u, what);
        out = static_cast<std::uint32_t>(u->unsigned_integer);
    } else if (const Scalar* s = scalar_of(v, Type::Integer)) {
        return out_of_range(path, *s, what);
    } else {
        return invalid_type(path, what, describe(v));
    }
    return std::nullopt;
}

Fault read_value(Value& v, std::string_view path, std::vector<std::string>& out) {
    auto* list = std::get_if<StringItems>(&v.content());
    if (list == nullptr) return invalid_type(path, "an array of strings", describe(v));
    if (list->bad_item) {
        return invalid_type(item_path(path, list->bad_item->first), "a string", describe(list->bad_item->second));
    }
    out = std::move(list->items);
    return std::nullopt;
}

Fault read_value(Value& v, std::string_view path, TypeOnly& out) {
    if (v.type() == out.type) return std::nullopt;
    const std::string_view expected = [&] {
        switch (out.type) {
            case Type::Null: return "null";
            case Type::Boolean: return "a boolean";
            case Type::Integer:
            case Type::Unsigned: return "an integer";
            case Type::Float: return "a floating-point number";
            case Type::String: return "a string";
            case Type::Array: return "an array";
            case Type::Object: return "an object";
        }
        return "a value";
    }();
    return invalid_type(path, expected, describe(v));
}

Fault expect_object(const Value& v, std::string_view path, std::string_view expected) {
    if (std::holds_alternative<Members>(v.content())) return std::nullopt;
    return invalid_type(path, expected, describe(v));
}

}  // namespace license_core::json_read
