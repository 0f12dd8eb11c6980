// Server messages as the check client reads them (wire::decode_server_message,
// protocol::from_json<ServerMessage>). Property: whatever decodes encodes
// again, and the encoding decodes to an equal message.
#include "fuzz_support.hpp"

#include "license_core/protocol.hpp"
#include "license_core/wire.hpp"

#include <cstddef>
#include <cstdint>

namespace protocol = license_core::protocol;
namespace wire = license_core::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    auto message = wire::decode_server_message(payload);
    auto read = protocol::from_json<protocol::ServerMessage>(fuzz::as_text(data, size));
    fuzz::check(message.has_value() == read.has_value(), "decode_server_message and from_json agree");
    if (!message) return 0;
    fuzz::check(*message == *read, "decode_server_message and from_json read the same message");

    auto encoded = wire::encode_message(*message);
    fuzz::check(encoded.has_value(), "a decoded server message encodes", [&] { return protocol::debug(*message); });
    auto again = wire::decode_server_message(*encoded);
    fuzz::check(again.has_value(), "an encoded server message decodes", [&] { return again ? std::string() : again.error().display(); });
    fuzz::check(*again == *message, "decode(encode(m)) == m", [&] { return protocol::debug(*message) + " / " + protocol::debug(*again); });
    // Writing is deterministic: the second encoding is the first.
    auto encoded_again = wire::encode_message(*again);
    fuzz::check(encoded_again.has_value() && *encoded_again == *encoded, "encode(decode(encode(m))) == encode(m)");
    return 0;
}
