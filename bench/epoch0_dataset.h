// The real epoch 0 dataset (1 GiB), computed in memory with every core on
// first use and kept for the life of the process, for the benchmarks that
// evaluate nonces over it.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/dataset_item.h"
#include "core/epoch_params.h"
#include "core/hashimoto.h"
#include "core/light_cache.h"

namespace orv::bench {

// Items first .. last - 1 of the cache's dataset into items[first .. last - 1].
inline void compute_items(const LightCache& cache, uint64_t first, uint64_t last, Hash512* items) {
    for (uint64_t i = first; i < last; i += ITEM_BATCH) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(ITEM_BATCH, last - i));
        dataset_item_batch(&cache, static_cast<uint32_t>(i), count, items + i);
    }
}

// One contiguous share of the items per processor. data is null when the
// memory could not be had.
inline FullDataset epoch0_dataset_make() {
    LightCache cache = light_cache_make(0);
    if (cache.data == nullptr) return FullDataset{};
    const uint64_t size = dataset_size_of_block(0);
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        light_cache_release(&cache);
        return FullDataset{};
    }
    madvise(memory, size, MADV_HUGEPAGE);
    auto* items = static_cast<Hash512*>(memory);
    const uint64_t item_count = size / sizeof(Hash512);
    const uint64_t threads = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t share = (item_count + threads - 1) / threads;
    std::vector<std::thread> pool;
    for (uint64_t first = 0; first < item_count; first += share)
        pool.emplace_back(compute_items, std::cref(cache), first, std::min(item_count, first + share), items);
    for (auto& t : pool) t.join();
    light_cache_release(&cache);
    return FullDataset{size / PAGE_BYTES, items, size};
}

inline const FullDataset& epoch0_dataset() {
    static const FullDataset dataset = epoch0_dataset_make();
    return dataset;
}

}  // namespace orv::bench
