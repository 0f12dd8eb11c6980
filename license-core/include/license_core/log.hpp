// Structured log events: level, target (the emitting module's path, such as
// "license_server::seat"), a fixed message and named fields. One process-wide
// subscriber writes one line per event to standard output:
//
//   2026-12-15T17:04:05.123456Z  INFO license_server::seat: seat server listening addr=0.0.0.0:9847
//
// The level filter comes from SPDLOG_LEVEL ("debug", or "info,license_server::seat=debug");
// unset or unparsable means "info". Colours unless NO_COLOR is non-empty.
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

// Installs the stdout subscriber with the given filter and colour choice.
// Called once at start-up; later calls replace the earlier settings.
void install_subscriber(Filter filter, bool colour);
// install_subscriber(Filter::from_env(), NO_COLOR unset or empty).
void install_default_subscriber();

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
// logfmt value: quoted and escaped when it holds blanks, '=', quotes or control characters.
std::string format_value(std::string_view value);

// Records every event emitted while it lives, whatever the filter says.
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

    void record(const Event& event);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    std::vector<Event> events_;
};

}  // namespace license_core::log

