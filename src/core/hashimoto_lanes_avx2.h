// Keccak-f[1600] on four interleaved states, a few rounds at a time, for the
// batched hashimoto: the search loop runs a slice of rounds between page
// steps, so the seed and final hashes run while page reads are in flight
// instead of stalling them. Included by hashimoto_avx2.cpp only (built with
// AVX2); everything here has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "keccak_round_avx2.h"

namespace orv {
namespace {

// Word w of state l at words[w][l]: one 256-bit vector per word.
union SlicedKeccak4 {
    __m256i vectors[25];
    uint64_t words[25][4];
};

// Rounds first .. first + 2 * PAIRS - 1 of the permutation (first even).
template <int PAIRS>
inline void sliced_keccak_rounds(SlicedKeccak4* state, int first) {
    rounds_x4(state->vectors, first, PAIRS);
}

}  // namespace
}  // namespace orv
