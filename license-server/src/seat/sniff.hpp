// Decisions the connection handler takes before any TLS: what the first bytes
// of a connection look like, and which socket errors mean the peer simply went
// away. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

namespace license_server::seat {

enum class FirstBytes {
    Tls,        // looks like a TLS record (or too short to tell): go on with the handshake
    PlainHttp,  // starts with an ASCII letter: someone speaking HTTP or another text protocol
    NonTls,     // anything else
};

// Classifies the 1 to 8 bytes peeked at the start of a connection. A TLS record
// header is content type 0x14..0x17, version major 3, minor 1..4 and a record
// length of 1..16640; fewer than five bytes of a plausible content type are
// given the benefit of the doubt.
FirstBytes classify_first_bytes(std::span<const std::uint8_t> peeked);

// Errors that mean the peer went away or the call should simply be retried:
// reset, aborted, not connected, broken pipe, would block, timed out,
// interrupted, end of file, and the raw codes 104, 10053 and 10054.
bool is_transient_socket_error(const std::error_code& ec);

// max_seats - in_use, or 0 when in_use is the larger.
constexpr std::uint32_t seats_available(std::uint32_t max_seats, std::uint32_t in_use) {
    return in_use >= max_seats ? 0 : max_seats - in_use;
}

}  // namespace license_server::seat
