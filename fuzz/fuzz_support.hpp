// Helpers shared by the fuzz targets: a property check that stops the run
// with a message (libFuzzer then saves the input as a crash), and views of
// the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::fflush(stderr);
    std::abort();
}

// Aborts with `what` unless `condition` holds.
inline void check(bool condition, std::string_view what) {
    if (!condition) fail(what);
}

// Aborts with `what` and the text `detail()` returns unless `condition`
// holds; the detail is only worked out for a failure.
template <typename Detail>
    requires std::is_invocable_v<Detail>
void check(bool condition, std::string_view what, Detail&& detail) {
    if (!condition) fail(what, std::string(detail()));
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes bytes off the front of the fuzzer's input to steer a target
// (split points, choices); what is left is the payload.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // The next byte, or 0 once the input is used up.
    std::uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    // The next two bytes as a big-endian number (0 when used up).
    std::uint16_t u16() {
        const std::uint16_t hi = byte();
        return static_cast<std::uint16_t>((hi << 8) | byte());
    }
    // Up to `n` bytes off the front.
    std::span<const std::uint8_t> take(std::size_t n) {
        if (n > size_) n = size_;
        std::span<const std::uint8_t> out(data_, n);
        data_ += n;
        size_ -= n;
        return out;
    }
    std::span<const std::uint8_t> rest() { return take(size_); }
    [[nodiscard]] std::size_t remaining() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace fuzz
