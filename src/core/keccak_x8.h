// Eight independent Keccak-f[1600] states permuted together, for the AVX-512
// kernels. Lane i of state k lives at lanes[i][k], so one 512-bit vector holds
// the same lane of all eight.
#pragma once

#include <cstdint>

namespace orv {

struct alignas(64) KeccakState8 {
    uint64_t lanes[25][8];
};

void keccak_f1600_x8_avx512(KeccakState8* state);
// Scalar twin: eight calls of keccak_f1600_scalar on the de-interleaved states.
void keccak_f1600_x8_scalar(KeccakState8* state);

}  // namespace orv
