#include "light_cache.h"

#include "epoch_params.h"
#include "keccak.h"
#include "platform/platform.h"

namespace orv {

namespace {

// Nodes between two looks at the stop flag: a few milliseconds of hashing.
constexpr uint64_t STOP_CHECK_NODES = 4096;

bool stopped_at(const std::atomic<bool>* stop, uint64_t i) {
    return stop != nullptr && i % STOP_CHECK_NODES == 0 && stop->load(std::memory_order_relaxed);
}

}  // namespace

LightCache light_cache_make(uint64_t block_number, const std::atomic<bool>* stop) {
    const uint64_t size = cache_size_of_block(block_number);
    const uint64_t n = size / sizeof(Hash512);
    // Whole 2 MiB pages, so that all of the cache can lie on large pages: the
    // item computation reads it at random, and on 4 KiB pages every read
    // misses the TLB (the more so when system calls run between batches, as
    // in the generation's writes).
    static_assert(LARGE_PAGE_BYTES % LIGHT_CACHE_ALIGNMENT == 0);
    const uint64_t allocation = round_up_to_large_pages(size);
    auto* nodes = static_cast<Hash512*>(platform::aligned_allocate(LARGE_PAGE_BYTES, allocation));
    if (nodes == nullptr) return LightCache{};
    platform::advise_large_pages(nodes, allocation);

    Hash256 seed;
    seed_hash_of_block(block_number, &seed);

    nodes[0] = keccak512(seed.bytes, sizeof seed.bytes);
    for (uint64_t i = 1; i < n; ++i) {
        if (stopped_at(stop, i)) {
            platform::aligned_release(nodes);
            return LightCache{};
        }
        nodes[i] = keccak512(nodes[i - 1].bytes, sizeof(Hash512));
    }

    // Memory-hard mixing, in place: node i - 1 already holds this pass's value
    // (node n - 1 the previous pass's for i = 0); node v whatever it holds now.
    for (uint64_t round = 0; round < CACHE_ROUNDS; ++round) {
        for (uint64_t i = 0; i < n; ++i) {
            if (stopped_at(stop, i)) {
                platform::aligned_release(nodes);
                return LightCache{};
            }
            const uint64_t v = nodes[i].words[0] % n;
            const uint64_t p = (i + n - 1) % n;
            Hash512 t;
            for (int w = 0; w < 8; ++w) t.qwords[w] = nodes[p].qwords[w] ^ nodes[v].qwords[w];
            nodes[i] = keccak512(t.bytes, sizeof t.bytes);
        }
    }
    return LightCache{n, nodes, size, block_number, seed};
}

void light_cache_release(LightCache* cache) {
    if (cache->data != nullptr) platform::aligned_release(cache->data);
}

}  // namespace orv
