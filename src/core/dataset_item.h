// Items of the full dataset, computed from the light cache.
#pragma once

#include <cstdint>

#include "hash_types.h"
#include "light_cache.h"

namespace orv {

constexpr uint32_t DATASET_PARENTS = 256;
constexpr uint32_t ITEM_BATCH = 32;

// Item i of the dataset that belongs to the cache.
Hash512 dataset_item(const LightCache* cache, uint32_t index);

// Items start .. start + count - 1 (1 <= count <= ITEM_BATCH; indices wrap at
// 2^32) into out[0 .. count - 1]. Equal to count calls of dataset_item.
void dataset_item_batch(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out);

// The variants behind the two: kernel_dispatch.h chooses the AVX-512 set or
// the AVX2 one once at run time, as the processor probe runs, and both names
// call the chosen set's batch kernel (one item is a batch of one); the
// one-item variants and the scalar twins are never chosen. The parents of
// all items are interleaved so each read is prefetched a whole pass ahead;
// the Keccak steps run four (AVX2) or eight (AVX-512) items at a time.
Hash512 dataset_item_avx2(const LightCache* cache, uint32_t index);
void dataset_item_batch_avx2(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out);
Hash512 dataset_item_avx512(const LightCache* cache, uint32_t index);
void dataset_item_batch_avx512(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out);
// Plain scalar twins, for tests and for comparison.
Hash512 dataset_item_scalar(const LightCache* cache, uint32_t index);
void dataset_item_batch_scalar(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out);

}  // namespace orv
