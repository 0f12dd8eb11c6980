/*
 * Checks three decision functions of the seat code: what a connection's first bytes look like,
 * which socket errors are transient, and how many seats remain free. The tests share no state and
 * can run in any order. Each one feeds in fixed inputs, with the limits on both sides of a
 * decision where it has them.
 */
#include "seat/sniff.hpp"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace {

using license_server::seat::classify_first_bytes;
using license_server::seat::FirstBytes;

// A TLS record header is a type byte, two version bytes and a two-byte big-endian length. A short
// input stays Tls while nothing in it rules that out, so 0x16 alone passes and 0x18 alone does
// not. Length 0x4100 is 16640 and still fits; 0x4101 is one too many.
TEST(FirstBytes, ClassifiesTlsRecordHeadersPlaintextAndNoise) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        FirstBytes expected;
    } cases[] = {
        {"client hello", {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01}, FirstBytes::Tls},
        {"alert, TLS 1.3 minor", {0x15, 0x03, 0x04, 0x00, 0x02}, FirstBytes::Tls},
        {"largest record", {0x17, 0x03, 0x03, 0x41, 0x00}, FirstBytes::Tls},
        {"lone 0x16", {0x16}, FirstBytes::Tls},
        {"four bytes of a record", {0x16, 0x03, 0x01, 0x00}, FirstBytes::Tls},
        {"record length 0", {0x16, 0x03, 0x01, 0x00, 0x00}, FirstBytes::NonTls},
        {"record length 16641", {0x16, 0x03, 0x01, 0x41, 0x01}, FirstBytes::NonTls},
        {"minor version 5", {0x16, 0x03, 0x05, 0x00, 0x10}, FirstBytes::NonTls},
        {"minor version 0", {0x16, 0x03, 0x00, 0x00, 0x10}, FirstBytes::NonTls},
        {"major version 2", {0x16, 0x02, 0x01, 0x00, 0x10}, FirstBytes::NonTls},
        {"content type 0x13", {0x13, 0x03, 0x01, 0x00, 0x10}, FirstBytes::NonTls},
        {"content type 0x18", {0x18}, FirstBytes::NonTls},
        {"GET", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}, FirstBytes::PlainHttp},
        {"lower-case letter", {'p'}, FirstBytes::PlainHttp},
        {"digit", {'1', '2'}, FirstBytes::NonTls},
        {"zero byte", {0x00, 0x00, 0x00, 0x26}, FirstBytes::NonTls},
        {"bracket after Z", {'['}, FirstBytes::NonTls},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_first_bytes(c.bytes), c.expected) << c.name;
}

TEST(SocketErrors, PeerGoneErrorsAreTransient) {
    using license_server::seat::is_transient_socket_error;
    for (int code : {ECONNRESET, ECONNABORTED, ENOTCONN, EPIPE, EAGAIN, ETIMEDOUT, EINTR, 104}) {
        EXPECT_TRUE(is_transient_socket_error(std::error_code(code, std::system_category()))) << code;
    }
    // eof is in asio's own error category, so matching errno values alone would miss it.
    EXPECT_TRUE(is_transient_socket_error(asio::error::eof));
    EXPECT_FALSE(is_transient_socket_error(std::error_code(EMFILE, std::system_category())));
    EXPECT_FALSE(is_transient_socket_error(std::error_code(ENOBUFS, std::system_category())));
    EXPECT_FALSE(is_transient_socket_error(std::error_code()));
}

TEST(Seats, AvailableNeverUnderflows) {
    using license_server::seat::seats_available;
    EXPECT_EQ(seats_available(5, 2), 3u);
    EXPECT_EQ(seats_available(2, 2), 0u);
    // Plain unsigned 2 - 7 would wrap to a huge number of free seats.
    EXPECT_EQ(seats_available(2, 7), 0u);
}

}  // namespace
