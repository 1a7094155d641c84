// Dataset item, written as directly as the definition reads.
#include "dataset_item.h"
#include "fnv.h"
#include "keccak.h"

namespace orv {

Hash512 dataset_item_scalar(const LightCache* cache, uint32_t index) {
    const uint64_t n = cache->node_count;
    Hash512 mix = cache->data[index % n];
    // Indices equal modulo n start from the same node, and this XOR makes their seeds differ: with
    // n = 100, items 5 and 105 both load node 5.
    mix.words[0] ^= index;
    mix = keccak512(mix.bytes, sizeof mix.bytes);
    for (uint32_t j = 0; j < DATASET_PARENTS; ++j) {
        // The mix left by the previous round picks this parent, so rounds cannot be reordered;
        // round 17 uses word 1.
        const Hash512& parent = cache->data[fnv(index ^ j, mix.words[j % 16]) % n];
        for (int w = 0; w < 16; ++w) mix.words[w] = fnv(mix.words[w], parent.words[w]);
    }
    return keccak512(mix.bytes, sizeof mix.bytes);
}

void dataset_item_batch_scalar(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out) {
    for (uint32_t k = 0; k < count; ++k) out[k] = dataset_item_scalar(cache, start + k);
}

}  // namespace orv
