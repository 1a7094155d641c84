// Hashimoto with AVX-512: the 32-word mix in two 512-bit vectors, Keccak
// eight states at a time with the three-input logic and rotate
// instructions, 64 lanes per generation. The batched form is the pipeline of
// hashimoto_pipeline.h.
#include "avx512_intrinsics.h"

#include "hashimoto.h"
#include "hashimoto_pipeline.h"
#include "keccak_round_avx512.h"
#include "kernel_helpers_avx512.h"

namespace orv {
namespace {

// Needs p on a 64-byte boundary. Both halves of a page meet this, since the dataset is an array of
// 64-byte aligned Hash512. The cast only satisfies the intrinsic's signature; nothing is written.
inline __m512i load_nt(const uint8_t* p) {
    return _mm512_stream_load_si512(const_cast<void*>(static_cast<const void*>(p)));
}

// Words 0 .. words - 1 of eight lanes' pieces (at most eight words each) into state.
inline void absorb8(__m512i* state, const uint8_t* const lane[8], int words) {
    // One bit per word: 4 words give 0x0f, 8 give 0xff. Masked-off words are not read from memory,
    // so a 32-byte compressed mix is never read past its end.
    const __mmask8 mask = static_cast<__mmask8>((1u << words) - 1);
    __m512i r[8];
    for (int l = 0; l < 8; ++l) r[l] = _mm512_maskz_loadu_epi64(mask, lane[l]);
    transpose8(r);
    // Rows past words are not copied, so state keeps what clear left there.
    for (int w = 0; w < words; ++w) state[w] = r[w];
}

// Inverse of absorb8. The masked store writes exactly 8 * words bytes per lane, which keeps a
// 32-byte hash from overwriting its neighbour in results.
inline void squeeze8(const __m512i* state, uint8_t* const lane[8], int words) {
    const __mmask8 mask = static_cast<__mmask8>((1u << words) - 1);
    __m512i r[8];
    for (int w = 0; w < 8; ++w) r[w] = w < words ? state[w] : _mm512_setzero_si512();
    transpose8(r);
    for (int l = 0; l < 8; ++l) _mm512_mask_storeu_epi64(lane[l], mask, r[l]);
}

// One Keccak job's eight states, word w of all of them in a[w].
struct KeccakLanes8 {
    __m512i a[25];
};

// With six rounds per step, pairs is 3 and first runs 0, 6, 12, 18.
inline void keccak_rounds8(KeccakLanes8* s, int first, int pairs) { rounds_x8(s->a, first, pairs); }

// The pipeline reuses one state for successive jobs, so words the message does not set must be
// zeroed first.
inline void clear(__m512i* a) {
    for (int w = 0; w < 25; ++w) a[w] = _mm512_setzero_si512();
}


struct Avx512Backend {
    static constexpr uint32_t WAYS = 8;
    static constexpr uint32_t LANES = HASHIMOTO_LANES_AVX512;
    using Keccak = RoundSteps<KeccakLanes8, keccak_rounds8, 6>;

    // keccak512(header || nonce), 40 bytes.
    static void start_seed(__m512i* v, const Hash256& header, const uint64_t nonce[WAYS]) {
        clear(v);
        for (int w = 0; w < 4; ++w) {
            uint64_t word;
            std::memcpy(&word, header.bytes + 8 * w, 8);
            v[w] = _mm512_set1_epi64(static_cast<long long>(word));
        }
        // Unaligned load: the caller's nonce array is only guaranteed 8-byte alignment.
        v[4] = _mm512_loadu_si512(nonce);
        // Keccak padding: the 40-byte message fills words 0 to 4, so 0x01 starts word 5, and the
        // top bit of word 8 closes the 72-byte block.
        v[5] = _mm512_set1_epi64(0x01);
        v[8] = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull));
    }

