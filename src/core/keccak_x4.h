// Four independent Keccak-f[1600] states permuted together. Lane i of state k
// lives at lanes[i][k], so one 256-bit vector holds the same lane of all four.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv {

struct alignas(32) KeccakState4 {
    uint64_t lanes[25][4];
};

void keccak_f1600_x4_avx2(KeccakState4* state);
// Scalar twin: four calls of keccak_f1600_scalar on the de-interleaved states.
void keccak_f1600_x4_scalar(KeccakState4* state);

// Four one-block hashes of equal-length messages whose length is a multiple
// of 8 bytes, each message given as up to two pieces (second_length may be 0).
// The outputs may alias the inputs, and two lanes may name the same buffers
// (they then compute the same hash). Used by the batched item and nonce paths;
// tests compare them with keccak256_2 and keccak512.
struct KeccakX4Input {
    const uint8_t* first[4];
    size_t first_length;
    const uint8_t* second[4];
    size_t second_length;
};
void keccak256_x4_avx2(const KeccakX4Input* input, uint8_t* const out[4]);
void keccak512_x4_avx2(const KeccakX4Input* input, uint8_t* const out[4]);

}  // namespace orv
