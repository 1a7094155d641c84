// Hashimoto with AVX2: FNV over 256-bit vectors, Keccak four states at a
// time. The batched form is the pipeline of hashimoto_pipeline.h.
#include <immintrin.h>

#include "hashimoto.h"
#include "hashimoto_pipeline.h"
#include "keccak_round_avx2.h"
#include "kernel_helpers_avx2.h"

namespace orv {
namespace {

inline __m256i load_nt(const uint8_t* p) {
    return _mm256_stream_load_si256(reinterpret_cast<__m256i*>(const_cast<uint8_t*>(p)));
}

// mix[0..15] or mix[16..31] = fnv with one 64-byte half of a page.
inline void fnv_half(uint32_t* mix_half, const uint8_t* page_half) {
    auto* m = reinterpret_cast<__m256i*>(mix_half);
    _mm256_store_si256(m, fnv8(_mm256_load_si256(m), load_nt(page_half)));
    _mm256_store_si256(m + 1, fnv8(_mm256_load_si256(m + 1), load_nt(page_half + 32)));
}

// 4x4 transpose of 64-bit words: row l of the input is four words of lane
// l; row w of the output is word w of the four lanes.
inline void transpose4(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
    const __m256i a = _mm256_unpacklo_epi64(r0, r1), b = _mm256_unpackhi_epi64(r0, r1);
    const __m256i c = _mm256_unpacklo_epi64(r2, r3), d = _mm256_unpackhi_epi64(r2, r3);
    r0 = _mm256_permute2x128_si256(a, c, 0x20);
    r1 = _mm256_permute2x128_si256(b, d, 0x20);
    r2 = _mm256_permute2x128_si256(a, c, 0x31);
    r3 = _mm256_permute2x128_si256(b, d, 0x31);
}

inline __m256i load4(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Words 0 .. 3 of four lanes' 32-byte pieces into state[0 .. 3].
inline void absorb4(__m256i* state, const uint8_t* const lane[4], size_t offset) {
    __m256i r0 = load4(lane[0] + offset), r1 = load4(lane[1] + offset), r2 = load4(lane[2] + offset),
            r3 = load4(lane[3] + offset);
    transpose4(r0, r1, r2, r3);
    state[0] = r0;
    state[1] = r1;
    state[2] = r2;
    state[3] = r3;
}

inline void squeeze4(const __m256i* state, uint8_t* const lane[4], size_t offset) {
    __m256i r0 = state[0], r1 = state[1], r2 = state[2], r3 = state[3];
    transpose4(r0, r1, r2, r3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane[0] + offset), r0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane[1] + offset), r1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane[2] + offset), r2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane[3] + offset), r3);
}

// One Keccak job's four states, word w of all of them in a[w].
struct KeccakLanes4 {
    __m256i a[25];
};

inline void keccak_rounds4(KeccakLanes4* s, int first, int pairs) { rounds_x4(s->a, first, pairs); }

inline void clear(__m256i* a) {
    for (int w = 0; w < 25; ++w) a[w] = _mm256_setzero_si256();
}

// Lanes walking together: on a Zen 5 core (48 KiB L1D) running this set,
// 64 lanes beat 32 by 18 to 21 % at one thread and 12 to 36 % at seven over
// a 1 GiB dataset, and 96 or 128 gain nothing more. An earlier measurement
// on an EPYC (Zen 2, 32 KiB L1D) core found 40 to 64 gaining nothing there
// and losing some at seven threads: the mixes and the pages in flight of 64
// lanes (16 KiB) crowd a smaller L1.
struct Avx2Backend {
    static constexpr uint32_t WAYS = 4;
    static constexpr uint32_t LANES = HASHIMOTO_LANES_AVX2;
    using Keccak = RoundSteps<KeccakLanes4, keccak_rounds4, 6>;

    // keccak512(header || nonce), 40 bytes.
    static void start_seed(__m256i* v, const Hash256& header, const uint64_t nonce[WAYS]) {
        clear(v);
        const __m256i h = load4(header.bytes);
        v[0] = _mm256_permute4x64_epi64(h, 0x00);
        v[1] = _mm256_permute4x64_epi64(h, 0x55);
        v[2] = _mm256_permute4x64_epi64(h, 0xaa);
        v[3] = _mm256_permute4x64_epi64(h, 0xff);
        v[4] = _mm256_setr_epi64x(static_cast<long long>(nonce[0]), static_cast<long long>(nonce[1]),
                                  static_cast<long long>(nonce[2]), static_cast<long long>(nonce[3]));
        v[5] = _mm256_set1_epi64x(0x01);
        v[8] = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
    }

