/*
 * Filters log events by level and target, renders them as single text lines and hands those lines
 * to spdlog, which does nothing but write them. One process-wide Subscriber holds the filter, the
 * output and the registered Capture objects. An event passes from emit() to the captures first,
 * then, if the filter lets it through, to the RepeatLimiter when it is a warning with a peer, and
 * finally through format_line() to the output. Emitters hold the subscriber's lock shared;
 * installing, or adding and removing a capture, takes it exclusively. The limiter and the captures
 * carry their own mutexes because several emitters can reach them at once.
 */
#include "license_core/log.hpp"

#include "license_core/text.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace license_core::log {

// Returns the value of the first field with this name; later duplicates are ignored.
std::optional<std::string> Event::get(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name == name) return f.value;
    }
    return std::nullopt;
}

namespace {

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    // Text of nothing but white space ends here, so the length computed below always has both
    // ends.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// spdlog's level names, with its habit of mapping unknown names to "off"
// guarded against: only the literal "off" means off.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    // Level names are matched without regard to case. The lambda takes unsigned char because
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto l = spdlog::level::from_str(lower);
    if (l == spdlog::level::off && lower != "off") return std::nullopt;
    switch (l) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::info: return Level::Info;
        case spdlog::level::warn: return Level::Warn;
        // Both of spdlog's top severities fold into Error, so "critical" as a threshold behaves
        // like "error".
        case spdlog::level::err:
        case spdlog::level::critical: return Level::Error;
        default: return Level::Off;
    }
}

// The address of a `peer` field without its port: "1.2.3.4:5" -> "1.2.3.4",
// "[::1]:5" -> "[::1]". Anything else is taken whole.
std::string_view peer_address(std::string_view peer) {
    if (peer.starts_with('[')) {
        const auto close = peer.find(']');
        return close == std::string_view::npos ? peer : peer.substr(0, close + 1);
    }
    const auto colon = peer.find(':');
    // A second colon means an IPv6 address without brackets. Cutting "::1" at its first colon
    // would leave an empty address and put unrelated peers under one key.
    if (colon == std::string_view::npos || peer.find(':', colon + 1) != std::string_view::npos) return peer;
    return peer.substr(0, colon);
}

// Shown as the peer of the shared key of addresses beyond RepeatLimits::max_keys.
constexpr std::string_view OTHER_ADDRESSES = "other addresses";

// Holds back repeated WARN events per (target, message, peer address); see
// RepeatLimits. Thread-safe.
class RepeatLimiter {
public:
    struct Verdict {
        bool write = true;
        std::vector<Event> summaries;  // to be written before the event
    };

    void reset(RepeatLimits limits) {
        std::lock_guard lock(mu_);
        // The limits go in before now() is called below, so that last_sweep_ is taken from the new
        // clock; times from two different clocks must not be compared. Clearing the windows also
        // drops their held counts without a summary.
        limits_ = std::move(limits);
        windows_.clear();
        tracked_ = 0;
        last_sweep_ = now();
    }