    // keccak256(seed || compressed mix), 96 bytes.
    static void start_final(__m512i* v, const uint8_t* const seed[WAYS], const uint8_t* const compressed[WAYS]) {
        clear(v);
        absorb8(v, seed, 8);
        absorb8(v + 8, compressed, 4);
        // 96 message bytes fill words 0 to 11; the 136-byte block of Keccak-256 ends with word 16.
        v[12] = _mm512_set1_epi64(0x01);
        v[16] = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull));
    }

    static void finish_seed(const __m512i* v, uint8_t* const out[WAYS]) { squeeze8(v, out, 8); }
    static void finish_final(const __m512i* v, uint8_t* const out[WAYS]) { squeeze8(v, out, 4); }

    static void fnv_page(uint32_t* mix, const uint8_t* page) {
        auto* m = reinterpret_cast<__m512i*>(mix);
        _mm512_store_si512(m, fnv16(_mm512_load_si512(m), load_nt(page)));
        _mm512_store_si512(m + 1, fnv16(_mm512_load_si512(m + 1), load_nt(page + 64)));
    }

    // Compressed mix: word k = fnv(fnv(fnv(w[4k], w[4k+1]), w[4k+2]), w[4k+3]);
    // each of the four word sets is one two-source permute of the mix.
    static void compress(const uint32_t* mix, uint32_t* out) {
        const __m512i lo = _mm512_load_si512(mix), hi = _mm512_load_si512(mix + 16);
        __m512i set[4];
        for (int j = 0; j < 4; ++j) {
            // Indices 0 to 15 pick from lo and 16 to 31 from hi: j = 1 gives words 1, 5, 9, 13,
            // 17, 21, 25, 29. The upper eight are filler, dropped by the cast below.
            const __m512i index = _mm512_setr_epi32(j, 4 + j, 8 + j, 12 + j, 16 + j, 20 + j, 24 + j, 28 + j, 0, 0,
                                                    0, 0, 0, 0, 0, 0);
            set[j] = _mm512_permutex2var_epi32(lo, index, hi);
        }
        // FNV is not associative, so the sets must be folded in this order.
        const __m512i folded = fnv16(fnv16(fnv16(set[0], set[1]), set[2]), set[3]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), _mm512_castsi512_si256(folded));
    }

    static void begin_mix(uint32_t* mix, const Hash512& seed) {
        const __m512i s = _mm512_load_si512(seed.words);
        _mm512_store_si512(mix, s);
        _mm512_store_si512(mix + 16, s);
    }
};

}  // namespace

void hashimoto_batch_avx512(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                            Hash256* results, HashimotoWork* work) {
    hashimoto_batch_with<Avx512Backend>(dataset, header, start, count, results, work);
}

void hashimoto_batch_lanes_avx512(uint32_t lanes, const FullDataset* dataset, const Hash256& header, uint64_t start,
                                  uint64_t count, Hash256* results, HashimotoWideWork* work) {
    // The lane count is a template argument, so each choice is its own instantiation. Any other
    // value returns with results untouched.
    switch (lanes) {
        case 32: return hashimoto_batch_with<Avx512Backend, 32>(dataset, header, start, count, results, work);
        case 64: return hashimoto_batch_with<Avx512Backend, 64>(dataset, header, start, count, results, work);
        case 96: return hashimoto_batch_with<Avx512Backend, 96>(dataset, header, start, count, results, work);
        case 128: return hashimoto_batch_with<Avx512Backend, 128>(dataset, header, start, count, results, work);
        case 192: return hashimoto_batch_with<Avx512Backend, 192>(dataset, header, start, count, results, work);
        case 256: return hashimoto_batch_with<Avx512Backend, 256>(dataset, header, start, count, results, work);
        default: return;
    }
}

// Only the mix steps use vectors here; both Keccak hashes of a single nonce are scalar.
Hash256 hashimoto_avx512(const FullDataset* dataset, const Hash256& header, uint64_t nonce) {
    return hashimoto_one_with<Avx512Backend>(dataset, header, nonce);
}

}  // namespace orv
