/*
 * Sorts a new connection by its first bytes and separates passing socket errors from lasting ones;
 * both answers depend on the arguments alone.
 */
#include "seat/sniff.hpp"

#include <asio/error.hpp>

namespace license_server::seat {

FirstBytes classify_first_bytes(std::span<const std::uint8_t> peeked) {
    if (peeked.empty()) return FirstBytes::NonTls;
    const std::uint8_t b0 = peeked[0];
    if (b0 >= 0x14 && b0 <= 0x17) {
        if (peeked.size() < 5) return FirstBytes::Tls;
        // The length is big-endian: bytes 0x02 0x00 give 0x0200, that is 512, which is within the
        // accepted range.
        const unsigned length = (unsigned(peeked[3]) << 8) | peeked[4];
        const bool header_ok = peeked[1] == 0x03 && peeked[2] >= 0x01 && peeked[2] <= 0x04 && length >= 1 &&
                               length <= 0x4100;
        return header_ok ? FirstBytes::Tls : FirstBytes::NonTls;
    }
    if ((b0 >= 'A' && b0 <= 'Z') || (b0 >= 'a' && b0 <= 'z')) return FirstBytes::PlainHttp;
    return FirstBytes::NonTls;
}

bool is_transient_socket_error(const std::error_code& ec) {
    if (!ec) return false;
    // Asio keeps end of file in a category other than the system one, so the category test below
    // would turn it away.
    if (ec == asio::error::eof) return true;
    // Asio reports socket errors in its own system category, not the standard
    // library's; the codes are the operating system's in all three.
    const auto& category = ec.category();
    if (category != asio::error::get_system_category() && category != std::system_category() &&
        category != std::generic_category()) {
        // The same number in another category, such as a TLS library's, would mean something
        // unrelated.
        return false;
    }
    switch (ec.value()) {
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE:
        case EAGAIN:
        case ETIMEDOUT:
        case EINTR:
        case 10053:
        case 10054:
            return true;
        default:
            return false;
    }
}

}  // namespace license_server::seat