    // For a WARN event whose `peer` field is `peer`.
    Verdict admit(const Event& event, std::string_view peer) {
        // Windows are fixed, not sliding: one starts with the first event of its key and lasts
        // limits_.window. With a burst of 5, eight equal events in a window give five written and
        // three held back; the first event after its end brings a summary saying "suppressed 3
        // similar events". No timer is involved, so a summary waits until a later call finds the
        // window ended.
        std::lock_guard lock(mu_);
        Verdict verdict;
        const auto t = now();
        // Routine clean-up, at most once per window length, which also reports keys that have gone
        // quiet and would not be looked up again.
        if (t - last_sweep_ >= limits_.window) sweep(t, verdict.summaries);

        Key key{event.target, event.message, std::string(peer_address(peer))};
        auto it = windows_.find(key);
        if (it == windows_.end()) {
            // A full table of live windows stays full until the oldest one
            // ends; a tenth of a window between sweeps keeps a flood of new
            // addresses from rescanning it on every event.
            if (tracked_ >= limits_.max_keys && t - last_sweep_ >= limits_.window / 10) sweep(t, verdict.summaries);
            // Checked again because the sweep may have made room. If it did not, the event is
            // counted under one shared key per target and message, so new addresses cannot grow
            // the table further. The shared key may not exist yet, in which case it is created
            // below like another key.
            if (tracked_ >= limits_.max_keys) {
                key.address = OTHER_ADDRESSES;
                key.shared = true;
                it = windows_.find(key);
            }
        }
        // A window can end between two sweeps. Its summary has to be built before the counters are
        // overwritten; the current event then counts as the first of the new window.
        if (it != windows_.end() && expired(it->second, t)) {
            if (auto summary = summary_of(it->first, it->second)) verdict.summaries.push_back(std::move(*summary));
            it->second = Window{t, 0, 0};
        }
        if (it == windows_.end()) {
            // Shared keys stay out of the count. Together with the check above this keeps tracked_
            // at or below max_keys, while windows_ itself can be larger by one shared key per
            // target and message.
            if (!key.shared) ++tracked_;
            it = windows_.emplace(std::move(key), Window{t, 0, 0}).first;
        }
        auto& window = it->second;
        // seen stops at the burst size, and from there on the events of this window only raise
        // held.
        if (window.seen < limits_.burst) {
            ++window.seen;
        } else {
            ++window.held;
            verdict.write = false;
        }
        return verdict;
    }

private:
    // Being part of the comparison, the flag keeps the shared key apart from a peer whose text
    // happens to be the same as OTHER_ADDRESSES.
    struct Key {
        std::string target;
        std::string message;
        std::string address;
        bool shared = false;  // the key of the addresses beyond max_keys
        bool operator==(const Key&) const = default;
    };
    // The multipliers make the position of a string count: with a plain XOR, a target equal to its
    // message would cancel out. Equal keys must hash equally, so hash no field that operator==
    // leaves out.
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            const std::hash<std::string> h;
            return h(k.target) ^ (h(k.message) * 31) ^ (h(k.address) * 1000003) ^ std::size_t{k.shared};
        }
    };
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::size_t seen = 0;  // events written in this window
        std::size_t held = 0;  // events held back in this window
    };

    std::chrono::steady_clock::time_point now() const {
        // The clock is replaceable through the limits, which lets a caller move time forward
        // without waiting.
        return limits_.clock ? limits_.clock() : std::chrono::steady_clock::now();
    }
    // The end is exclusive: an event exactly one window length after the start belongs to the next
    // window.
    bool expired(const Window& w, std::chrono::steady_clock::time_point t) const { return t - w.start >= limits_.window; }

    // Nothing held back means nothing to report. Otherwise the original message moves into the
    // "event" field, since the summary has a message of its own.
    static std::optional<Event> summary_of(const Key& key, const Window& w) {
        if (w.held == 0) return std::nullopt;
        return Event{Level::Warn, key.target, fmt::format("suppressed {} similar events", w.held),
                     {{"event", key.message}, {"peer", key.address}}};
    }

    // Drops every key whose window has ended, collecting their summaries.
    void sweep(std::chrono::steady_clock::time_point t, std::vector<Event>& summaries) {
        // Set even if nothing turns out to be expired, as admit() spaces its sweeps by this time.
        last_sweep_ = t;
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (!expired(it->second, t)) {
                ++it;
                continue;
            }
            // The summary reads the key and counters of the entry, so it has to come before the
            // erase. tracked_ is lowered here to mirror the increment in admit().
            if (auto summary = summary_of(it->first, it->second)) summaries.push_back(std::move(*summary));
            if (!it->first.shared) --tracked_;
            it = windows_.erase(it);
        }
    }

    std::mutex mu_;
    RepeatLimits limits_;
    std::unordered_map<Key, Window, KeyHash> windows_;
    std::size_t tracked_ = 0;  // keys of windows_ that are not shared
    std::chrono::steady_clock::time_point last_sweep_ = std::chrono::steady_clock::now();
};

