// Client messages as the seat server reads them (wire::decode_client_message)
// and as a full reader keeps them (protocol::from_json<ClientMessage>).
// Property: whatever decodes encodes again, and the encoding decodes to an
// equal message.
#include "fuzz_support.hpp"

#include "license_core/protocol.hpp"
#include "license_core/wire.hpp"

#include <cstddef>
#include <cstdint>

namespace protocol = license_core::protocol;
namespace wire = license_core::wire;

// Feeds the same bytes to both readers in turn, each in its own block that decodes, encodes,
// decodes again and compares. fuzz::check aborts on failure, so each dereference after a check
// relies on that check having passed. Input a reader refuses skips its block and is no failure.
// The two readers are tied together one way only: the second block requires the seat decoder to
// accept what from_json accepts, while the reverse is not demanded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);

    if (auto message = wire::decode_client_message(payload)) {
        auto encoded = wire::encode_message(*message);
        fuzz::check(encoded.has_value(), "a decoded client message encodes", [&] { return protocol::debug(*message); });
        auto again = wire::decode_client_message(*encoded);
        fuzz::check(again.has_value(), "an encoded client message decodes", [&] { return again ? std::string() : again.error().display(); });
        fuzz::check(*again == *message, "decode(encode(m)) == m", [&] { return protocol::debug(*message) + " / " + protocol::debug(*again); });
        // Only the lengths are compared, not the bytes, so encode_message has to yield the bare
        // JSON size with no frame header counted in.
        auto text = protocol::to_json(*message);
        fuzz::check(text.has_value() && fuzz::as_bytes(*text).size() == encoded->size(),
                    "to_json and encode_message agree");
    }

    // Runs even when the block above was skipped, which is how input that only from_json accepts
    // gets caught by the last check.
    if (auto message = protocol::from_json<protocol::ClientMessage>(fuzz::as_text(data, size))) {
        auto text = protocol::to_json(*message);
        fuzz::check(text.has_value(), "a read client message writes", [&] { return protocol::debug(*message); });
        auto again = protocol::from_json<protocol::ClientMessage>(*text);
        fuzz::check(again.has_value(), "a written client message reads", [&] { return again ? std::string() : again.error(); });
        fuzz::check(*again == *message, "from_json(to_json(m)) == m", [&] { return protocol::debug(*message) + " / " + protocol::debug(*again); });
        // The server's reader accepts what the full reader accepts.
        fuzz::check(wire::decode_client_message(payload).has_value(), "server reader accepts what from_json accepts");
    }
    return 0;
}
