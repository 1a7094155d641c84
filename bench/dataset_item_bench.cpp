// Dataset items per second on one core from the real epoch 0 light cache,
// in batches of ITEM_BATCH walking through the whole item range the way the
// dataset build does, so the parent reads hit the 16 MiB cache as they would
// in practice.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/dataset_item.h"
#include "core/epoch_params.h"
#include "core/light_cache.h"

namespace {

const orv::LightCache& epoch0_cache() {
    static const orv::LightCache cache = orv::light_cache_make(0);
    return cache;
}

using BatchFn = void (*)(const orv::LightCache*, uint32_t, uint32_t, orv::Hash512*);

template <BatchFn Batch>
void BM_DatasetItemBatch(benchmark::State& state) {
    const orv::LightCache& cache = epoch0_cache();
    if (cache.data == nullptr) {
        state.SkipWithError("light cache allocation failed");
        return;
    }
    const auto item_count = static_cast<uint32_t>(orv::dataset_size_of_block(0) / sizeof(orv::Hash512));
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
}

BENCHMARK(BM_DatasetItemBatch<orv::dataset_item_batch_avx2>)->Name("dataset_item_batch/avx2");
BENCHMARK(BM_DatasetItemBatch<orv::dataset_item_batch_scalar>)->Name("dataset_item_batch/scalar");

}  // namespace