// The mutex guards the filter, colour, installed flag, logger pointer and capture list. The
// limiter locks itself, because emit() changes it while holding this mutex merely shared.
struct Subscriber {
    std::shared_mutex mu;
    RepeatLimiter repeats;
    Filter filter = *Filter::parse("info");
    bool colour = false;
    bool installed = false;
    std::shared_ptr<spdlog::logger> out;
    std::vector<Capture*> captures;
};

Subscriber& subscriber() {
    // Built on first use, with initialisation that the language makes thread-safe. The Capture
    // constructor calls this, so a Capture with static lifetime is destroyed before the subscriber
    // it unregisters from.
    static Subscriber s;
    return s;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "OFF";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
        case Level::Off: break;
    }
    return "";
}

}  // namespace

// Takes a comma-separated list such as "info,net=warn,net::tls=debug": a bare level sets the
// default, and name=level adds a rule for a target. Empty parts are skipped, but one malformed
// part rejects the whole text, as does a text without a single directive. If several bare levels
// are given, the last one wins.
std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter f;
    bool any = false;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        const auto part = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            const auto level = parse_level(part);
            if (!level) return std::nullopt;
            f.default_level_ = *level;
        } else {
            const auto target = trim(part.substr(0, eq));
            const auto level = parse_level(trim(part.substr(eq + 1)));
            if (target.empty() || !level) return std::nullopt;
            f.targets_.emplace_back(std::string(target), *level);
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return f;
}

Filter Filter::from_env() {
    if (const char* v = std::getenv("SPDLOG_LEVEL")) {
        // An unparsable variable is treated like an unset one and falls back to "info".
        if (auto f = parse(v)) return *f;
    }
    return *parse("info");
}

// The longest matching prefix decides. Given net=warn and net::tls=debug, the target "net::tls::x"
// gets debug, while "net::tlsx" is not covered by the second rule, because "::" must follow the
// prefix, and gets warn. The comparison at the end needs the enumerators of Level to rise with
// severity.
bool Filter::enabled(Level level, std::string_view target) const {
    Level threshold = default_level_;
    std::size_t best = 0;
    for (const auto& [prefix, l] : targets_) {
        const bool covers = target == prefix ||
                            (target.starts_with(prefix) && target.substr(prefix.size()).starts_with("::"));
        // With >= rather than >, the later of two rules for the same target wins.
        if (covers && prefix.size() >= best) {
            best = prefix.size();
            threshold = l;
        }
    }
    return threshold != Level::Off && level >= threshold;
}

void install_subscriber(Filter filter, bool colour, Output output) {
    auto& s = subscriber();
    std::unique_lock lock(s.mu);
    s.filter = std::move(filter);
    s.colour = colour;
    // The logger is created once. A later call replaces the filter and colour but keeps the first
    // output, whatever it passes.
    if (!s.out) {
        // spdlog only serialises the writes; the line itself is rendered here.
        spdlog::sink_ptr sink;
        if (output == Output::Stderr) {
            sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        } else {
            sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        }
        s.out = std::make_shared<spdlog::logger>("license-server", std::move(sink));
        s.out->set_pattern("%v");
        // Filtering has already happened when a line gets here. Lines are logged with info(), so
        // the logger's own level must let that through, and flushing from trace upwards pushes out
        // each line at once.
        s.out->set_level(spdlog::level::trace);
        s.out->flush_on(spdlog::level::trace);
    }
    s.installed = true;
}

void install_default_subscriber(Output output) {
    const char* no_colour = std::getenv("NO_COLOR");
    // NO_COLOR turns colour off when it holds a non-empty value; set but empty counts as not set.
    install_subscriber(Filter::from_env(), no_colour == nullptr || *no_colour == '\0', output);
}

