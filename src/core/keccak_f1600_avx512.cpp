// Keccak-f[1600] on eight states at once: one 512-bit vector per lane,
// holding that lane of all eight states. Built with AVX-512; everything here
// is internal to this file so no AVX-512 code can be picked by the linker
// for other callers.
#include "avx512_intrinsics.h"

#include "keccak_round_avx512.h"
#include "keccak_x8.h"

namespace orv {
namespace {

inline void permute(__m512i (&a)[25]) { rounds_x8(a, 0, ROUNDS / 2); }

inline __m512i gather_word(const uint8_t* const p[8], size_t offset) {
    alignas(64) uint64_t w[8];
    for (int k = 0; k < 8; ++k) __builtin_memcpy(&w[k], p[k] + offset, 8);
    return _mm512_load_si512(w);
}

template <size_t RATE, size_t OUT>
inline void hash_x8(const KeccakX8Input* in, uint8_t* const out[8]) {
    __m512i a[25];
    for (auto& v : a) v = _mm512_setzero_si512();
    const size_t words_first = in->first_length / 8, words_second = in->second_length / 8;
    for (size_t w = 0; w < words_first; ++w) a[w] = gather_word(in->first, 8 * w);
    for (size_t w = 0; w < words_second; ++w) a[words_first + w] = gather_word(in->second, 8 * w);
    const size_t length = in->first_length + in->second_length;
    a[length / 8] = _mm512_xor_si512(a[length / 8], _mm512_set1_epi64(0x01));
    a[RATE / 8 - 1] =
        _mm512_xor_si512(a[RATE / 8 - 1], _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull)));
    permute(a);
    alignas(64) uint64_t lanes[OUT / 8][8];
    for (size_t w = 0; w < OUT / 8; ++w) _mm512_store_si512(lanes[w], a[w]);
    for (int k = 0; k < 8; ++k)
        for (size_t w = 0; w < OUT / 8; ++w) __builtin_memcpy(out[k] + 8 * w, &lanes[w][k], 8);
}

}  // namespace

void keccak_f1600_x8_avx512(KeccakState8* state) {
    __m512i a[25];
    for (int i = 0; i < 25; ++i) a[i] = _mm512_load_si512(state->lanes[i]);
    permute(a);
    for (int i = 0; i < 25; ++i) _mm512_store_si512(state->lanes[i], a[i]);
}

void keccak256_x8_avx512(const KeccakX8Input* input, uint8_t* const out[8]) { hash_x8<136, 32>(input, out); }
void keccak512_x8_avx512(const KeccakX8Input* input, uint8_t* const out[8]) { hash_x8<72, 64>(input, out); }

}  // namespace orv
