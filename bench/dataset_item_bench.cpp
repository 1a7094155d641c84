// Dataset items per second on one core from real light caches of epochs 0,
// 400 and 1000 (16, 66 and 141 MiB), in batches of ITEM_BATCH walking through
// the whole item range the way the dataset build does, so the parent reads
// miss the processor caches as they would in practice. A cache is made the
// first time its epoch runs (epoch 1000 takes several seconds) and kept.
// The in-cache benches read the first nodes of the epoch 0 cache as a cache
// of their own, small enough for the L2: the kernels' arithmetic alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>

#include "api/cpu_probe.h"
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

// 512 KiB of nodes; an odd count, as the real ones are.
constexpr uint64_t IN_CACHE_NODES = 8191;

const orv::LightCache& in_cache_cache() {
    static const orv::LightCache cache = [] {
        const orv::LightCache& epoch0 = cache_of_epoch(0);
        orv::LightCache small = epoch0;
        if (small.data != nullptr) {
            small.node_count = IN_CACHE_NODES;
            small.size = IN_CACHE_NODES * sizeof(orv::Hash512);
        }
        return small;
    }();
    return cache;
}

using BatchFn = void (*)(const orv::LightCache*, uint32_t, uint32_t, orv::Hash512*);

// Batches of ITEM_BATCH from item 0 up, back to 0 at item_count.
template <BatchFn Batch>
void run_batches(benchmark::State& state, const orv::LightCache& cache, uint32_t item_count) {
    if (Batch == orv::dataset_item_batch_avx512 && orv::probe_avx512(orv::native_cpu_query()) == 0) {
        state.SkipWithError("this processor has no AVX-512");
        return;
    }
    if (cache.data == nullptr) {
        state.SkipWithError("light cache allocation failed");
        return;
    }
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

// range(0): the epoch.
template <BatchFn Batch>
void BM_DatasetItemBatch(benchmark::State& state) {
    const auto epoch = static_cast<uint64_t>(state.range(0));
    const auto item_count =
        static_cast<uint32_t>(orv::dataset_size_of_block(epoch * orv::EPOCH_LENGTH) / sizeof(orv::Hash512));
    run_batches<Batch>(state, cache_of_epoch(epoch), item_count);
}

template <BatchFn Batch>
void BM_DatasetItemBatchInCache(benchmark::State& state) {
    run_batches<Batch>(state, in_cache_cache(), UINT32_MAX);
}

BENCHMARK(BM_DatasetItemBatchInCache<orv::dataset_item_batch_avx2>)->Name("dataset_item_batch_in_cache/avx2");
BENCHMARK(BM_DatasetItemBatchInCache<orv::dataset_item_batch_avx512>)->Name("dataset_item_batch_in_cache/avx512");
BENCHMARK(BM_DatasetItemBatch<orv::dataset_item_batch_avx2>)
    ->Name("dataset_item_batch/avx2")
    ->ArgName("epoch")
    ->Arg(0)
    ->Arg(400)
    ->Arg(1000);
BENCHMARK(BM_DatasetItemBatch<orv::dataset_item_batch_avx512>)
    ->Name("dataset_item_batch/avx512")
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
