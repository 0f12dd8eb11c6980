// Structured log events: level, target (the emitting module's path, such as
// "license_server::seat"), a fixed message and named fields. One process-wide
// subscriber writes one line per event to standard output (or, for commands
// whose output is their result, standard error):
//
//   2026-12-15T17:04:05.123456Z  INFO license_server::seat: seat server listening addr=0.0.0.0:9847
//
// The level filter comes from SPDLOG_LEVEL ("debug", or "info,license_server::seat=debug");
// unset or unparsable means "info". Colours unless NO_COLOR is non-empty.
//
// Lines stay bounded and harmless whatever the fields hold: values are cut
// after MAX_VALUE_BYTES and control and bidirectional-formatting characters
// are escaped (format_value). A peer that repeats one WARN event more than
// RepeatLimits::burst times in a window gets the rest replaced by one summary
// line per window (RepeatLimits).
//
// All functions are thread-safe. Tests observe events through log::Capture.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace license_core::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
    std::string name;
    std::string value;
};

// Builds a field from anything fmt can format.
template <typename T>
Field field(std::string name, const T& value) {
    return Field{std::move(name), fmt::format("{}", value)};
}

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of the named field, if present.
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
};

// One filter directive set: a default level plus per-target levels.
// A target directive applies to that module and every module below it
// ("license_server::seat" covers "license_server::seat::session"); the longest
// matching directive wins.
class Filter {
public:
    // Parses "level" / "target=level" directives separated by commas. Returns
    // nothing when any directive is malformed or names an unknown level.
    static std::optional<Filter> parse(std::string_view directives);
    // The filter from SPDLOG_LEVEL, "info" when unset or unparsable.
    static Filter from_env();

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;

private:
    Level default_level_ = Level::Info;
    std::vector<std::pair<std::string, Level>> targets_;
};

// Where the subscriber writes its lines. Standard output is the rule; commands
// whose standard output is their result (a table, JSON) send events to
// standard error so that the two never mix.
enum class Output { Stdout, Stderr };

// Installs the subscriber with the given filter and colour choice. Called once
// at start-up; later calls replace the filter and colours, not the output.
void install_subscriber(Filter filter, bool colour, Output output = Output::Stdout);
// install_subscriber(Filter::from_env(), NO_COLOR unset or empty, output).
void install_default_subscriber(Output output = Output::Stdout);

[[nodiscard]] bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Debug, target, message, fields);
}

// Formats one event as a line, without the trailing newline.
std::string format_line(const Event& event, std::chrono::system_clock::time_point when, bool colour);

// Bytes of a field value shown in a line; a longer value is cut there (on a
// UTF-8 boundary) and its length noted: "abc...(1048576 bytes)".
inline constexpr std::size_t MAX_VALUE_BYTES = 256;
// logfmt value: quoted and escaped when it holds blanks, '=', quotes, control
// characters (C0, DEL, C1), bidirectional formatting characters (U+061C,
// U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) or bytes that are not
// UTF-8, and whenever it was cut. Characters are escaped as \u00XX / \uXXXX,
// stray bytes as \xXX.
std::string format_value(std::string_view value);
// A value escaped as format_value escapes it, without quotes and uncut: text
// with no control or bidirectional formatting character and no stray byte is
// returned as it is; other text has those characters escaped (\n, \u202e,
// \xff) and every backslash doubled. For printing outside input where a
// terminal shows it (tables of commands).
std::string escape_controls(std::string_view value);

// Repeated WARN events from one peer. An event is keyed by its target, its
// message and the address of its `peer` field without the port ("1.2.3.4:5"
// and "[::1]:5" count as "1.2.3.4" and "[::1]"); events without a peer are
// never held back. Per key, the first `burst` events of a window are written;
// the rest are counted, and the count is written as one WARN line "suppressed
// N similar events" (fields `event`, the held-back message, and `peer`, the
// address) at the first event of that key after the window, or when the key
// is dropped as expired, whichever comes first. Expired keys are dropped when
// the table is full and at least once per window. While `max_keys` keys are in
// their window, further addresses share one key per target and message, shown
// as peer "other addresses". Only lines written to standard output are held
// back: log::Capture records every event, and the summaries too.
struct RepeatLimits {
    std::size_t burst = 20;
    std::chrono::milliseconds window = std::chrono::seconds(10);
    std::size_t max_keys = 4096;
    // The limiter's clock; steady_clock::now when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
};
// Replaces the limits of the subscriber and forgets every count (tests use it
// to shorten them or to drive the clock).
void set_repeat_limits(RepeatLimits limits);

// Records every event emitted while it lives, whatever the filter says and
// whatever the repeat limiter holds back from standard output.
// Used by tests; several captures may be active at once.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    [[nodiscard]] std::vector<Event> events() const;
    // Events with this exact message.
    [[nodiscard]] std::vector<Event> find(std::string_view message) const;
    // Waits until an event with this message has been recorded.
    std::optional<Event> wait_for(std::string_view message,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();
    // The events recorded so far, which are forgotten here: a caller that
    // watches for hours takes them now and then, and memory stays bounded.
    [[nodiscard]] std::vector<Event> take();

    void record(const Event& event);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    std::vector<Event> events_;
};

}  // namespace license_core::log

