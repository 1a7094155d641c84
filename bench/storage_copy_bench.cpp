// The load's copy of a valid DAG file into memory, by thread count: 1 GiB
// from a region already in memory into a fresh one each time, as the load
// copies into a region it has just mapped. What the threads share out is
// the faulting-in of the new pages, not the reading.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "storage/dag_copy.h"

namespace {

constexpr uint64_t kBytes = uint64_t{1} << 30;

// The source, faulted in once and kept for the whole run.
const uint8_t* source() {
    static const uint8_t* bytes = [] {
        orv::platform::Region region;
        if (orv::platform::region_alloc(kBytes, true, &region) != 0) return static_cast<const uint8_t*>(nullptr);
        std::memset(region.base, 0x5a, kBytes);
        return static_cast<const uint8_t*>(region.base);
    }();
    return bytes;
}

void BM_LoadCopy(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    const uint8_t* from = source();
    if (from == nullptr) {
        state.SkipWithError("no memory for the source region");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        orv::platform::Region region;
        // As the load asks: large pages where reserved, else ordinary ones.
        const bool mapped = orv::platform::region_alloc(kBytes, true, &region) == 0;
        state.ResumeTiming();
        if (!mapped) {
            state.SkipWithError("no memory for the destination region");
            return;
        }
        orv::dag_copy_in_pieces(static_cast<uint8_t*>(region.base), from, kBytes, threads);
        benchmark::DoNotOptimize(region.base);
        state.PauseTiming();
        state.counters["hugetlb"] = region.hugetlb ? 1 : 0;
        orv::platform::region_free(&region);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_LoadCopy)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