bool enabled(Level level, std::string_view target) {
    auto& s = subscriber();
    std::shared_lock lock(s.mu);
    // A registered capture makes this true for every level and target, whatever the filter says.
    return !s.captures.empty() || (s.installed && s.filter.enabled(level, target));
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // Checked before the fields are copied into a vector, so a disabled event costs little. The
    // lock taken inside enabled() is released again by the time the other overload takes it, and
    // that overload repeats the check since the state may have changed in between.
    if (!enabled(level, target)) return;
    emit(level, target, message, std::vector<Field>(fields));
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    auto& s = subscriber();
    std::shared_lock lock(s.mu);
    // installed is set together with out under the exclusive lock, so when this is true the logger
    // exists.
    const bool to_stdout = s.installed && s.filter.enabled(level, target);
    if (!to_stdout && s.captures.empty()) return;
    Event event{level, std::string(target), std::string(message), std::move(fields)};
    // Captures receive the event before the filter result and the repeat limiter are applied, so
    // they also see events that are not written.
    for (auto* c : s.captures) c->record(event);
    if (!to_stdout) return;
    // Warnings without a "peer" field and events of other levels are not limited. Events the
    // filter rejects have returned already and do not use up the burst.
    if (level == Level::Warn) {
        if (const auto peer = event.get("peer")) {
            auto verdict = s.repeats.admit(event, *peer);
            // Summaries are written even when the event itself is held back, since a sweep may
            // have collected them from other keys.
            for (const auto& summary : verdict.summaries) {
                for (auto* c : s.captures) c->record(summary);
                s.out->info(format_line(summary, std::chrono::system_clock::now(), s.colour));
            }
            if (!verdict.write) return;
        }
    }
    // With a single argument spdlog takes the text as the message, not as a format string, so
    // braces in a value are harmless.
    s.out->info(format_line(event, std::chrono::system_clock::now(), s.colour));
}

// Does not take the subscriber's mutex; the limiter's own one covers the change.
void set_repeat_limits(RepeatLimits limits) { subscriber().repeats.reset(std::move(limits)); }

namespace {

// Characters a terminal or viewer acts on instead of showing: C0, DEL, C1, and
// the marks, embeddings, overrides and isolates that reorder displayed text.
bool is_escaped_char(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// The longest prefix of at most `limit` bytes that does not end inside a
// UTF-8 sequence (stray continuation bytes are cut as single bytes).
std::string_view cut_utf8(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    std::size_t end = limit;
    // Back up over at most three continuation bytes to the lead byte; keep the
    // sequence only if it ends within the limit.
    std::size_t lead = end;
    while (lead > 0 && end - lead < 3 && (static_cast<unsigned char>(s[lead]) & 0xc0) == 0x80) --lead;
    // Example: with a limit of 5 and a two-byte character at bytes 4 and 5, the walk back from
    // byte 5 stops at 4; 4 + 2 exceeds 5, so the cut moves to 4. If the byte at the limit starts a
    // new character, lead equals end and the cut stays.
    if (lead < end && (static_cast<unsigned char>(s[lead]) & 0xc0) != 0x80) {
        const auto seq = text::decode_utf8(s, lead);
        if (seq && lead + seq->length > end) end = lead;
    }
    return s.substr(0, end);
}

// True when the text holds a character that escape_controls() writes as an
// escape: a control or bidirectional formatting character, or a byte that is
// not UTF-8.
bool has_escaped_char(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto seq = text::decode_utf8(s, i);
        if (!seq || is_escaped_char(seq->code_point)) return true;
        i += seq->length;
    }
    return false;
}

// Appends `s` with every character escaped that a line must not carry as it
// is; backslash and, when `quote`, the double quote too, so that the escapes
// read back unambiguously.
void append_escaped(std::string& out, std::string_view s, bool quote) {
    for (std::size_t i = 0; i < s.size();) {
        const auto seq = text::decode_utf8(s, i);
        if (!seq) {
            // A byte that does not decode is written as two hex digits and skipped alone, so
            // decoding resumes at the very next byte.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        const char32_t c = seq->code_point;
        switch (c) {
            case '"':
                out += quote ? "\\\"" : "\"";
                break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (is_escaped_char(c)) {
                    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
                } else {
                    out += s.substr(i, seq->length);
                }
        }
        i += seq->length;
    }
}

}  // namespace

std::string escape_controls(std::string_view value) {
    // Text without such characters comes back unchanged, its backslashes included; they are
    // doubled only once something needs escaping.
    if (!has_escaped_char(value)) return std::string(value);
    std::string out;
    out.reserve(value.size() + 8);
    append_escaped(out, value, false);
    return out;
}

// Plain words stay bare; empty, cut or otherwise ambiguous values are quoted. A backslash alone
// does not call for quotes, and escapes are written only inside them: a\b stays as it is, while a
// b\c becomes "a b\\c".
std::string format_value(std::string_view value) {
    // The limit applies before escaping, so the result can be longer than MAX_VALUE_BYTES.
    const std::string_view shown = cut_utf8(value, MAX_VALUE_BYTES);
    const bool cut = shown.size() < value.size();
    bool needs_quotes = cut || shown.empty() || has_escaped_char(shown);
    for (std::size_t i = 0; i < shown.size() && !needs_quotes; ++i) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        if (c <= 0x20 || c == '=' || c == '"') needs_quotes = true;
    }
    if (!needs_quotes) return std::string(shown);

