// Log value formatting and the level-filter parser.
//
// format_value: the output is valid UTF-8 without any raw control, C1 or
// bidirectional-formatting character, never longer than the escaping of
// MAX_VALUE_BYTES bytes allows, unquoted only when it is the value itself,
// and quoted output is balanced and unescapes to the value (or its cut
// prefix followed by the length note). A whole line holding the value stays
// one line. escape_controls, its unquoted and uncut form, likewise.
//
// Filter::parse: accepts exactly the directive grammar below (checked
// against a model written here), and a parsed filter answers enabled() as
// the model's longest-matching-directive rule does.
#include "license_core/log.hpp"
#include "license_core/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace log = license_core::log;
using log::Level;

[[noreturn]] void fail(std::string_view what, std::string_view input) {
    std::fprintf(stderr, "property failed: %.*s\ninput (%zu bytes): %s\n", static_cast<int>(what.size()), what.data(),
                 input.size(), log::format_value(input).c_str());
    std::abort();
}

void check(bool ok, std::string_view what, std::string_view input) {
    if (!ok) fail(what, input);
}

// The characters a terminal acts on: C0, DEL, C1 and the bidirectional
// formatting characters. Written out again here on purpose.
bool forbidden(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    switch (c) {
        case 0x061c: case 0x200e: case 0x200f:
        case 0x202a: case 0x202b: case 0x202c: case 0x202d: case 0x202e:
        case 0x2066: case 0x2067: case 0x2068: case 0x2069:
            return true;
        default:
            return false;
    }
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::optional<unsigned> hex_value(std::string_view digits) {
    unsigned v = 0;
    for (char c : digits) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
        else return std::nullopt;  // the formatter writes lower-case hex only
    }
    return v;
}

// The bytes a quoted interior (or, not `quoted`, an escape_controls result)
// stands for; nothing on a raw quote inside quotes or an escape the formatter
// never writes.
std::optional<std::string> unescape(std::string_view s, bool quoted = true) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '"' && quoted) return std::nullopt;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) return std::nullopt;
        const char e = s[i + 1];
        switch (e) {
            case '"': out += '"'; i += 2; break;
            case '\\': out += '\\'; i += 2; break;
            case 'n': out += '\n'; i += 2; break;
            case 'r': out += '\r'; i += 2; break;
            case 't': out += '\t'; i += 2; break;
            case 'x': {
                if (i + 4 > s.size()) return std::nullopt;
                const auto v = hex_value(s.substr(i + 2, 2));
                if (!v) return std::nullopt;
                out += static_cast<char>(*v);
                i += 4;
                break;
            }
            case 'u': {
                if (i + 6 > s.size()) return std::nullopt;
                const auto v = hex_value(s.substr(i + 2, 4));
                if (!v || !forbidden(*v)) return std::nullopt;  // only these are written as \u
                append_utf8(out, *v);
                i += 6;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

void check_format_value(std::string_view value) {
    const std::string out = log::format_value(value);
    const bool cut = value.size() > log::MAX_VALUE_BYTES;
    const std::string note = cut ? fmt::format("...({} bytes)", value.size()) : std::string();

    // The worst case: every shown byte a C0 control, six bytes as \u00XX.
    check(out.size() <= 2 + 6 * log::MAX_VALUE_BYTES + note.size(), "formatted value too long", value);
    check(license_core::text::is_valid_utf8(out), "formatted value is not UTF-8", value);
    for (std::size_t i = 0; i < out.size();) {
        const auto ch = license_core::text::decode_utf8(out, i);
        if (forbidden(ch->code_point)) fail("raw control or bidi character in formatted value", value);
        i += ch->length;
    }

    if (out.empty() || out.front() != '"') {
        check(!cut && out == value, "an unquoted value must be the value itself", value);
        check(!out.empty(), "an empty value must be quoted", value);
        for (char c : out) {
            check(static_cast<unsigned char>(c) > 0x20 && c != '=' && c != '"', "unquoted value needs quotes", value);
        }
        return;
    }
    check(out.size() >= 2 && out.back() == '"', "quoted value not closed", value);
    std::string_view inner(out);
    inner = inner.substr(1, inner.size() - 2);
    if (cut) {
        check(inner.ends_with(note), "cut value without its length note", value);
        inner.remove_suffix(note.size());
    }
    const auto shown = unescape(inner);
    check(shown.has_value(), "quoted value has a raw quote or an unknown escape", value);
    if (cut) {
        // Cut on a character boundary: at most three bytes before the limit.
        check(shown->size() <= log::MAX_VALUE_BYTES && shown->size() + 3 >= log::MAX_VALUE_BYTES,
              "value cut at the wrong length", value);
        check(value.starts_with(*shown), "cut value is not a prefix of the value", value);
    } else {
        check(*shown == value, "quoted value does not unescape to the value", value);
    }
}

// escape_controls: the value itself when it holds nothing to escape, else
// valid UTF-8 without a raw control or bidi character that unescapes to it.
void check_escape_controls(std::string_view value) {
    const std::string out = log::escape_controls(value);
    check(license_core::text::is_valid_utf8(out), "escaped text is not UTF-8", value);
    bool plain = true;
    for (std::size_t i = 0; i < out.size();) {
        const auto ch = license_core::text::decode_utf8(out, i);
        if (forbidden(ch->code_point)) fail("raw control or bidi character in escaped text", value);
        i += ch->length;
    }
    for (std::size_t i = 0; i < value.size() && plain;) {
        const auto ch = license_core::text::decode_utf8(value, i);
        plain = ch && !forbidden(ch->code_point);
        i += ch ? ch->length : 1;
    }
    if (plain) {
        check(out == value, "text with nothing to escape was changed", value);
        return;
    }
    const auto shown = unescape(out, false);
    check(shown.has_value() && *shown == value, "escaped text does not unescape to the value", value);
}

void check_line(std::string_view value) {
    const log::Event event{Level::Warn, "license_server::seat", "fuzzed event", {{"value", std::string(value)}}};
    for (const bool colour : {false, true}) {
        const auto line = log::format_line(event, std::chrono::system_clock::time_point{}, colour);
        check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos,
              "a log line holds a line break", value);
    }
}

// ---- the filter model ----------------------------------------------------

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n";
    while (!s.empty() && ws.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && ws.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

std::optional<Level> model_level(std::string_view name) {
    std::string lower;
    for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "err" || lower == "error" || lower == "critical") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

struct ModelFilter {
    Level default_level = Level::Info;
    std::vector<std::pair<std::string, Level>> targets;
};

// directives := directive ("," directive)*, blank directives skipped, at
// least one not blank; directive := level | target "=" level, each piece
// trimmed of blanks, target not empty, level a known name in any case.
std::optional<ModelFilter> model_parse(std::string_view text) {
    ModelFilter f;
    bool any = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string_view::npos ? text.size() : comma;
        const auto part = trim(text.substr(start, end - start));
        start = end + 1;
        if (part.empty()) continue;
        any = true;
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            const auto l = model_level(part);
            if (!l) return std::nullopt;
            f.default_level = *l;
        } else {
            const auto target = trim(part.substr(0, eq));
            const auto l = model_level(trim(part.substr(eq + 1)));
            if (target.empty() || !l) return std::nullopt;
            f.targets.emplace_back(std::string(target), *l);
        }
    }
    if (!any) return std::nullopt;
    return f;
}