    // keccak256(seed || compressed mix), 96 bytes.
    static void start_final(__m256i* v, const uint8_t* const seed[WAYS], const uint8_t* const compressed[WAYS]) {
        clear(v);
        absorb4(v, seed, 0);
        absorb4(v + 4, seed, 32);
        absorb4(v + 8, compressed, 0);
        v[12] = _mm256_set1_epi64x(0x01);
        v[16] = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
    }

    static void finish_seed(const __m256i* v, uint8_t* const out[WAYS]) {
        squeeze4(v, out, 0);
        squeeze4(v + 4, out, 32);
    }

    static void finish_final(const __m256i* v, uint8_t* const out[WAYS]) { squeeze4(v, out, 0); }

    static void fnv_page(uint32_t* mix, const uint8_t* page) {
        fnv_half(mix, page);
        fnv_half(mix + 16, page + 64);
    }

    // Compressed mix: word k = fnv(fnv(fnv(w[4k], w[4k+1]), w[4k+2]), w[4k+3]).
    // Words 0, 4, ..., 28 (and the +1, +2, +3 sets) are gathered into four
    // vectors by a 4x4 transpose of word pairs, then folded with three steps.
    static void compress(const uint32_t* mix, uint32_t* out) {
        const __m256i pairs = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        __m256i m[4];
        for (int j = 0; j < 4; ++j)
            m[j] = _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(mix) + j), pairs);
        // m[j] as 64-bit pairs: (w8j, w8j+4), (w8j+1, w8j+5), (w8j+2, w8j+6), (w8j+3, w8j+7).
        const __m256i lo01 = _mm256_unpacklo_epi64(m[0], m[1]), hi01 = _mm256_unpackhi_epi64(m[0], m[1]);
        const __m256i lo23 = _mm256_unpacklo_epi64(m[2], m[3]), hi23 = _mm256_unpackhi_epi64(m[2], m[3]);
        const __m256i a = _mm256_permute2x128_si256(lo01, lo23, 0x20);  // words 0, 4, ..., 28
        const __m256i b = _mm256_permute2x128_si256(hi01, hi23, 0x20);  // words 1, 5, ..., 29
        const __m256i c = _mm256_permute2x128_si256(lo01, lo23, 0x31);  // words 2, 6, ..., 30
        const __m256i d = _mm256_permute2x128_si256(hi01, hi23, 0x31);  // words 3, 7, ..., 31
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), fnv8(fnv8(fnv8(a, b), c), d));
    }

    static void begin_mix(uint32_t* mix, const Hash512& seed) {
        const __m256i* s = reinterpret_cast<const __m256i*>(seed.words);
        auto* m = reinterpret_cast<__m256i*>(mix);
        const __m256i s0 = _mm256_load_si256(s), s1 = _mm256_load_si256(s + 1);
        _mm256_store_si256(m, s0);
        _mm256_store_si256(m + 1, s1);
        _mm256_store_si256(m + 2, s0);
        _mm256_store_si256(m + 3, s1);
    }
};

}  // namespace

void hashimoto_batch_avx2(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                          Hash256* results, HashimotoWork* work) {
    hashimoto_batch_with<Avx2Backend>(dataset, header, start, count, results, work);
}

void hashimoto_batch_lanes_avx2(uint32_t lanes, const FullDataset* dataset, const Hash256& header, uint64_t start,
                                uint64_t count, Hash256* results, HashimotoWideWork* work) {
    switch (lanes) {
        case 32: return hashimoto_batch_with<Avx2Backend, 32>(dataset, header, start, count, results, work);
        case 64: return hashimoto_batch_with<Avx2Backend, 64>(dataset, header, start, count, results, work);
        case 96: return hashimoto_batch_with<Avx2Backend, 96>(dataset, header, start, count, results, work);
        case 128: return hashimoto_batch_with<Avx2Backend, 128>(dataset, header, start, count, results, work);
        case 192: return hashimoto_batch_with<Avx2Backend, 192>(dataset, header, start, count, results, work);
        case 256: return hashimoto_batch_with<Avx2Backend, 256>(dataset, header, start, count, results, work);
        default: return;
    }
}

Hash256 hashimoto_avx2(const FullDataset* dataset, const Hash256& header, uint64_t nonce) {
    return hashimoto_one_with<Avx2Backend>(dataset, header, nonce);
}

}  // namespace orv
