// The epoch's light cache: the table every dataset item is computed from.
#pragma once

#include <atomic>
#include <cstdint>

#include "hash_types.h"

namespace orv {

constexpr uint64_t CACHE_ROUNDS = 3;
constexpr uint64_t LIGHT_CACHE_ALIGNMENT = 256;

struct LightCache {
    uint64_t node_count;  // size / 64
    Hash512* data;        // node_count nodes; owned when made by light_cache_make
    uint64_t size;        // bytes
    uint64_t block_number;
    Hash256 seed;
};

// Builds the cache of the block's epoch. Returns an all-zero record if the
// node array cannot be allocated, or if stop (null: never) is set before the
// cache is complete: a build can then be stopped within moments of its
// start, not only once the cache is made.
LightCache light_cache_make(uint64_t block_number, const std::atomic<bool>* stop = nullptr);

// Frees the node array of a made cache; a record with null data is ignored.
// The record's fields are left as they were.
void light_cache_release(LightCache* cache);

}  // namespace orv