bool model_enabled(const ModelFilter& f, Level level, std::string_view target) {
    Level threshold = f.default_level;
    std::size_t best = 0;
    bool matched = false;
    for (const auto& [t, l] : f.targets) {
        const bool covers = target == t || (target.size() > t.size() + 1 && target.substr(0, t.size()) == t &&
                                            target.substr(t.size(), 2) == "::");
        // The longest directive wins; of equal ones the last.
        if (covers && (!matched || t.size() >= best)) {
            matched = true;
            best = t.size();
            threshold = l;
        }
    }
    return threshold != Level::Off && level >= threshold;
}

void check_filter(std::string_view text) {
    const auto parsed = log::Filter::parse(text);
    const auto model = model_parse(text);
    check(parsed.has_value() == model.has_value(), parsed ? "filter accepted a malformed directive set"
                                                          : "filter refused a well-formed directive set",
          text);
    if (!parsed) return;

    // The targets worth asking about: each directive's target, a module below
    // it, one that merely starts with its text, a prefix of it, and others.
    std::vector<std::string> targets = {"", "license_server", "license_server::seat", "license_core::store", "x"};
    for (const auto& [t, l] : model->targets) {
        targets.push_back(t);
        targets.push_back(t + "::sub");
        targets.push_back(t + "x");
        targets.push_back(t + ":");
        if (!t.empty()) targets.push_back(t.substr(0, t.size() - 1));
        if (const auto sep = t.rfind("::"); sep != std::string::npos) targets.push_back(t.substr(0, sep));
    }
    for (const auto& target : targets) {
        bool previous = false;
        for (const Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
            const bool on = parsed->enabled(level, target);
            check(on == model_enabled(*model, level, target), "enabled() disagrees with the filter model", text);
            // A level that passes lets every higher level pass.
            check(!previous || on, "enabled() is not monotonic in the level", text);
            previous = on;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_format_value(input);
    check_escape_controls(input);
    check_line(input);
    check_filter(input);
    return 0;
}
