/*
 * Fills an anonymous mapping with an epoch's dataset items, computed from its light cache by a
 * pool of threads that share one atomic batch counter; cache and mapping then stay together in one
 * record until the release gives both back.
 */
#include "full_dataset.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/dataset_item.h"
#include "core/epoch_params.h"

namespace orv::testing {

InMemoryDataset in_memory_dataset_make(uint64_t block_number, unsigned threads) {
    InMemoryDataset d{};
    d.cache = light_cache_make(block_number);
    if (d.cache.data == nullptr) return d;
    const uint64_t size = dataset_size_of_block(block_number);
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The cache is already in the result, so the caller still has to release it; a null
    // dataset.data is how the failure shows.
    if (memory == MAP_FAILED) return d;
    madvise(memory, size, MADV_HUGEPAGE);
    d.dataset = FullDataset{size / PAGE_BYTES, static_cast<Hash512*>(memory), size};

    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t items = size / sizeof(Hash512);
    const uint64_t batches = (items + ITEM_BATCH - 1) / ITEM_BATCH;
    std::atomic<uint64_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            constexpr uint64_t BATCHES_PER_CLAIM = 256;
            for (;;) {
                // Each claim takes 256 batches, so the threads write disjoint ranges without a
                // lock; a claim that starts at or past the end stops its thread.
                const uint64_t first = next.fetch_add(BATCHES_PER_CLAIM);
                if (first >= batches) return;
                const uint64_t last = std::min(batches, first + BATCHES_PER_CLAIM);
                for (uint64_t b = first; b < last; ++b) {
                    const uint64_t start = b * ITEM_BATCH;
                    // The last batch may be short: count is cut to items - start so that nothing
                    // is written past the mapping.
                    const auto count = static_cast<uint32_t>(std::min<uint64_t>(ITEM_BATCH, items - start));
                    dataset_item_batch(&d.cache, static_cast<uint32_t>(start), count, d.dataset.data + start);
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    return d;
}

void in_memory_dataset_release(InMemoryDataset* d) {
    if (d->dataset.data != nullptr) munmap(d->dataset.data, d->dataset.size);
    light_cache_release(&d->cache);
    *d = InMemoryDataset{};
}

const InMemoryDataset& epoch0_dataset() {
    static const InMemoryDataset d = in_memory_dataset_make(0);
    return d;
}

}  // namespace orv::testing
