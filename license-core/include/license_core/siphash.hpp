// SipHash, the keyed hash of the tables whose keys come from outside (session
// tokens, JSON member names): under a secret key, nobody outside can choose
// keys that all land in one bucket. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace license_core::siphash {

// SipHash-2-4 of `data` under the 128-bit key (k0, k1): the standard strength.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;
// SipHash-1-3: fewer rounds, for tables that live only as long as one parse.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

}  // namespace license_core::siphash
