#include "license_core/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>

namespace license_core::log {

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
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// spdlog's level names, with its habit of mapping unknown names to "off"
// guarded against: only the literal "off" means off.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto l = spdlog::level::from_str(lower);
    if (l == spdlog::level::off && lower != "off") return std::nullopt;
    switch (l) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::info: return Level::Info;
        case spdlog::level::warn: return Level::Warn;
        case spdlog::level::err:
        case spdlog::level::critical: return Level::Error;
        default: return Level::Off;
    }
}

struct Subscriber {
    std::shared_mutex mu;
    Filter filter = *Filter::parse("info");
    bool colour = false;
    bool installed = false;
    std::shared_ptr<spdlog::logger> out;
    std::vector<Capture*> captures;
};

Subscriber& subscriber() {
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
        if (auto f = parse(v)) return *f;
    }
    return *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const {
    Level threshold = default_level_;
    std::size_t best = 0;
    for (const auto& [prefix, l] : targets_) {
        const bool covers = target == prefix ||
                            (target.starts_with(prefix) && target.substr(prefix.size()).starts_with("::"));
        if (covers && prefix.size() >= best) {
            best = prefix.size();
            threshold = l;
        }
    }
    return threshold != Level::Off && level >= threshold;
}

void install_subscriber(Filter filter, bool colour) {
    auto& s = subscriber();
    std::unique_lock lock(s.mu);
    s.filter = std::move(filter);
    s.colour = colour;
    if (!s.out) {
        // spdlog only serialises the writes; the line itself is rendered here.
        auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        s.out = std::make_shared<spdlog::logger>("license-server", std::move(sink));
        s.out->set_pattern("%v");
        s.out->set_level(spdlog::level::trace);
        s.out->flush_on(spdlog::level::trace);
    }
    s.installed = true;
}

void install_default_subscriber() {
    const char* no_colour = std::getenv("NO_COLOR");
    install_subscriber(Filter::from_env(), no_colour == nullptr || *no_colour == '\0');
}

bool enabled(Level level, std::string_view target) {
    auto& s = subscriber();
    std::shared_lock lock(s.mu);
    return !s.captures.empty() || (s.installed && s.filter.enabled(level, target));
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    emit(level, target, message, std::vector<Field>(fields));
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    auto& s = subscriber();
    std::shared_lock lock(s.mu);
    const bool to_stdout = s.installed && s.filter.enabled(level, target);
    if (!to_stdout && s.captures.empty()) return;
    Event event{level, std::string(target), std::string(message), std::move(fields)};
    for (auto* c : s.captures) c->record(event);
    if (to_stdout) {
        s.out->info(format_line(event, std::chrono::system_clock::now(), s.colour));
    }
}

std::string format_value(std::string_view value) {
    const bool needs_quotes = value.empty() || std::any_of(value.begin(), value.end(), [](unsigned char c) {
                                  return c <= 0x20 || c == '=' || c == '"' || c == 0x7f;
                              });
    if (!needs_quotes) return std::string(value);
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string format_line(const Event& event, std::chrono::system_clock::time_point when, bool colour) {
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(when);
    const auto micros = duration_cast<microseconds>(when - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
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
    std::unique_lock lock(s.mu);
    std::erase(s.captures, this);
}

void Capture::record(const Event& event) {
    {
        std::lock_guard lock(mu_);
        events_.push_back(event);
    }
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

}  // namespace license_core::log
