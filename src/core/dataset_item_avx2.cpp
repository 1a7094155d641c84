// Dataset items in batches: AVX2 FNV on 256-bit halves, parents interleaved
// across the batch and prefetched a pass ahead, Keccak four items at a time.
#include <immintrin.h>

#include "dataset_item.h"
#include "keccak_x4.h"
#include "kernel_helpers_avx2.h"

namespace orv {
namespace {

inline void keccak512_in_place_x4(Hash512* out, uint32_t count) {
    for (uint32_t k = 0; k < count; k += 4) {
        KeccakX4Input in{};
        uint8_t* dst[4];
        for (uint32_t l = 0; l < 4; ++l) {
            dst[l] = out[padded_lane(k + l, count)].bytes;
            in.first[l] = dst[l];
        }
        in.first_length = sizeof(Hash512);
        keccak512_x4_avx2(&in, dst);
    }
}

inline void prefetch_node(const Hash512* node) { _mm_prefetch(reinterpret_cast<const char*>(node), _MM_HINT_NTA); }

// mix = fnv(mix, node), both 64 bytes.
inline void fnv_node(Hash512* mix, const Hash512* node) {
    auto* m = reinterpret_cast<__m256i*>(mix->bytes);
    auto* p = reinterpret_cast<__m256i*>(const_cast<uint8_t*>(node->bytes));
    _mm256_store_si256(m, fnv8(_mm256_load_si256(m), _mm256_stream_load_si256(p)));
    _mm256_store_si256(m + 1, fnv8(_mm256_load_si256(m + 1), _mm256_stream_load_si256(p + 1)));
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
    keccak512_in_place_x4(out, count);
    for (uint32_t k = 0; k < count; ++k) {
        parent[k] = fast_mod(mod_n, fnv(start + k, out[k].words[0]));
        prefetch_node(nodes + parent[k]);
    }

    for (uint32_t j = 0; j + 1 < DATASET_PARENTS; ++j) {
        const uint32_t next = j + 1;
        for (uint32_t k = 0; k < count; ++k) {
            fnv_node(&out[k], nodes + parent[k]);
            parent[k] = fast_mod(mod_n, fnv((start + k) ^ next, out[k].words[next % 16]));
            prefetch_node(nodes + parent[k]);
        }
    }
    for (uint32_t k = 0; k < count; ++k) fnv_node(&out[k], nodes + parent[k]);

    keccak512_in_place_x4(out, count);
}

Hash512 dataset_item_avx2(const LightCache* cache, uint32_t index) {
    Hash512 item;
    dataset_item_batch_avx2(cache, index, 1, &item);
    return item;
}

}  // namespace orv
