// Keccak-256 of a message of any length (multi-block absorption), which the
// library itself never needs; built from its sponge steps to check whole areas
// against published digests.
#pragma once

#include "core/keccak.h"

namespace orv::testing {

inline Hash256 keccak256_long(const void* message, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(message);
    KeccakState state;
    keccak_zero(&state);
    for (; length >= KECCAK256_RATE; bytes += KECCAK256_RATE, length -= KECCAK256_RATE) {
        keccak_absorb(&state, 0, bytes, KECCAK256_RATE);
        keccak_permute(&state);
    }
    const uint8_t first = 0x01, last = 0x80;
    keccak_absorb(&state, 0, bytes, length);
    keccak_absorb(&state, length, &first, 1);
    keccak_absorb(&state, KECCAK256_RATE - 1, &last, 1);
    keccak_permute(&state);
    Hash256 out;
    keccak_extract(&state, 0, out.bytes, 32);
    return out;
}

}  // namespace orv::testing
