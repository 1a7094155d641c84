// Hashimoto with AVX2 FNV over 256-bit vectors. The batched form interleaves
// the page reads of many lanes so that each page is prefetched a whole pass
// over the other lanes before it is read.
#include <immintrin.h>

#include <cstring>

#include "hashimoto.h"
#include "keccak.h"
#include "keccak_x4.h"
#include "kernel_helpers_avx2.h"

namespace orv {
namespace {

inline const uint8_t* page_address(const FullDataset* dataset, uint32_t page) {
    return dataset->data[0].bytes + uint64_t{page} * PAGE_BYTES;
}

inline void prefetch(const uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_NTA); }

inline __m256i load_nt(const uint8_t* p) {
    return _mm256_stream_load_si256(reinterpret_cast<__m256i*>(const_cast<uint8_t*>(p)));
}

// mix[0..15] or mix[16..31] = fnv with one 64-byte half of a page.
inline void fnv_half(uint32_t* mix_half, const uint8_t* page_half) {
    auto* m = reinterpret_cast<__m256i*>(mix_half);
    _mm256_store_si256(m, fnv8(_mm256_load_si256(m), load_nt(page_half)));
    _mm256_store_si256(m + 1, fnv8(_mm256_load_si256(m + 1), load_nt(page_half + 32)));
}

// Compressed mix: word k = fnv(fnv(fnv(w[4k], w[4k+1]), w[4k+2]), w[4k+3]).
// Words 0, 4, ..., 28 (and the +1, +2, +3 sets) are gathered into four
// vectors by a 4x4 transpose of word pairs, then folded with three steps.
inline void compress(const uint32_t* mix, uint32_t* out) {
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

// One chunk of lanes, nonces start .. start + lanes - 1.
void chunk(const FullDataset* dataset, const Hash256& header, uint64_t start, uint32_t lanes, Hash256* results,
           HashimotoWork* w) {
    const FastMod mod_pages = fast_mod_make(dataset->page_count);

    for (uint32_t k = 0; k < lanes; ++k) w->nonce[k] = start + k;
    for (uint32_t k = 0; k < lanes; k += 4) {
        KeccakX4Input in{};
        uint8_t* out[4];
        for (uint32_t l = 0; l < 4; ++l) {
            const uint32_t lane = padded_lane(k + l, lanes);
            in.first[l] = header.bytes;
            in.second[l] = reinterpret_cast<const uint8_t*>(&w->nonce[lane]);
            out[l] = w->seed[lane].bytes;
        }
        in.first_length = 32;
        in.second_length = 8;
        keccak512_x4_avx2(&in, out);
    }
    for (uint32_t k = 0; k < lanes; ++k) {
        std::memcpy(w->mix[k], w->seed[k].words, 64);
        std::memcpy(w->mix[k] + 16, w->seed[k].words, 64);
        w->page[k] = fast_mod(mod_pages, fnv(w->seed[k].words[0], w->mix[k][0]));
        prefetch(page_address(dataset, w->page[k]));
    }

    for (uint32_t i = 0; i < ACCESSES; ++i) {
        for (uint32_t k = 0; k < lanes; ++k) {
            const uint8_t* page = page_address(dataset, w->page[k]);
            fnv_half(w->mix[k], page);
            prefetch(page + 64);
        }
        const uint32_t next = i + 1;
        for (uint32_t k = 0; k < lanes; ++k) {
            fnv_half(w->mix[k] + 16, page_address(dataset, w->page[k]) + 64);
            if (next < ACCESSES) {
                w->page[k] = fast_mod(mod_pages, fnv(w->seed[k].words[0] ^ next, w->mix[k][next % 32]));
                prefetch(page_address(dataset, w->page[k]));
            }
        }
    }

    for (uint32_t k = 0; k < lanes; ++k) compress(w->mix[k], w->compressed[k]);
    for (uint32_t k = 0; k < lanes; k += 4) {
        KeccakX4Input in{};
        uint8_t* out[4];
        for (uint32_t l = 0; l < 4; ++l) {
            const uint32_t lane = padded_lane(k + l, lanes);
            in.first[l] = w->seed[lane].bytes;
            in.second[l] = reinterpret_cast<const uint8_t*>(w->compressed[lane]);
            out[l] = results[lane].bytes;
        }
        in.first_length = 64;
        in.second_length = 32;
        keccak256_x4_avx2(&in, out);
    }
}

}  // namespace

void hashimoto_batch_avx2(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                          Hash256* results, HashimotoWork* work) {
    // Split into chunks of nearly equal size, so a batch just above a chunk
    // does not end with a lone lane whose page reads nothing overlaps.
    const uint64_t chunks = (count + HASHIMOTO_CHUNK - 1) / HASHIMOTO_CHUNK;
    uint64_t done = 0;
    for (uint64_t c = 0; c < chunks; ++c) {
        const uint64_t lanes = (count - done) / (chunks - c) + ((count - done) % (chunks - c) != 0);
        chunk(dataset, header, start + done, static_cast<uint32_t>(lanes), results + done, work);
        done += lanes;
    }
}

Hash256 hashimoto_avx2(const FullDataset* dataset, const Hash256& header, uint64_t nonce) {
    alignas(64) uint8_t message[40];
    std::memcpy(message, header.bytes, 32);
    std::memcpy(message + 32, &nonce, 8);
    const Hash512 seed = keccak512(message, sizeof message);

    alignas(64) uint32_t mix[32];
    std::memcpy(mix, seed.words, 64);
    std::memcpy(mix + 16, seed.words, 64);
    const FastMod mod_pages = fast_mod_make(dataset->page_count);
    for (uint32_t i = 0; i < ACCESSES; ++i) {
        const uint8_t* page = page_address(dataset, fast_mod(mod_pages, fnv(seed.words[0] ^ i, mix[i % 32])));
        fnv_half(mix, page);
        fnv_half(mix + 16, page + 64);
    }
    alignas(32) uint32_t compressed[8];
    compress(mix, compressed);
    return keccak256_2(seed.bytes, sizeof seed.bytes, compressed, sizeof compressed);
}

}  // namespace orv
