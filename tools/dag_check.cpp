#include "dag_check.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "host_support/host_support.h"

// Why a fresh cache, not the file's own: after its sequential Keccak-512
// fill the cache goes through RandMemoHash rounds in place, so no chain
// between neighbouring nodes survives to be checked on its own, and items
// recomputed from a damaged cache would blame the dataset for the cache's
// fault. Building the epoch's cache again (about a second at epoch 0) gives
// a trusted copy: its bytes must equal the file's cache area exactly, and
// items computed from it must equal the file's items, so damage in either
// area is found and named separately.

namespace orvtool {
namespace {

// Releases the fresh cache on every way out.
struct FreshCache {
    orv::LightCache cache;
    explicit FreshCache(uint64_t epoch) : cache(orv::light_cache_make(epoch * orv::EPOCH_LENGTH)) {}
    ~FreshCache() { orv::light_cache_release(&cache); }
    FreshCache(const FreshCache&) = delete;
    FreshCache& operator=(const FreshCache&) = delete;
};

uint64_t differing_nodes(const orv::LightCache& fresh, const std::vector<uint8_t>& stored) {
    uint64_t count = 0;
    for (uint64_t i = 0; i < fresh.node_count; ++i)
        count += std::memcmp(fresh.data[i].bytes, stored.data() + i * sizeof(orv::Hash512), sizeof(orv::Hash512)) != 0;
    return count;
}

// Items [first, last) of a contiguous range, read and compared in batches.
uint64_t check_range(const std::string& path, uint64_t dataset_offset, const orv::LightCache& cache, uint64_t first,
                     uint64_t last, bool* read_failed) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(dataset_offset + first * sizeof(orv::Hash512)));
    orv::Hash512 computed[orv::ITEM_BATCH];
    orv::Hash512 stored[orv::ITEM_BATCH];
    uint64_t differing = 0;
    for (uint64_t i = first; i < last; i += orv::ITEM_BATCH) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(orv::ITEM_BATCH, last - i));
        if (!in.read(reinterpret_cast<char*>(stored), count * sizeof(orv::Hash512))) {
            *read_failed = true;
            return differing;
        }
        orv::dataset_item_batch(&cache, static_cast<uint32_t>(i), count, computed);
        for (uint32_t k = 0; k < count; ++k)
            differing += std::memcmp(computed[k].bytes, stored[k].bytes, sizeof(orv::Hash512)) != 0;
    }
    return differing;
}

// Items at the given indices, each read on its own.
uint64_t check_indices(const std::string& path, uint64_t dataset_offset, const orv::LightCache& cache,
                       const std::vector<uint32_t>& indices, bool* read_failed) {
    std::ifstream in(path, std::ios::binary);
    uint64_t differing = 0;
    for (const uint32_t index : indices) {
        orv::Hash512 stored;
        in.seekg(static_cast<std::streamoff>(dataset_offset + uint64_t{index} * sizeof(orv::Hash512)));
        if (!in.read(reinterpret_cast<char*>(stored.bytes), sizeof stored)) {
            *read_failed = true;
            return differing;
        }
        const orv::Hash512 computed = orv::dataset_item(&cache, index);
        differing += std::memcmp(computed.bytes, stored.bytes, sizeof stored) != 0;
    }
    return differing;
}

}  // namespace

DagCheck check_dag_contents(const DagFile& file, uint64_t samples, unsigned threads) {
    DagCheck check;
    const uint64_t block = file.epoch * orv::EPOCH_LENGTH;
    const uint64_t cache_size = orv::cache_size_of_block(block);
    const uint64_t items = orv::dataset_size_of_block(block) / sizeof(orv::Hash512);
    const uint64_t dataset_offset = orv::dag_dataset_offset(cache_size);

    std::vector<uint8_t> stored(cache_size);
    std::ifstream in(file.path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(orv::DAG_HEADER_BYTES));
    if (!in.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(cache_size))) {
        check.error = "cannot read the light cache";
        return check;
    }
    const FreshCache fresh(file.epoch);
    if (fresh.cache.data == nullptr) {
        check.error = "no memory for a light cache";
        return check;
    }
    check.cache_nodes = fresh.cache.node_count;
    check.cache_nodes_differing = differing_nodes(fresh.cache, stored);

    // Every item, in one contiguous range per thread; or random samples
    // dealt round-robin.
    const uint64_t checked = samples == 0 ? items : samples;
    threads = static_cast<unsigned>(std::clamp<uint64_t>(threads, 1, std::max<uint64_t>(1, checked / 64)));
    std::vector<std::vector<uint32_t>> dealt(threads);
    if (samples != 0) {
        std::mt19937_64 random(std::random_device{}());
        std::uniform_int_distribution<uint64_t> pick(0, items - 1);
        for (uint64_t i = 0; i < samples; ++i) dealt[i % threads].push_back(static_cast<uint32_t>(pick(random)));
    }
    std::atomic<uint64_t> differing{0};
    std::atomic<bool> read_failed{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            bool failed = false;
            const uint64_t n =
                samples == 0 ? check_range(file.path, dataset_offset, fresh.cache, items * t / threads,
                                           items * (t + 1) / threads, &failed)
                             : check_indices(file.path, dataset_offset, fresh.cache, dealt[t], &failed);
            differing += n;
            if (failed) read_failed = true;
        });
    }
    for (std::thread& t : pool) t.join();
    if (read_failed) check.error = "cannot read the dataset";
    check.items_checked = checked;
    check.items_differing = differing;
    return check;
}

}  // namespace orvtool
