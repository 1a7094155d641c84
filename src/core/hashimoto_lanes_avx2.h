// Keccak-f[1600] on four interleaved states, a few rounds at a time, for the
// batched hashimoto: the search loop runs a slice of rounds between page
// steps, so the seed and final hashes run while page reads are in flight
// instead of stalling them. Included by hashimoto_avx2.cpp only (built with
// AVX2); everything here has internal linkage.
#pragma once

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <utility>

#include "keccak_constants.h"

namespace orv {
namespace {

// Word w of state l at words[w][l]: one 256-bit vector per word.
union SlicedKeccak4 {
    __m256i vectors[25];
    uint64_t words[25][4];
};

template <int N>
inline __m256i rotl64(__m256i v) {
    if constexpr (N == 0) {
        return v;
    } else if constexpr (N == 1) {
        return _mm256_or_si256(_mm256_add_epi64(v, v), _mm256_srli_epi64(v, 63));
    } else if constexpr (N == 8) {
        const __m256i rot8 = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3, 4,
                                              5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
        return _mm256_shuffle_epi8(v, rot8);
    } else if constexpr (N == 56) {
        const __m256i rot56 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6,
                                               7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
        return _mm256_shuffle_epi8(v, rot56);
    } else {
        return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
    }
}

constexpr std::array<int, 25> pi_sources() {
    std::array<int, 25> src{};
    for (int i = 0; i < 25; ++i) src[keccak_detail::PI_DEST[i]] = i;
    return src;
}
constexpr std::array<int, 25> SLICED_PI_SRC = pi_sources();

// One output plane of rho-pi and chi.
template <int Y, size_t... X>
inline void sliced_plane(const __m256i (&a)[25], const __m256i (&d)[5], __m256i (&e)[25], std::index_sequence<X...>) {
    using keccak_detail::RHO;
    __m256i b[5];
    ((b[X] = rotl64<RHO[SLICED_PI_SRC[X + 5 * Y]]>(
          _mm256_xor_si256(a[SLICED_PI_SRC[X + 5 * Y]], d[SLICED_PI_SRC[X + 5 * Y] % 5]))),
     ...);
    ((e[X + 5 * Y] = _mm256_xor_si256(b[X], _mm256_andnot_si256(b[(X + 1) % 5], b[(X + 2) % 5]))), ...);
}

// Inlined into the slice: scheduling two rounds together keeps the slice as
// fast as the whole-permutation kernel (measured: 4 % slower per hash in
// the caches when called out of line).
__attribute__((always_inline)) inline void sliced_round(const __m256i (&a)[25], __m256i (&e)[25], uint64_t rc) {
    __m256i c[5], d[5];
    for (int x = 0; x < 5; ++x)
        c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]), _mm256_xor_si256(a[x + 10], a[x + 15])),
                                a[x + 20]);
    for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rotl64<1>(c[(x + 1) % 5]));
    constexpr auto xs = std::make_index_sequence<5>{};
    sliced_plane<0>(a, d, e, xs);
    sliced_plane<1>(a, d, e, xs);
    sliced_plane<2>(a, d, e, xs);
    sliced_plane<3>(a, d, e, xs);
    sliced_plane<4>(a, d, e, xs);
    e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

// Rounds first .. first + 2 * PAIRS - 1 of the permutation (first even),
// ping-ponging between the state and a frame-local copy, as the whole
// permutation does, so no round copies its input.
template <int PAIRS>
inline void sliced_keccak_rounds(SlicedKeccak4* state, int first) {
    __m256i(&a)[25] = state->vectors;
    __m256i e[25];
    for (int r = 0; r < 2 * PAIRS; r += 2) {
        sliced_round(a, e, keccak_detail::ROUND_CONSTANTS[first + r]);
        sliced_round(e, a, keccak_detail::ROUND_CONSTANTS[first + r + 1]);
    }
}

}  // namespace
}  // namespace orv
