/*
 * Runs the scalar walk with a callback that computes each page from the light cache, so the loop
 * is the same one the full dataset uses and only the page source differs.
 */
#include "hashimoto_light.h"

#include <cstring>

#include "dataset_item.h"
#include "hashimoto.h"

namespace orv {
namespace {

// A page made of its two items, each computed from the cache.
void page_from_cache(const void* source, uint64_t page, uint32_t words[32]) {
    const auto* cache = static_cast<const LightCache*>(source);
    // Page p holds items 2p and 2p + 1: page 5 is items 10 and 11.
    const Hash512 items[2] = {dataset_item_scalar(cache, static_cast<uint32_t>(2 * page)),
                              dataset_item_scalar(cache, static_cast<uint32_t>(2 * page + 1))};
    std::memcpy(words, items, sizeof items);
}

}  // namespace

Hash256 hashimoto_light(const LightCache* cache, uint64_t dataset_size, const Hash256& header, uint64_t nonce,
                        Hash256* mix_digest) {
    return hashimoto_walk_scalar(page_from_cache, cache, dataset_size / PAGE_BYTES, header, nonce, mix_digest);
}

}  // namespace orv
