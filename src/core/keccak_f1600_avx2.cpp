// Keccak-f[1600] on four states at once: one 256-bit vector per lane, holding
// that lane of all four states. Built with AVX2; everything here is internal
// to this file so no AVX2 code can be picked by the linker for other callers.
#include <immintrin.h>

#include "keccak_round_avx2.h"
#include "keccak_x4.h"

namespace orv {
namespace {

inline void permute(__m256i (&a)[25]) { rounds_x4(a, 0, ROUNDS / 2); }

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
