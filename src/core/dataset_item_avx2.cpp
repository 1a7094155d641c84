// Dataset items in batches: AVX2 FNV on 256-bit halves, parents interleaved
// across the batch and prefetched a pass ahead, Keccak four items at a time.
//
// Every item is a chain of 256 dependent parent reads, so a batch keeps at
// most one read per item in flight; the rate is that of 32 chains of random
// reads over the light cache. Two things keep those reads flowing:
//  - The parents are prefetched with T0, not the non-temporal hint: on the
//    AMD Zen 2 hosts measured, non-temporal lines are not kept in the L3, so
//    even a 6 MiB cache was read at memory speed; with T0 the epoch 0 cache
//    (16 MiB) is served partly from the L3 (1.4x the items). Past the L3's
//    reach the two hints measured within noise of each other.
//  - The Keccak steps at both ends run four items at a time with reads in
//    flight: a group's first parents are requested as soon as its seed hash
//    is done, and a group's final hash runs while the later groups' last
//    parents arrive.
#include <immintrin.h>

#include "dataset_item.h"
#include "keccak_x4.h"
#include "kernel_helpers_avx2.h"

namespace orv {
namespace {

constexpr uint32_t KECCAK_LANES = 4;

// Keccak-512 in place of items first .. first + 3 (those below count; the
// missing lanes repeat the last item).
inline void keccak512_group_in_place(Hash512* items, uint32_t first, uint32_t count) {
    KeccakX4Input in{};
    uint8_t* dst[KECCAK_LANES];
    for (uint32_t l = 0; l < KECCAK_LANES; ++l) {
        dst[l] = items[padded_lane(first + l, count)].bytes;
        in.first[l] = dst[l];
    }
    in.first_length = sizeof(Hash512);
    keccak512_x4_avx2(&in, dst);
}

inline void prefetch_node(const Hash512* node) { _mm_prefetch(reinterpret_cast<const char*>(node), _MM_HINT_T0); }

// mix = fnv(mix, node), both 64 bytes.
inline void fnv_node(Hash512* mix, const Hash512* node) {
    auto* m = reinterpret_cast<__m256i*>(mix->bytes);
    const auto* p = reinterpret_cast<const __m256i*>(node->bytes);
    _mm256_store_si256(m, fnv8(_mm256_load_si256(m), _mm256_load_si256(p)));
    _mm256_store_si256(m + 1, fnv8(_mm256_load_si256(m + 1), _mm256_load_si256(p + 1)));
}

inline uint32_t group_end(uint32_t first, uint32_t count) {
    return first + KECCAK_LANES < count ? first + KECCAK_LANES : count;
}

}  // namespace

void dataset_item_batch_avx2(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out) {
    const Hash512* nodes = cache->data;
    const FastMod mod_n = fast_mod_make(cache->node_count);
    uint32_t parent[ITEM_BATCH];

    for (uint32_t k = 0; k < count; ++k) {
        out[k] = nodes[fast_mod(mod_n, start + k)];
        out[k].words[0] ^= start + k;
    }
    for (uint32_t first = 0; first < count; first += KECCAK_LANES) {
        keccak512_group_in_place(out, first, count);
        for (uint32_t k = first; k < group_end(first, count); ++k) {
            parent[k] = fast_mod(mod_n, fnv(start + k, out[k].words[0]));
            prefetch_node(nodes + parent[k]);
        }
    }

    for (uint32_t j = 0; j + 1 < DATASET_PARENTS; ++j) {
        const uint32_t next = j + 1;
        for (uint32_t k = 0; k < count; ++k) {
            fnv_node(&out[k], nodes + parent[k]);
            parent[k] = fast_mod(mod_n, fnv((start + k) ^ next, out[k].words[next % 16]));
            prefetch_node(nodes + parent[k]);
        }
    }

    for (uint32_t first = 0; first < count; first += KECCAK_LANES) {
        for (uint32_t k = first; k < group_end(first, count); ++k) fnv_node(&out[k], nodes + parent[k]);
        keccak512_group_in_place(out, first, count);
    }
}

Hash512 dataset_item_avx2(const LightCache* cache, uint32_t index) {
    Hash512 item;
    dataset_item_batch_avx2(cache, index, 1, &item);
    return item;
}

}  // namespace orv
