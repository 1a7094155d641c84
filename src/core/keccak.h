// Keccak-256 and Keccak-512 as Ethash uses them: the original Keccak padding
// (first pad byte 0x01, not SHA-3's 0x06), single-block messages only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash_types.h"

namespace orv {

constexpr size_t KECCAK_STATE_BYTES = 200;
constexpr size_t KECCAK256_RATE = 136;
constexpr size_t KECCAK512_RATE = 72;

// The 25 lanes of Keccak-f[1600]; byte k of the state is byte k % 8 of lane k / 8.
struct alignas(64) KeccakState {
    uint64_t lanes[25];
};

// Keccak-f[1600], 24 rounds (FIPS 202 Keccak-p[1600, 24]), on one state.
void keccak_f1600_scalar(uint64_t lanes[25]);

// Sponge steps on one state; offsets and lengths are in bytes and stay
// within the 200-byte state.
void keccak_zero(KeccakState* state);
void keccak_absorb(KeccakState* state, size_t offset, const void* bytes, size_t length);
void keccak_set(KeccakState* state, size_t offset, const void* bytes, size_t length);
void keccak_permute(KeccakState* state);
void keccak_extract(const KeccakState* state, size_t offset, void* out, size_t length);

// One-block hashes. A message of at most 134 (Keccak-256) or 70 (Keccak-512)
// bytes, optionally in two pieces; out may alias the input.
Hash256 keccak256(const void* bytes, size_t length);
Hash256 keccak256_2(const void* first, size_t first_length, const void* second, size_t second_length);
Hash512 keccak512(const void* bytes, size_t length);

}  // namespace orv
