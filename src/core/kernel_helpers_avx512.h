// Helpers shared by the AVX-512 kernels (the *_avx512.cpp files). Everything
// here is static inline, for the same reason as kernel_helpers_avx2.h: each
// kernel object keeps its own copy, and no copy built for AVX-512 can be the
// one that other code links to.
#pragma once

#include "avx512_intrinsics.h"

#include <cstdint>

#include "fnv.h"

namespace orv {

// fnv on sixteen 32-bit words at once.
static inline __m512i fnv16(__m512i a, __m512i b) {
    return _mm512_xor_si512(_mm512_mullo_epi32(a, _mm512_set1_epi32(static_cast<int>(FNV_PRIME))), b);
}

// 8x8 transpose of 64-bit words: row l holds eight words of lane l before,
// word l of the eight lanes after (its own inverse).
static inline void transpose8(__m512i (&r)[8]) {
    __m512i t[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm512_unpacklo_epi64(r[2 * i], r[2 * i + 1]);      // a0 b0 a2 b2 a4 b4 a6 b6
        t[2 * i + 1] = _mm512_unpackhi_epi64(r[2 * i], r[2 * i + 1]);  // a1 b1 a3 b3 a5 b5 a7 b7
    }
    const __m512i low_pairs = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i high_pairs = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    __m512i u[8];
    for (int h = 0; h < 2; ++h) {            // rows 0-3, rows 4-7
        for (int odd = 0; odd < 2; ++odd) {  // even words, odd words
            const __m512i x = t[4 * h + odd], y = t[4 * h + 2 + odd];
            u[4 * h + odd] = _mm512_permutex2var_epi64(x, low_pairs, y);       // words 0 (1) and 4 (5)
            u[4 * h + 2 + odd] = _mm512_permutex2var_epi64(x, high_pairs, y);  // words 2 (3) and 6 (7)
        }
    }
    const __m512i low_quads = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
    const __m512i high_quads = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    for (int w = 0; w < 4; ++w) {
        r[w] = _mm512_permutex2var_epi64(u[w], low_quads, u[4 + w]);
        r[4 + w] = _mm512_permutex2var_epi64(u[w], high_quads, u[4 + w]);
    }
}

}  // namespace orv
