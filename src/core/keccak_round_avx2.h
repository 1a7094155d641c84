// One Keccak-f[1600] round on four states at once, one 256-bit vector per
// lane holding that lane of all four states, for the AVX2 kernels that
// permute (keccak_f1600_avx2.cpp) or run a few rounds at a time
// (hashimoto_avx2.cpp). Everything here has internal linkage.
#pragma once

#ifndef __AVX2__
#error "keccak_round_avx2.h is for the files built with AVX2 only"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "keccak_constants.h"

namespace orv {
namespace {

using namespace keccak_detail;

template <int N>
inline __m256i rotl(__m256i v) {
    if constexpr (N == 0) {
        return v;
    } else if constexpr (N == 1) {
        // v + v leaves the shift ports to the other rotations.
        return _mm256_or_si256(_mm256_add_epi64(v, v), _mm256_srli_epi64(v, 63));
    } else if constexpr (N == 8) {
        const __m256i rot8 = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                              7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
        return _mm256_shuffle_epi8(v, rot8);
    } else if constexpr (N == 56) {
        const __m256i rot56 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                               1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
        return _mm256_shuffle_epi8(v, rot56);
    } else {
        return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
    }
}

inline __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}

// Source lane of each output lane of rho-pi (the inverse of PI_DEST).
constexpr Table<int, 25> make_pi_sources() {
    Table<int, 25> src{};
    for (int i = 0; i < 25; ++i) src.at[PI_DEST[i]] = i;
    return src;
}
constexpr Table<int, 25> PI_SRC_TABLE = make_pi_sources();
constexpr const int (&PI_SRC)[25] = PI_SRC_TABLE.at;

// One output plane: its five rho-pi lanes, then chi on them at once, so only
// five intermediate lanes are live.
template <int Y, size_t... X>
inline void plane(const __m256i (&a)[25], const __m256i (&d)[5], __m256i (&e)[25], std::index_sequence<X...>) {
    __m256i b[5];
    ((b[X] = rotl<RHO[PI_SRC[X + 5 * Y]]>(_mm256_xor_si256(a[PI_SRC[X + 5 * Y]], d[PI_SRC[X + 5 * Y] % 5]))), ...);
    ((e[X + 5 * Y] = _mm256_xor_si256(b[X], _mm256_andnot_si256(b[(X + 1) % 5], b[(X + 2) % 5]))), ...);
}

// One round from a into e. Always inlined: two rounds scheduled together
// keep a slice of rounds as fast as the whole permutation (out of line the
// batched hashimoto measured 4 % slower per hash in the caches).
__attribute__((always_inline)) inline void round_into(const __m256i (&a)[25], __m256i (&e)[25], uint64_t rc) {
    __m256i c[5], d[5];
    for (int x = 0; x < 5; ++x) c[x] = xor5(a[x], a[x + 5], a[x + 10], a[x + 15], a[x + 20]);
    for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rotl<1>(c[(x + 1) % 5]));
    constexpr auto xs = std::make_index_sequence<5>{};
    plane<0>(a, d, e, xs);
    plane<1>(a, d, e, xs);
    plane<2>(a, d, e, xs);
    plane<3>(a, d, e, xs);
    plane<4>(a, d, e, xs);
    e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

// Rounds first .. first + 2 * pairs - 1 (first even), ping-ponging between
// a and a frame-local copy so no round copies its input; a holds the result.
inline void rounds_x4(__m256i (&a)[25], int first, int pairs) {
    __m256i e[25];
    for (int r = first; r < first + 2 * pairs; r += 2) {
        round_into(a, e, ROUND_CONSTANTS[r]);
        round_into(e, a, ROUND_CONSTANTS[r + 1]);
    }
}

}  // namespace
}  // namespace orv
