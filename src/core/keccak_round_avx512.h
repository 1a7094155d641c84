// One Keccak-f[1600] round on eight states at once, one 512-bit vector per
// lane holding that lane of all eight states, for the AVX-512 kernels. The
// three-input logic instruction computes theta's five-way parity in two
// steps and chi in one; the rotations are single instructions. Everything
// here has internal linkage.
#pragma once

#ifndef __AVX512F__
#error "keccak_round_avx512.h is for the files built with AVX-512 only"
#endif

#include "avx512_intrinsics.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "keccak_constants.h"

namespace orv {
namespace {

using namespace keccak_detail;

constexpr int XOR3 = 0x96;         // a ^ b ^ c
constexpr int XOR_ANDNOT = 0xd2;   // a ^ (~b & c)

template <int N>
inline __m512i rotl8(__m512i v) {
    if constexpr (N == 0) return v;
    else return _mm512_rol_epi64(v, N);
}

// Source lane of each output lane of rho-pi (the inverse of PI_DEST).
constexpr Table<int, 25> make_pi_sources8() {
    Table<int, 25> src{};
    for (int i = 0; i < 25; ++i) src.at[PI_DEST[i]] = i;
    return src;
}
constexpr Table<int, 25> PI_SRC8_TABLE = make_pi_sources8();
constexpr const int (&PI_SRC8)[25] = PI_SRC8_TABLE.at;

template <int Y, size_t... X>
inline void plane8(const __m512i (&a)[25], const __m512i (&d)[5], __m512i (&e)[25], std::index_sequence<X...>) {
    __m512i b[5];
    ((b[X] = rotl8<RHO[PI_SRC8[X + 5 * Y]]>(_mm512_xor_si512(a[PI_SRC8[X + 5 * Y]], d[PI_SRC8[X + 5 * Y] % 5]))), ...);
    ((e[X + 5 * Y] = _mm512_ternarylogic_epi64(b[X], b[(X + 1) % 5], b[(X + 2) % 5], XOR_ANDNOT)), ...);
}

__attribute__((always_inline)) inline void round8_into(const __m512i (&a)[25], __m512i (&e)[25], uint64_t rc) {
    __m512i c[5], d[5];
    for (int x = 0; x < 5; ++x)
        c[x] = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a[x], a[x + 5], a[x + 10], XOR3), a[x + 15],
                                         a[x + 20], XOR3);
    for (int x = 0; x < 5; ++x) d[x] = _mm512_xor_si512(c[(x + 4) % 5], rotl8<1>(c[(x + 1) % 5]));
    constexpr auto xs = std::make_index_sequence<5>{};
    plane8<0>(a, d, e, xs);
    plane8<1>(a, d, e, xs);
    plane8<2>(a, d, e, xs);
    plane8<3>(a, d, e, xs);
    plane8<4>(a, d, e, xs);
    e[0] = _mm512_xor_si512(e[0], _mm512_set1_epi64(static_cast<long long>(rc)));
}

// Rounds first .. first + 2 * pairs - 1 (first even); a holds the result.
inline void rounds_x8(__m512i (&a)[25], int first, int pairs) {
    __m512i e[25];
    for (int r = first; r < first + 2 * pairs; r += 2) {
        round8_into(a, e, ROUND_CONSTANTS[r]);
        round8_into(e, a, ROUND_CONSTANTS[r + 1]);
    }
}

}  // namespace
}  // namespace orv