    std::string out = "\"";
    append_escaped(out, shown, true);
    // Gives the full length of the value, not the number of bytes left out.
    if (cut) out += fmt::format("...({} bytes)", value.size());
    out += '"';
    return out;
}

std::string format_line(const Event& event, std::chrono::system_clock::time_point when, bool colour) {
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(when);
    // The part below a second, padded to six digits when printed: 5 milliseconds are 5000
    // microseconds and appear as ".005000".
    const auto micros = duration_cast<microseconds>(when - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    // The reentrant form is needed because threads emitting at the same time format their lines in
    // parallel; std::gmtime may share one static buffer between them.
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);

    std::string line;
    line.reserve(128);
    const auto dim = colour ? "\x1b[2m" : "";
    const auto reset = colour ? "\x1b[0m" : "";
    line += fmt::format("{}{}.{:06d}Z{} ", dim, stamp, micros, reset);
    if (colour) line += level_colour(event.level);
    line += fmt::format("{:>5}", level_name(event.level));
    line += reset;
    line += ' ';
    line += dim;
    line += event.target;
    line += ':';
    line += reset;
    line += ' ';
    line += event.message;
    for (const auto& f : event.fields) {
        line += ' ';
        if (colour) line += "\x1b[3m";
        line += f.name;
        line += reset;
        line += '=';
        line += format_value(f.value);
    }
    return line;
}

Capture::Capture() {
    auto& s = subscriber();
    std::unique_lock lock(s.mu);
    s.captures.push_back(this);
}

Capture::~Capture() {
    auto& s = subscriber();
    // The exclusive lock waits for emitters still walking the capture list, so no record() call
    // can reach this object once its members are being destroyed.
    std::unique_lock lock(s.mu);
    std::erase(s.captures, this);
}

void Capture::record(const Event& event) {
    {
        std::lock_guard lock(mu_);
        events_.push_back(event);
    }
    // Wakes every waiter, since each may be waiting for a different message, and does so after
    // unlocking so that they can take the mutex at once.
    cv_.notify_all();
}

std::vector<Event> Capture::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<Event> Capture::find(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
        if (e.message == message) out.push_back(e);
    }
    return out;
}

// Returns the first match, including one recorded before the call, which is found without waiting;
// call clear() beforehand to wait for a fresh event. Empty after the timeout.
std::optional<Event> Capture::wait_for(std::string_view message, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, timeout, [&] {
        for (const auto& e : events_) {
            if (e.message == message) {
                found = e;
                return true;
            }
        }
        return false;
    });
    return found;
}

void Capture::clear() {
    std::lock_guard lock(mu_);
    events_.clear();
}

std::vector<Event> Capture::take() {
    std::lock_guard lock(mu_);
    // Hands over the events and leaves an empty list in one locked step, so nothing recorded
    // between a copy and a clear can get lost.
    return std::exchange(events_, {});
}

}  // namespace license_core::log
