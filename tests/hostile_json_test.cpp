// Worst-shape payloads of the largest allowed size through the seat server's
// decoder and the licence reader. Each must be read (or refused) in time and
// memory linear in its size: the bounds below are generous enough for a
// loaded machine and sanitizers, and a reader that keeps objects as vectors
// of members (quadratic on wide objects) misses them by hours.

#include "license_core/json_read.hpp"
#include "license_core/license.hpp"
#include "license_core/wire.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <new>
#include <span>
#include <string>
#include <vector>

// ---- heap probe ----------------------------------------------------------------
// The global allocation functions of this program count the bytes in use, so a
// case can see the most the reader held at once.

namespace {
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void note_allocated(void* p) {
    const std::size_t now = g_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        note_allocated(p);
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    g_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace license_core;

constexpr std::size_t SIZE = wire::MAX_FRAME_LEN;
// Processor time of one read, measured on the reading thread alone so that
// other work on the machine does not count. A linear reader needs well under
// a second for 16 MiB of any shape (the licence features case about two, as it
// builds millions of strings); the quadratic one needs more than half an
// hour for the wide object and minutes for millions of small objects.
// The sanitized build is unoptimised and checks every access: the wide
// object alone takes about 10 s there, so its bound is six times wider, still
// far below what the quadratic reader needs even optimised.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double CPU_SECONDS_BOUND = 60.0;
#else
constexpr double CPU_SECONDS_BOUND = 10.0;
#endif
// Heap the seat server's decoder may hold at once, beyond the payload itself.
// The JSON library's lexer alone holds a long token twice (as text and as
// raw bytes for its messages), each in a buffer that grows by doubling.
constexpr std::size_t HEAP_BOUND = 4 * SIZE;
// A text refused inside one long token costs more for a moment: the library
// copies the token into its message several times before the reader cuts it.
constexpr std::size_t REFUSED_IN_TOKEN_HEAP_BOUND = 12 * SIZE;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Measured {
    double cpu_seconds;
    std::size_t peak_heap;  // above what was in use before
};

Measured measure(const std::function<void()>& run) {
    const std::size_t before = g_in_use.load();
    g_peak = before;
    const double start = thread_cpu_seconds();
    run();
    return Measured{thread_cpu_seconds() - start, g_peak.load() - before};
}

// head + unit repeated (with `separator` between) + tail, stopping before the
// total would pass SIZE.
std::string fill(std::string_view head, std::string_view unit, std::string_view separator, std::string_view tail) {
    std::string out(head);
    out.reserve(SIZE);
    bool first = true;
    while (out.size() + separator.size() + unit.size() + tail.size() <= SIZE) {
        if (!first) out += separator;
        first = false;
        out += unit;
    }
    out += tail;
    return out;
}

// Distinct short keys "0", "1", ... as members with a tiny value.
std::string wide_object(std::string_view head, std::string_view tail) {
    std::string out(head);
    out.reserve(SIZE);
    for (std::size_t i = 0;; ++i) {
        std::string member = "\"" + std::to_string(i) + "\":0,";
        if (out.size() + member.size() + tail.size() > SIZE) break;
        out += member;
    }
    out.pop_back();  // the last comma
    out += tail;
    return out;
}

std::string deepest_arrays() {
    const int depth = json_read::MAX_NESTING - 2;  // inside the message object and the "x" array
    return std::string(depth, '[') + std::string(depth, ']');
}

struct Shape {
    const char* name;
    std::function<std::string()> make;
    bool accepted;  // whether the decoder reads it as a message
    bool refused_in_token = false;
};

std::vector<Shape> request_shapes() {
    const std::string checkin = R"({"type":"checkin","session_token":"t",)";
    return {
        {"wide object of unknown members", [=] { return wide_object(checkin, "}"); }, true},
        {"wide object ending in a repeated key",
         [=] { return wide_object(checkin, R"(,"0":1})"); }, false},
        {"arrays nested as deep as allowed, over and over",
         [=] { return fill(checkin + R"("x":[)", deepest_arrays(), ",", "]}"); }, true},
        {"millions of short strings in license_jsons",
         [] { return fill(R"({"type":"checkout","product_id":"p","license_jsons":[)", R"("")", ",", "]}"); }, true},
        {"millions of short strings in an unknown member",
         [=] { return fill(checkin + R"("x":[)", R"("")", ",", "]}"); }, true},
        {"millions of small objects", [=] { return fill(checkin + R"("x":[)", R"({"a":0,"b":1})", ",", "]}"); }, true},
        {"one long product id",
         [] { return fill(R"({"type":"checkout","product_id":")", "p", "", "\"}"); }, true},
        {"one long licence text",
         [] { return fill(R"({"type":"checkout","product_id":"p","license_json":")", "{", "", "\"}"); }, true},
        {"one long number (too large for a double)", [=] { return fill(checkin + R"("x":)", "1", "", "}"); }, false, true},
        {"one long fraction", [=] { return fill(checkin + R"("x":0.)", "1", "", "}"); }, true},
        {"one long unterminated string", [=] { return fill(checkin + R"("x":")", "a", "", ""); }, false, true},
    };
}

TEST(HostileJson, WorstShapesDecodeInLinearTimeAndMemory) {
    for (const auto& shape : request_shapes()) {
        SCOPED_TRACE(shape.name);
        const std::string text = shape.make();
        ASSERT_LE(text.size(), SIZE);
        ASSERT_GT(text.size(), SIZE - 1024);
        const std::span payload(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        std::string error;
        const auto m = measure([&] {
            auto decoded = wire::decode_client_message(payload);
            if (!decoded) error = decoded.error().display();
        });
        EXPECT_EQ(error.empty(), shape.accepted) << error;
        EXPECT_LT(error.size(), 400u) << "error texts stay one short line";
        EXPECT_LT(m.cpu_seconds, CPU_SECONDS_BOUND);
        EXPECT_LT(m.peak_heap, shape.refused_in_token ? REFUSED_IN_TOKEN_HEAP_BOUND : HEAP_BOUND)
            << "peak heap " << m.peak_heap << " bytes";
        std::cout << "  " << shape.name << ": " << m.cpu_seconds << " s, peak heap " << m.peak_heap / (1 << 20)
                  << " MiB\n";
    }
}

TEST(HostileJson, WorstLicenceDocumentsReadInLinearTime) {
    const std::string head = R"({"signature":"s","payload":{"version":1,"license_id":"l","product_id":"p",)"
                             R"("customer_id":"c","max_seats":1,"issuer":"i",)";
    const std::vector<Shape> shapes = {
        {"wide payload of unknown members", [=] { return wide_object(head, "}}"); }, true},
        {"wide document of unknown members",
         [=] { return wide_object(R"({"signature":"s","payload":{"version":1,"license_id":"l","product_id":"p",)"
                                  R"("customer_id":"c","max_seats":1,"issuer":"i"},)",
                                  "}"); },
         true},
        {"millions of short features", [=] { return fill(head + R"("features":[)", R"("")", ",", "]}}"); }, true},
        {"arrays nested as deep as allowed",
         [=] { return fill(head + R"("x":[)", std::string(125, '[') + std::string(125, ']'), ",", "]}}"); }, true},
        {"one long signature",
         [] {
             return fill(R"({"payload":{"version":1,"license_id":"l","product_id":"p","customer_id":"c",)"
                         R"("max_seats":1,"issuer":"i"},"signature":")",
                         "s", "", "\"}");
         },
         true},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string text = shape.make();
        std::string error;
        const auto m = measure([&] {
            auto doc = license::from_json(text);
            if (!doc) error = doc.error().display();
        });
        EXPECT_EQ(error.empty(), shape.accepted) << error;
        EXPECT_LT(m.cpu_seconds, CPU_SECONDS_BOUND);
        std::cout << "  " << shape.name << ": " << m.cpu_seconds << " s, peak heap " << m.peak_heap / (1 << 20)
                  << " MiB\n";
    }
}

}  // namespace
