// Dataset items per second on one core from real light caches of epochs 0,
// 400 and 1000 (16, 66 and 141 MiB), in batches of ITEM_BATCH walking through
// the whole item range the way the dataset build does, so the parent reads
// miss the processor caches as they would in practice. A cache is made the
// first time its epoch runs (epoch 1000 takes several seconds) and kept.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>

#include "core/dataset_item.h"
#include "core/epoch_params.h"
#include "core/light_cache.h"

namespace {

const orv::LightCache& cache_of_epoch(uint64_t epoch) {
    static std::map<uint64_t, orv::LightCache> caches;
    auto it = caches.find(epoch);
    if (it == caches.end()) it = caches.emplace(epoch, orv::light_cache_make(epoch * orv::EPOCH_LENGTH)).first;
    return it->second;
}

using BatchFn = void (*)(const orv::LightCache*, uint32_t, uint32_t, orv::Hash512*);

// range(0): the epoch.
template <BatchFn Batch>
void BM_DatasetItemBatch(benchmark::State& state) {
    const auto epoch = static_cast<uint64_t>(state.range(0));
    const orv::LightCache& cache = cache_of_epoch(epoch);
    if (cache.data == nullptr) {
        state.SkipWithError("light cache allocation failed");
        return;
    }
    const auto item_count =
        static_cast<uint32_t>(orv::dataset_size_of_block(epoch * orv::EPOCH_LENGTH) / sizeof(orv::Hash512));
    alignas(64) orv::Hash512 out[orv::ITEM_BATCH];
    uint32_t start = 0;
    for (auto _ : state) {
        Batch(&cache, start, orv::ITEM_BATCH, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        start += orv::ITEM_BATCH;
        if (start >= item_count) start = 0;
    }
    state.counters["items_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * orv::ITEM_BATCH, benchmark::Counter::kIsRate);
    state.counters["cache_MiB"] = static_cast<double>(cache.size) / (1 << 20);
}

BENCHMARK(BM_DatasetItemBatch<orv::dataset_item_batch_avx2>)
    ->Name("dataset_item_batch/avx2")
    ->ArgName("epoch")
    ->Arg(0)
    ->Arg(400)
    ->Arg(1000);
BENCHMARK(BM_DatasetItemBatch<orv::dataset_item_batch_scalar>)
    ->Name("dataset_item_batch/scalar")
    ->ArgName("epoch")
    ->Arg(0)
    ->Arg(400)
    ->Arg(1000);

}  // namespace
