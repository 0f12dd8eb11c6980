/*
 * Computes a keyed 64-bit hash of a byte string. Both public functions run one template, which
 * mixes the two key halves into four words, absorbs the input in 8-byte blocks and folds the words
 * together. They differ only in round counts, so their results are not interchangeable.
 */
#include "license_core/siphash.hpp"

#include <bit>

namespace license_core::siphash {

namespace {

// SipHash-C-D: C compression rounds per 8-byte block, D finalisation rounds.
template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
    const auto rounds = [&](int count) {
        for (int i = 0; i < count; ++i) {
            v0 += v1;
            v1 = std::rotl(v1, 13);
            v1 ^= v0;
            v0 = std::rotl(v0, 32);
            v2 += v3;
            v3 = std::rotl(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = std::rotl(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = std::rotl(v1, 17);
            v1 ^= v2;
            v2 = std::rotl(v2, 32);
        }
    };
    // Little-endian load of n <= 8 bytes.
    const auto load = [&](std::size_t at, std::size_t n) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Widened before the shift, since byte 7 moves by 56 bits, too far for an int.
            m |= std::uint64_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
        }
        return m;
    };

    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        const std::uint64_t m = load(at, 8);
        v3 ^= m;
        rounds(C);
        v0 ^= m;
    }
    // The tail has at most 7 bytes, so the top byte is free for the length modulo 256: 19 bytes
    // leave 3 here, under 0x13. This block is absorbed even when the input is empty.
    const std::uint64_t last = (std::uint64_t{data.size() & 0xff} << 56) | load(whole, data.size() - whole);
    v3 ^= last;
    rounds(C);
    v0 ^= last;
    v2 ^= 0xff;
    rounds(D);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
    return siphash<2, 4>(k0, k1, data);
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
    return siphash<1, 3>(k0, k1, data);
}

}  // namespace license_core::siphash
