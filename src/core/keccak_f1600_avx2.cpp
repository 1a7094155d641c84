// Keccak-f[1600] on four states at once: one 256-bit vector per lane, holding
// that lane of all four states. Built with AVX2; everything here is internal
// to this file so no AVX2 code can be picked by the linker for other callers.
#include <immintrin.h>

#include <utility>

#include "keccak_constants.h"
#include "keccak_x4.h"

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

// One round from a into e.
inline void round_into(const __m256i (&a)[25], __m256i (&e)[25], uint64_t rc) {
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

inline void permute(__m256i (&a)[25]) {
    __m256i e[25];
    for (int r = 0; r < ROUNDS; r += 2) {
        round_into(a, e, ROUND_CONSTANTS[r]);
        round_into(e, a, ROUND_CONSTANTS[r + 1]);
    }
}

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

inline __m256i gather_word(const uint8_t* const p[4], size_t offset) {
    return _mm256_setr_epi64x(static_cast<long long>(load_le64(p[0] + offset)),
                              static_cast<long long>(load_le64(p[1] + offset)),
                              static_cast<long long>(load_le64(p[2] + offset)),
                              static_cast<long long>(load_le64(p[3] + offset)));
}

// One-block hash of four messages (lengths multiples of 8, below rate - 1).
template <size_t RATE, size_t OUT>
inline void hash_x4(const KeccakX4Input* in, uint8_t* const out[4]) {
    __m256i a[25];
    for (auto& v : a) v = _mm256_setzero_si256();
    const size_t words_first = in->first_length / 8, words_second = in->second_length / 8;
    for (size_t w = 0; w < words_first; ++w) a[w] = gather_word(in->first, 8 * w);
    for (size_t w = 0; w < words_second; ++w) a[words_first + w] = gather_word(in->second, 8 * w);
    const size_t length = in->first_length + in->second_length;
    a[length / 8] = _mm256_xor_si256(a[length / 8], _mm256_set1_epi64x(0x01));
    a[RATE / 8 - 1] = _mm256_xor_si256(a[RATE / 8 - 1], _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull)));
    permute(a);
    alignas(32) uint64_t lanes[OUT / 8][4];
    for (size_t w = 0; w < OUT / 8; ++w) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[w]), a[w]);
    for (int k = 0; k < 4; ++k)
        for (size_t w = 0; w < OUT / 8; ++w) __builtin_memcpy(out[k] + 8 * w, &lanes[w][k], 8);
}

}  // namespace

void keccak_f1600_x4_avx2(KeccakState4* state) {
    __m256i a[25];
    for (int i = 0; i < 25; ++i) a[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(state->lanes[i]));
    permute(a);
    for (int i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(state->lanes[i]), a[i]);
}

void keccak256_x4_avx2(const KeccakX4Input* input, uint8_t* const out[4]) { hash_x4<136, 32>(input, out); }
void keccak512_x4_avx2(const KeccakX4Input* input, uint8_t* const out[4]) { hash_x4<72, 64>(input, out); }

}  // namespace orv
