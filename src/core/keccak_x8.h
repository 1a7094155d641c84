// Eight independent Keccak-f[1600] states permuted together, for the AVX-512
// kernels. Lane i of state k lives at lanes[i][k], so one 512-bit vector holds
// the same lane of all eight.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv {

struct alignas(64) KeccakState8 {
    uint64_t lanes[25][8];
};

void keccak_f1600_x8_avx512(KeccakState8* state);
// Scalar twin: eight calls of keccak_f1600_scalar on the de-interleaved states.
void keccak_f1600_x8_scalar(KeccakState8* state);

// Eight one-block hashes, as keccak256_x4_avx2 and keccak512_x4_avx2 do four
// (equal lengths, multiples of 8 bytes, up to two pieces; outputs may alias
// inputs, lanes may share buffers).
struct KeccakX8Input {
    const uint8_t* first[8];
    size_t first_length;
    const uint8_t* second[8];
    size_t second_length;
};
void keccak256_x8_avx512(const KeccakX8Input* input, uint8_t* const out[8]);
void keccak512_x8_avx512(const KeccakX8Input* input, uint8_t* const out[8]);

}  // namespace orv
