// First-byte classification and "host:port" address parsing.
//
// classify_first_bytes: a pure function of at most the first five of the 1 to
// 8 peeked bytes, equal to the rule written out here, and never rejecting a
// prefix of a header it accepts (a short peek gets the benefit of the doubt).
//
// parse_addr: succeeds exactly on the documented grammar (last colon, then an
// optional '+' and decimal digits up to 65535, or no colon and the default
// port), fails with one of the number parser's three texts otherwise, and a
// success formatted back as "host:port" parses to the same host and port.
// The built-in bind address parses to 0.0.0.0 and the default port.
#include "client.hpp"
#include "license_core/config.hpp"
#include "seat/sniff.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

using license_server::client::parse_addr;
using license_server::seat::classify_first_bytes;
using license_server::seat::FirstBytes;

[[noreturn]] void fail(std::string_view what, std::span<const std::uint8_t> input) {
    std::fprintf(stderr, "property failed: %.*s\ninput:", static_cast<int>(what.size()), what.data());
    for (const auto b : input) std::fprintf(stderr, " %02x", b);
    std::fprintf(stderr, "\n");
    std::abort();
}

void check(bool ok, std::string_view what, std::span<const std::uint8_t> input) {
    if (!ok) fail(what, input);
}

FirstBytes model_classify(std::span<const std::uint8_t> b) {
    if (b.empty()) return FirstBytes::NonTls;
    if (b[0] >= 0x14 && b[0] <= 0x17) {
        if (b.size() < 5) return FirstBytes::Tls;
        const unsigned length = unsigned(b[3]) * 256 + b[4];
        const bool ok = b[1] == 3 && b[2] >= 1 && b[2] <= 4 && length >= 1 && length <= 16640;
        return ok ? FirstBytes::Tls : FirstBytes::NonTls;
    }
    const bool letter = (b[0] >= 'a' && b[0] <= 'z') || (b[0] >= 'A' && b[0] <= 'Z');
    return letter ? FirstBytes::PlainHttp : FirstBytes::NonTls;
}

void check_classify(std::span<const std::uint8_t> input) {
    const auto peeked = input.first(std::min<std::size_t>(input.size(), 8));
    const FirstBytes kind = classify_first_bytes(peeked);
    check(kind == model_classify(peeked), "classification differs from the first-byte rule", peeked);
    check(classify_first_bytes(peeked) == kind, "classification is not repeatable", peeked);

    // Bytes after the fifth never matter.
    if (peeked.size() > 5) {
        std::array<std::uint8_t, 8> other{};
        std::copy(peeked.begin(), peeked.end(), other.begin());
        for (std::size_t i = 5; i < peeked.size(); ++i) other[i] = static_cast<std::uint8_t>(~other[i]);
        check(classify_first_bytes(std::span(other).first(peeked.size())) == kind,
              "classification depends on bytes after the record header", peeked);
        check(classify_first_bytes(peeked.first(5)) == kind, "classification depends on the peek length", peeked);
    }
    // A header that is accepted whole is accepted from any shorter peek.
    if (kind == FirstBytes::Tls) {
        for (std::size_t n = 1; n < peeked.size(); ++n) {
            check(classify_first_bytes(peeked.first(n)) == FirstBytes::Tls, "a prefix of a TLS header is rejected",
                  peeked);
        }
    }
}

constexpr std::string_view EMPTY = "cannot parse integer from empty string";
constexpr std::string_view INVALID = "invalid digit found in string";
constexpr std::string_view TOO_LARGE = "number too large to fit in target type";

void check_parse_addr(std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const auto parsed = parse_addr(text);

    const auto colon = text.rfind(':');
    std::string_view expected_error;
    std::uint32_t port = license_core::config::DEFAULT_PORT;
    if (colon != std::string_view::npos) {
        std::string_view digits = text.substr(colon + 1);
        if (digits.empty()) {
            expected_error = EMPTY;
        } else {
            if (digits.front() == '+') digits.remove_prefix(1);
            bool all_digits = !digits.empty();
            for (const char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
            if (!all_digits) {
                expected_error = INVALID;
            } else {
                port = 0;
                for (const char c : digits) {
                    port = std::min<std::uint32_t>(port * 10 + std::uint32_t(c - '0'), 65536);
                }
                if (port > 65535) expected_error = TOO_LARGE;
            }
        }
    }

    if (!expected_error.empty()) {
        check(!parsed.has_value(), "an address outside the grammar was accepted", input);
        check(parsed.error().render() == expected_error, "wrong error text for a bad port", input);
        return;
    }
    check(parsed.has_value(), "an address of the grammar was refused", input);
    const std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
    check(parsed->host == host && parsed->port == port, "host or port differs from the text", input);

    // The connection address the check command forms round-trips.
    const auto again = parse_addr(fmt::format("{}:{}", parsed->host, parsed->port));
    check(again.has_value() && *again == *parsed, "host:port does not round-trip", input);
}

}  // namespace

// The built-in bind address is in the same form and names all IPv4
// interfaces on the default port.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto bind = parse_addr(license_core::config::embedded_server_config().bind_addr);
    if (!bind || bind->host != "0.0.0.0" || bind->port != license_core::config::DEFAULT_PORT) {
        std::fprintf(stderr, "property failed: the built-in bind address does not parse to 0.0.0.0:%u\n",
                     unsigned{license_core::config::DEFAULT_PORT});
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_classify(input);
    check_parse_addr(input);
    return 0;
}
