// The cost of getting the epoch 0 dataset into memory, next to the plain
// bound of each step measured in the same run:
//   generation  - orvandelix_storage_load with no file (light cache, every
//                 item, the file write, then the copy into memory)
//   items_bound - the same items computed into one reused buffer, no file
//   load        - orvandelix_storage_load of a valid file (the copy only)
//   read_bound  - read() of that file into a fresh anonymous region
// The file is written to a fresh directory under $ORVANDELIX_BENCH_DIR (else
// the current directory), on a real disk rather than a tmpfs, and the
// directory is removed when the program exits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench_directory.h"
#include "core/dataset_item.h"
#include "core/epoch_params.h"
#include "core/light_cache.h"
#include "orvandelix.h"
#include "storage/dag_file.h"

namespace {

// The epoch 0 DAG file's path inside the run's directory; empty if the
// directory could not be made.
std::string epoch0_file() {
    static orv::bench::BenchDirectory directory("orvandelix_storage_bench");
    if (!directory.ready()) return {};
    Hash256 seed;
    orv::seed_hash_of_block(0, &seed);
    return orv::dag_file_path(0, seed);
}

const uint64_t kItemCount = orv::dataset_size_of_block(0) / sizeof(orv::Hash512);

// Loads epoch 0 through the exports and releases it again; false (with the
// benchmark marked failed) if the load did not succeed. hugetlb receives the
// region's kind.
bool load_and_release(benchmark::State& state, int32_t* hugetlb = nullptr) {
    DagStorage* storage = orvandelix_storage_load(0, nullptr);
    if (storage == nullptr) {
        state.SkipWithError("orvandelix_storage_load returned null");
        return false;
    }
    const int32_t status = orvandelix_storage_status(storage);
    if (hugetlb != nullptr) *hugetlb = orvandelix_storage_is_hugetlb(storage);
    orvandelix_storage_done(storage);
    std::free(storage);
    if (status != STORAGE_OK) {
        state.SkipWithError(("storage load failed with status " + std::to_string(status)).c_str());
        return false;
    }
    return true;
}

// Path of a valid epoch 0 file with its pages in the page cache: one untimed
// load, which generates the file when (1) did not run before.
std::string prepared_epoch0_file(benchmark::State& state) {
    const std::string path = epoch0_file();
    if (path.empty()) {
        state.SkipWithError("cannot create the benchmark directory");
        return {};
    }
    return load_and_release(state) ? path : std::string{};
}

void BM_Generation(benchmark::State& state) {
    const std::string path = epoch0_file();
    if (path.empty()) {
        state.SkipWithError("cannot create the benchmark directory");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        state.ResumeTiming();
        if (!load_and_release(state)) return;
    }
    state.counters["items_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(kItemCount), benchmark::Counter::kIsRate);
}

// Includes the light cache, as generation does.
void BM_ItemsBound(benchmark::State& state) {
    alignas(64) orv::Hash512 batch[orv::ITEM_BATCH];
    for (auto _ : state) {
        orv::LightCache cache = orv::light_cache_make(0);
        if (cache.data == nullptr) {
            state.SkipWithError("light cache allocation failed");
            return;
        }
        for (uint64_t done = 0; done < kItemCount;) {
            const auto count = static_cast<uint32_t>(std::min<uint64_t>(orv::ITEM_BATCH, kItemCount - done));
            orv::dataset_item_batch(&cache, static_cast<uint32_t>(done), count, batch);
            benchmark::DoNotOptimize(batch);
            benchmark::ClobberMemory();
            done += count;
        }
        orv::light_cache_release(&cache);
    }
    state.counters["items_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(kItemCount), benchmark::Counter::kIsRate);
}

void BM_LoadValidFile(benchmark::State& state) {
    if (prepared_epoch0_file(state).empty()) return;
    int32_t hugetlb = 0;
    for (auto _ : state) {
        if (!load_and_release(state, &hugetlb)) return;
    }
    state.counters["hugetlb"] = hugetlb;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(epoch0_file())));
}

void BM_ReadBound(benchmark::State& state) {
    const std::string path = prepared_epoch0_file(state);
    if (path.empty()) return;
    const uint64_t size = std::filesystem::file_size(path);
    constexpr uint64_t kChunk = uint64_t{64} << 20;
    for (auto _ : state) {
        void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        const int fd = open(path.c_str(), O_RDONLY);
        if (region == MAP_FAILED || fd < 0) {
            if (fd >= 0) close(fd);
            if (region != MAP_FAILED) munmap(region, size);
            state.SkipWithError("cannot map the region or open the file");
            return;
        }
        auto* bytes = static_cast<uint8_t*>(region);
        uint64_t done = 0;
        while (done < size) {
            const ssize_t got = read(fd, bytes + done, std::min(kChunk, size - done));
            if (got <= 0) break;
            done += static_cast<uint64_t>(got);
        }
        close(fd);
        benchmark::DoNotOptimize(bytes);
        munmap(region, size);
        if (done != size) {
            state.SkipWithError("short read of the file");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Registration order is run order: the load benchmarks reuse the file that
// generation wrote.
BENCHMARK(BM_Generation)->Name("generation/epoch0")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemsBound)->Name("items_bound/epoch0")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadValidFile)
    ->Name("load/epoch0_valid_file")
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBound)->Name("read_bound/epoch0_file")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
