#include "license_core/log.hpp"

#include <gtest/gtest.h>

namespace {

using namespace license_core::log;

std::chrono::system_clock::time_point at(std::int64_t secs, std::int64_t micros) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs) + std::chrono::microseconds(micros));
}

TEST(LogLine, PlainFormatIsTimestampLevelTargetMessageFields) {
    const Event e{Level::Info, "license_server::seat", "seat server listening", {{"addr", "0.0.0.0:9847"}}};
    // 2026-12-15T17:04:05.123456Z
    EXPECT_EQ(format_line(e, at(1797354245, 123456), false),
              "2026-12-15T17:04:05.123456Z  INFO license_server::seat: seat server listening addr=0.0.0.0:9847");
    const Event w{Level::Warn, "t", "m", {}};
    EXPECT_EQ(format_line(w, at(0, 5), false), "1970-01-01T00:00:00.000005Z  WARN t: m");
    const Event err{Level::Error, "t", "m", {{"peer", "1.2.3.4:5"}, {"n", "3"}}};
    EXPECT_EQ(format_line(err, at(0, 0), false), "1970-01-01T00:00:00.000000Z ERROR t: m peer=1.2.3.4:5 n=3");
}

TEST(LogLine, ColouredFormatWrapsLevelInAnsiCodes) {
    const Event e{Level::Error, "t", "m", {}};
    const auto line = format_line(e, at(0, 0), true);
    EXPECT_NE(line.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << line;
    EXPECT_NE(line.find("m"), std::string::npos);
}

TEST(LogLine, FieldValuesAreQuotedWhenTheyNeedIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"back\\slash", "back\\slash"},
        {"tab\there", "\"tab\\there\""},
        {"bell\x07", "\"bell\\u0007\""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(format_value(in), out) << in;
}

TEST(LogFilter, ParsesLevelsAndPerTargetDirectives) {
    auto f = Filter::parse("info");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(Level::Info, "x"));
    EXPECT_FALSE(f->enabled(Level::Debug, "x"));

    auto d = Filter::parse("DEBUG");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->enabled(Level::Debug, "x"));

    auto t = Filter::parse("warn,license_server::seat=debug");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->enabled(Level::Debug, "license_server::seat"));
    EXPECT_TRUE(t->enabled(Level::Debug, "license_server::seat::session"));
    EXPECT_FALSE(t->enabled(Level::Debug, "license_server::seatbelt"));
    EXPECT_FALSE(t->enabled(Level::Info, "license_core::store"));
    EXPECT_TRUE(t->enabled(Level::Warn, "license_core::store"));

    auto off = Filter::parse("off");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled(Level::Error, "x"));

    for (const char* bad : {"", "loud", "info,x=loud", "=debug", ","}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    }
}

TEST(LogFilter, UnsetOrUnparsableEnvironmentMeansInfo) {
    for (const char* value : {static_cast<const char*>(nullptr), "nonsense", ""}) {
        if (value) {
            ::setenv("SPDLOG_LEVEL", value, 1);
        } else {
            ::unsetenv("SPDLOG_LEVEL");
        }
        const auto f = Filter::from_env();
        EXPECT_TRUE(f.enabled(Level::Info, "a"));
        EXPECT_FALSE(f.enabled(Level::Debug, "a"));
    }
    ::setenv("SPDLOG_LEVEL", "debug", 1);
    EXPECT_TRUE(Filter::from_env().enabled(Level::Debug, "a"));
    ::unsetenv("SPDLOG_LEVEL");
}

TEST(LogCapture, RecordsEventsWithFields) {
    Capture capture;
    info("license_server::seat", "seat checkout", {field("product", "zantu"), field("seats_in_use", 2)});
    auto found = capture.find("seat checkout");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, Level::Info);
    EXPECT_EQ(found[0].target, "license_server::seat");
    EXPECT_EQ(found[0].get("product"), "zantu");
    EXPECT_EQ(found[0].get("seats_in_use"), "2");
    EXPECT_EQ(found[0].get("absent"), std::nullopt);
}

}  // namespace
