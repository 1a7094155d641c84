// How long stopping the workers takes, and starting them again, through the
// exports: the cost a host pays at every epoch change.
//   stop_restart/dataset:D/threads:T/batch:B
//       T workers searching a job whose boundary is 32 zero bytes (no hits);
//       each iteration lets them run (the host polling) for a while, then
//       times orvandelix_thread_set_threads(ctx, 0) (stop_ms) and
//       orvandelix_thread_set_threads(ctx, T) (restart_ms).
// D is synthetic (4099 random pages: a batch takes well under a
// millisecond, so the figure is the stop's own cost) or epoch0 (the real
// 1 GiB dataset, computed in memory at the first use, no DAG file).
// batch_ms is the wall time one worker took per batch while all T ran, from
// the hash count over the running windows: a stop waits for each worker's
// batch in progress, so it can take up to that long. over_batch_ms is the
// slowest stop less batch_ms; the aim is at most 20 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "epoch0_dataset.h"
#include "orvandelix.h"
#include "storage/dag_storage.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBatch = 256;
constexpr unsigned kThreadCounts[] = {15, 64};
// How long the workers run between two stops: several batches even at
// epoch 0 with 64 workers on few cores, so each stop finds them mid-batch.
constexpr auto kRunning = std::chrono::milliseconds(400);

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A loaded-looking storage descriptor over a dataset the benchmark owns.
DagStorage storage_over(const orv::FullDataset& dataset) {
    DagStorage s;
    std::memset(&s, 0, sizeof s);
    s.status = STORAGE_OK;
    s.dataset = dataset;
    return s;
}

// page_count random 128-byte pages (an odd count, as in the search tests).
orv::FullDataset synthetic_dataset() {
    constexpr uint64_t kPages = 4099;
    const uint64_t bytes = kPages * orv::PAGE_BYTES;
    auto* data = static_cast<orv::Hash512*>(std::aligned_alloc(128, (bytes + 127) / 128 * 128));
    if (data == nullptr) return orv::FullDataset{};
    std::mt19937_64 random(1);
    auto* words = reinterpret_cast<uint64_t*>(data);
    for (uint64_t i = 0; i < bytes / 8; ++i) words[i] = random();
    return orv::FullDataset{kPages, data, bytes};
}

const orv::FullDataset& dataset_named(const std::string& name) {
    static const orv::FullDataset synthetic = synthetic_dataset();
    return name == "epoch0" ? orv::bench::epoch0_dataset() : synthetic;
}

uint64_t g_results = 0;
// A hit would need a final hash of zero: any result at all is a fault.
void count_result(const SearchResult*) { ++g_results; }

void BM_StopRestart(benchmark::State& state, std::string dataset_name, unsigned threads) {
    const orv::FullDataset& dataset = dataset_named(dataset_name);
    if (dataset.data == nullptr) {
        state.SkipWithError("the dataset could not be made");
        return;
    }
    DagStorage storage = storage_over(dataset);
    SearchContext* ctx = orvandelix_thread_init(kBatch, count_result);
    if (ctx == nullptr) {
        state.SkipWithError("orvandelix_thread_init returned null");
        return;
    }
    g_results = 0;
    orvandelix_thread_set_threads(ctx, threads);
    orvandelix_thread_update(ctx, &storage, 1, 0, Hash256{}, Hash256{}, 0);

    double stop_sum = 0, stop_max = 0, restart_sum = 0, running_s = 0;
    uint64_t hashes_running = 0, iterations = 0;
    bool all_ran = true;
    for (auto _ : state) {
        // The host's loop while the workers search (each idle call sleeps 16 ms).
        const uint64_t before = orvandelix_thread_get_hashes(ctx);
        const Clock::time_point run_start = Clock::now();
        while (Clock::now() - run_start < kRunning) orvandelix_thread_loop(ctx);
        const Clock::time_point t0 = Clock::now();
        hashes_running += orvandelix_thread_get_hashes(ctx) - before;
        running_s += ms_between(run_start, t0) / 1000;

        orvandelix_thread_set_threads(ctx, 0);
        const Clock::time_point t1 = Clock::now();
        orvandelix_thread_set_threads(ctx, threads);
        const Clock::time_point t2 = Clock::now();
        all_ran &= orvandelix_thread_running(ctx) == threads;

        const double stop = ms_between(t0, t1);
        stop_sum += stop;
        stop_max = std::max(stop_max, stop);
        restart_sum += ms_between(t1, t2);
        iterations += 1;
        state.SetIterationTime(ms_between(t0, t2) / 1000);
    }
    orvandelix_thread_done(ctx);
    std::free(ctx);

    if (g_results != 0) state.SkipWithError("a result was reported for an all-zero boundary");
    if (!all_ran) state.SkipWithError("a restart left workers missing");
    if (iterations == 0) return;
    const double n = static_cast<double>(iterations);
    // Batches per worker per second while all ran, inverted.
    const double batches = static_cast<double>(hashes_running) / kBatch;
    const double batch_ms = batches > 0 ? running_s * 1000 * threads / batches : 0;
    state.counters["stop_ms"] = stop_sum / n;
    state.counters["stop_max_ms"] = stop_max;
    state.counters["restart_ms"] = restart_sum / n;
    state.counters["batch_ms"] = batch_ms;
    state.counters["over_batch_ms"] = stop_max - batch_ms;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (const char* dataset : {"synthetic", "epoch0"}) {
        for (const unsigned t : kThreadCounts) {
            const std::string name = std::string("stop_restart/dataset:") + dataset + "/threads:" + std::to_string(t) +
                                     "/batch:" + std::to_string(kBatch);
            benchmark::RegisterBenchmark(name.c_str(), BM_StopRestart, std::string(dataset), t)
                ->Iterations(5)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
