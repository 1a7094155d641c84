/*
 * Computes the proof-of-work hash of a header and nonce from the light cache, making the dataset
 * items it needs on the spot. The seed fills the mix, ACCESSES rounds stir pages into it, and the
 * compressed mix is hashed with the seed for the result.
 */
#include "dag_light_hash.h"

#include <cstring>

#include "core/dataset_item.h"
#include "core/fnv.h"
#include "core/hashimoto.h"
#include "core/keccak.h"

namespace orv {

// The walk of hashimoto_scalar, each page made of its two items.
Hash256 hashimoto_light(const LightCache* cache, uint64_t dataset_size, const Hash256& header, uint64_t nonce,
                        Hash256* mix_digest) {
    uint8_t message[40];
    std::memcpy(message, header.bytes, 32);
    std::memcpy(message + 32, &nonce, 8);  // little-endian
    const Hash512 seed = keccak512(message, sizeof message);

    const uint64_t page_count = dataset_size / PAGE_BYTES;
    uint32_t mix[32];
    std::memcpy(mix, seed.words, 64);
    std::memcpy(mix + 16, seed.words, 64);
    const uint32_t s0 = seed.words[0];
    for (uint32_t i = 0; i < ACCESSES; ++i) {
        // The remainder keeps both items inside the dataset: page 5 uses items 10 and 11.
        // dataset_size must hold at least one page, or this divides by zero.
        const uint64_t page = fnv(s0 ^ i, mix[i % 32]) % page_count;
        const Hash512 items[2] = {dataset_item_scalar(cache, static_cast<uint32_t>(2 * page)),
                                  dataset_item_scalar(cache, static_cast<uint32_t>(2 * page + 1))};
        uint32_t words[32];
        std::memcpy(words, items, sizeof words);
        for (int w = 0; w < 32; ++w) mix[w] = fnv(mix[w], words[w]);
    }

    Hash256 compressed;
    for (int k = 0; k < 8; ++k) {
        // Four words fold into one: k = 1 takes mix[4] to mix[7] into bytes 4 to 7.
        const uint32_t c = fnv(fnv(fnv(mix[4 * k], mix[4 * k + 1]), mix[4 * k + 2]), mix[4 * k + 3]);
        std::memcpy(compressed.bytes + 4 * k, &c, 4);
    }
    if (mix_digest != nullptr) *mix_digest = compressed;
    return keccak256_2(seed.bytes, sizeof seed.bytes, compressed.bytes, sizeof compressed.bytes);
}

}  // namespace orv
