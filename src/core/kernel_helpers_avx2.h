// Helpers shared by the AVX2 kernels (the *_avx2.cpp files, built with
// -mavx2). Everything here is static inline: each kernel object keeps its own
// copy, so no AVX2-built copy can end up linked into baseline code, which
// runs before the processor check.
#pragma once

#ifndef __AVX2__
#error "kernel_helpers_avx2.h is for the files built with AVX2 only"
#endif

#include <immintrin.h>

#include <cstdint>

#include "fnv.h"

namespace orv {

// fnv on eight 32-bit words at once.
static inline __m256i fnv8(__m256i a, __m256i b) {
    return _mm256_xor_si256(_mm256_mullo_epi32(a, _mm256_set1_epi32(static_cast<int>(FNV_PRIME))), b);
}

// Which of `count` lanes fills slot `lane` of a four-way Keccak call: past the
// end, the last lane again (it then computes the same hash twice).
static inline uint32_t padded_lane(uint32_t lane, uint32_t count) { return lane < count ? lane : count - 1; }

}  // namespace orv
