// Dataset items in batches on AVX-512: FNV on one 512-bit vector per node,
// parents interleaved across the batch and prefetched a pass ahead with T0
// (as the AVX2 kernel does, for the same reasons), Keccak eight items at a
// time.
//
// Past the L2 the rate is that of 32 chains of dependent reads, and what
// keeps all 32 in flight is a short step per item: once the oldest item's
// read stalls, the processor only issues the reads of the items whose steps
// fit in its reorder window behind it. So the step is kept to about a dozen
// instructions: the full batch is unrolled (fixed slots, no index
// arithmetic), and the first half of each parent's fnv comes from a table
// made once per pass with two vector multiplies. On Zen 5 the table
// measured some 4% above computing that half in each step (three
// instructions more) at epoch 0; taking the next word out of the register
// rather than back from the store measured some 15% above in the L2 and
// level past it.
//
// The Keccak steps use the round header directly: the eight items of a group
// are loaded as rows and transposed into lanes in registers, and back after
// the permutation, instead of being gathered word by word through memory;
// the final FNV step feeds the transposition without a store.
#include "avx512_intrinsics.h"

#include "dataset_item.h"
#include "keccak_round_avx512.h"
#include "kernel_helpers_avx2.h"
#include "kernel_helpers_avx512.h"

namespace orv {
namespace {

constexpr uint32_t KECCAK_LANES = 8;

inline __m512i load_node(const Hash512* node) { return _mm512_load_si512(node->bytes); }

inline void prefetch_node(const Hash512* node) { _mm_prefetch(reinterpret_cast<const char*>(node), _MM_HINT_T0); }

// Keccak-512 of eight 64-byte messages given as rows; the digests replace them.
inline void keccak512_rows(__m512i (&rows)[8]) {
    transpose8(rows);
    __m512i a[25];
    for (int w = 0; w < 8; ++w) a[w] = rows[w];
    // The padding of a 64-byte message: 0x01 after it, 0x80 in the last byte
    // of the 72-byte block, both in word 8.
    a[8] = _mm512_set1_epi64(static_cast<long long>(0x8000000000000001ull));
    for (int i = 9; i < 25; ++i) a[i] = _mm512_setzero_si512();
    rounds_x8(a, 0, ROUNDS / 2);
    for (int w = 0; w < 8; ++w) rows[w] = a[w];
    transpose8(rows);
}

// Stores rows k of items first + k below count.
inline void store_rows(Hash512* items, uint32_t first, uint32_t count, const __m512i (&rows)[8]) {
    for (uint32_t k = 0; k < KECCAK_LANES && first + k < count; ++k)
        _mm512_store_si512(items[first + k].bytes, rows[k]);
}

// fast_mod's remainder as the node's offset in bytes.
inline uint64_t node_offset(const FastMod& m, uint32_t x) {
    const uint64_t low = m.multiplier * x;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(low) * m.divisor) >> 64) * sizeof(Hash512);
}

inline uint32_t group_end(uint32_t first, uint32_t count) {
    return first + KECCAK_LANES < count ? first + KECCAK_LANES : count;
}

// FIXED: the count, when known at compile time (0 when not).
template <uint32_t FIXED>
inline void item_batch(const LightCache* cache, uint32_t start, uint32_t count_, Hash512* out) {
    const uint32_t count = FIXED != 0 ? FIXED : count_;
    const Hash512* nodes = cache->data;
    const auto* node_bytes = reinterpret_cast<const uint8_t*>(nodes);
    const FastMod mod_n = fast_mod_make(cache->node_count);
    alignas(64) uint64_t offset[ITEM_BATCH];
    alignas(64) uint32_t salt[ITEM_BATCH];
    auto parent_of = [&](uint32_t k) { return reinterpret_cast<const Hash512*>(node_bytes + offset[k]); };

    // Seeds, a group at a time; each group's first parents are requested as
    // soon as its hash is done.
    for (uint32_t first = 0; first < count; first += KECCAK_LANES) {
        __m512i rows[KECCAK_LANES];
        for (uint32_t k = 0; k < KECCAK_LANES; ++k) {
            const uint32_t index = start + padded_lane(first + k, count);
            rows[k] = _mm512_xor_si512(load_node(nodes + fast_mod(mod_n, index)),
                                       _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(index))));
        }
        keccak512_rows(rows);
        store_rows(out, first, count, rows);
        for (uint32_t k = first; k < group_end(first, count); ++k) {
            offset[k] = node_offset(mod_n, fnv(start + k, out[k].words[0]));
            prefetch_node(parent_of(k));
        }
    }

    const __m512i prime = _mm512_set1_epi32(static_cast<int>(FNV_PRIME));
    const __m512i index_low = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(start)),
                                               _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    const __m512i index_high = _mm512_add_epi32(index_low, _mm512_set1_epi32(16));
    for (uint32_t j = 0; j + 1 < DATASET_PARENTS; ++j) {
        const uint32_t next = j + 1;
        const __m512i word = _mm512_set1_epi32(static_cast<int>(next % 16));
        // ((start + k) ^ next) * FNV_PRIME: the first half of each parent's fnv.
        const __m512i pass = _mm512_set1_epi32(static_cast<int>(next));
        _mm512_store_si512(salt, _mm512_mullo_epi32(_mm512_xor_si512(index_low, pass), prime));
        _mm512_store_si512(salt + 16, _mm512_mullo_epi32(_mm512_xor_si512(index_high, pass), prime));
        // Read back a word at a time: GCC would otherwise take each out of
        // the vector just stored, which costs more instructions than the load.
        const uint32_t* salt_words = salt;
        asm("" : "+r"(salt_words));
#pragma GCC unroll 32
        for (uint32_t k = 0; k < count; ++k) {
            const __m512i mix = fnv16(load_node(&out[k]), load_node(parent_of(k)));
            _mm512_store_si512(out[k].bytes, mix);
            const auto mix_word =
                static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(_mm512_permutexvar_epi32(word, mix))));
            offset[k] = node_offset(mod_n, salt_words[k] ^ mix_word);
            prefetch_node(parent_of(k));
        }
    }

    // The last parent of each group, then its final hash while the later
    // groups' last parents arrive.
    for (uint32_t first = 0; first < count; first += KECCAK_LANES) {
        __m512i rows[KECCAK_LANES];
        for (uint32_t k = 0; k < KECCAK_LANES; ++k) {
            const uint32_t lane = padded_lane(first + k, count);
            rows[k] = fnv16(load_node(&out[lane]), load_node(parent_of(lane)));
        }
        keccak512_rows(rows);
        store_rows(out, first, count, rows);
    }
}

}  // namespace

void dataset_item_batch_avx512(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out) {
    if (count == ITEM_BATCH) item_batch<ITEM_BATCH>(cache, start, count, out);
    else item_batch<0>(cache, start, count, out);
}

Hash512 dataset_item_avx512(const LightCache* cache, uint32_t index) {
    Hash512 item;
    dataset_item_batch_avx512(cache, index, 1, &item);
    return item;
}

}  // namespace orv
