// Nonce evaluations per second of hashimoto_batch.
//
//   hashimoto_batch/epoch0_real/batch:B
//       one thread over the real epoch 0 dataset (1 GiB, built in memory with
//       all cores before the first measurement)
//   hashimoto_batch/<size>/<pages>/batch:B/threads:T
//       T threads over one shared synthetic dataset of random words:
//         size   cache64k (L2), cache1m, cache4m (L3): the compute ceiling
//                epoch0, epoch400   the epochs' dataset sizes (1 GiB, 4.12 GiB)
//         pages  hugetlb     reserved 2 MiB pages (MAP_HUGETLB); skipped with a
//                            message unless the reserve holds the dataset
//                hugetlb1g   reserved 1 GiB pages, the same way
//                thp         transparent huge pages (MADV_HUGEPAGE)
//                4k          4 KiB pages (MADV_NOHUGEPAGE)
//   hashimoto_lanes_<set>/<size>/<pages>/lanes:L/batch:B/threads:T
//       the same through the set's variants of L lanes per generation, each
//       count next to the others (cache1m and epoch0 only)
//   read_bound/<size>/<pages>/threads:T
//       the random-read bound of tools/read_bound.cpp over a region of that
//       size on thp or hugetlb pages, at the lanes per thread its calibration
//       found fastest (counter lanes): page reads per second / 64 is a
//       hashrate no evaluation over the same pages can pass; beside it the
//       same calibration's reading at 64 lanes
// Nonces advance every iteration, so each one reads fresh pages. Only one
// large region is mapped at a time; run with --benchmark_filter to pick.
//
// Reserve pages before a hugetlb run and restore the old count afterwards:
//   echo 2200 > /sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages
//   echo 5 > /sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/epoch_params.h"
#include "api/cpu_probe.h"
#include "core/hashimoto.h"
#include "core/kernel_dispatch.h"
#include "epoch0_dataset.h"
#include "read_bound.h"

namespace {

constexpr Hash256 HEADER = {{0x3b, 0x91, 0x0e, 0xc4, 0x57, 0xa2, 0x6d, 0xf8, 0x12, 0xe9, 0x84, 0x2f, 0xb0, 0x7c, 0x4a, 0xd5,
                             0x68, 0x03, 0xce, 0x99, 0x21, 0x5e, 0xf7, 0xb6, 0x8d, 0x40, 0x1a, 0xe3, 0x75, 0xcc, 0x09, 0x6f}};

void report(benchmark::State& state, uint64_t hashes) {
    state.counters["hashes_per_s"] = benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kIsRate);
}

// ---- the real epoch 0 dataset ----------------------------------------------

const orv::FullDataset* epoch0(benchmark::State& state) {
    const orv::FullDataset& dataset = orv::bench::epoch0_dataset();
    if (dataset.data == nullptr) {
        state.SkipWithError("epoch 0 dataset could not be built");
        return nullptr;
    }
    return &dataset;
}

// Batch size from the argument.
void BM_HashimotoBatch(benchmark::State& state) {
    const orv::FullDataset* dataset = epoch0(state);
    if (dataset == nullptr) return;
    const auto count = static_cast<uint64_t>(state.range(0));
    std::vector<Hash256> results(count);
    const auto work = std::make_unique<orv::HashimotoWork>();
    uint64_t nonce = 0;
    for (auto _ : state) {
        orv::hashimoto_batch(dataset, HEADER, nonce, count, results.data(), work.get());
        benchmark::DoNotOptimize(results.data());
        benchmark::ClobberMemory();
        nonce += count;
    }
    report(state, state.iterations() * count);
}
BENCHMARK(BM_HashimotoBatch)
    ->Name("hashimoto_batch/epoch0_real")
    ->ArgName("batch")
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024);

// One nonce per call, through the single entry point and its scalar twin.
Hash256 hashimoto_scalar(const orv::FullDataset* dataset, const Hash256& header, uint64_t nonce) {
    return orv::hashimoto_scalar(dataset, header, nonce);
}

template <Hash256 (*Hash)(const orv::FullDataset*, const Hash256&, uint64_t)>
void BM_HashimotoSingle(benchmark::State& state) {
    const orv::FullDataset* dataset = epoch0(state);
    if (dataset == nullptr) return;
    uint64_t nonce = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Hash(dataset, HEADER, nonce++));
    report(state, state.iterations());
}
BENCHMARK(BM_HashimotoSingle<orv::hashimoto>)->Name("hashimoto");
BENCHMARK(BM_HashimotoSingle<hashimoto_scalar>)->Name("hashimoto_scalar");

// ---- synthetic datasets ------------------------------------------------------

enum class PageKind { hugetlb, hugetlb1g, thp, small };

const char* page_kind_name(PageKind kind) {
    switch (kind) {
        case PageKind::hugetlb: return "hugetlb";
        case PageKind::hugetlb1g: return "hugetlb1g";
        case PageKind::thp: return "thp";
        case PageKind::small: return "4k";
    }
    return "?";
}

struct SizeChoice {
    const char* name;
    uint64_t bytes;
};

const SizeChoice SIZES[] = {
    {"cache64k", uint64_t{64} << 10},
    {"cache1m", uint64_t{1} << 20},
    {"cache4m", uint64_t{4} << 20},
    {"epoch0", orv::DATASET_SIZE_TABLE[0]},
    {"epoch400", orv::DATASET_SIZE_TABLE[400]},
};

// An anonymous mapping of random words; the mapping size is rounded up to
// the page size, the dataset covers size bytes of it.
class SyntheticDataset {
public:
    SyntheticDataset(uint64_t size, PageKind kind) {
        const uint64_t page = kind == PageKind::hugetlb1g ? uint64_t{1} << 30 : uint64_t{2} << 20;
        map_size_ = (size + page - 1) / page * page;
        int flags = MAP_PRIVATE | MAP_ANONYMOUS;
        if (kind == PageKind::hugetlb) flags |= MAP_HUGETLB | (21 << MAP_HUGE_SHIFT);
        if (kind == PageKind::hugetlb1g) flags |= MAP_HUGETLB | (30 << MAP_HUGE_SHIFT);
        void* p = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (p == MAP_FAILED) return;
        if (kind == PageKind::thp) madvise(p, map_size_, MADV_HUGEPAGE);
        if (kind == PageKind::small) madvise(p, map_size_, MADV_NOHUGEPAGE);
        data_ = static_cast<orv::Hash512*>(p);
        fill();
        dataset_ = orv::FullDataset{size / orv::PAGE_BYTES, data_, size};
    }
    ~SyntheticDataset() {
        if (data_ != nullptr) munmap(data_, map_size_);
    }
    SyntheticDataset(const SyntheticDataset&) = delete;
    SyntheticDataset& operator=(const SyntheticDataset&) = delete;

    bool ready() const { return data_ != nullptr; }
    const orv::FullDataset* dataset() const { return &dataset_; }

private:
    // splitmix64 over the whole mapping, in slices on all processors.
    void fill() {
        const uint64_t words = map_size_ / 8;
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::thread> pool;
        auto* out = reinterpret_cast<uint64_t*>(data_);
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([=] {
                const uint64_t first = words * t / threads, last = words * (t + 1) / threads;
                uint64_t x = 0x9e3779b97f4a7c15 * (first + 1);
                for (uint64_t i = first; i < last; ++i) {
                    uint64_t z = (x += 0x9e3779b97f4a7c15);
                    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
                    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
                    out[i] = z ^ (z >> 31);
                }
            });
        }
        for (auto& t : pool) t.join();
    }

    orv::Hash512* data_ = nullptr;
    uint64_t map_size_ = 0;
    orv::FullDataset dataset_{};
};

// Free pages of one reserved size, or 0 when the pool cannot be read.
uint64_t free_huge_pages(PageKind kind) {
    const char* path = kind == PageKind::hugetlb1g ? "/sys/kernel/mm/hugepages/hugepages-1048576kB/free_hugepages"
                                                   : "/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages";
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
    return pages;
}

bool reserve_holds(uint64_t bytes, PageKind kind) {
    if (kind != PageKind::hugetlb && kind != PageKind::hugetlb1g) return true;
    const uint64_t page = kind == PageKind::hugetlb1g ? uint64_t{1} << 30 : uint64_t{2} << 20;
    return free_huge_pages(kind) >= (bytes + page - 1) / page;
}

// The one synthetic dataset mapped at a time, shared by the threads of a
// benchmark; asking for another releases it first.
std::mutex g_dataset_lock;
std::unique_ptr<SyntheticDataset> g_dataset;
std::string g_dataset_key;

void release_dataset() {
    const std::lock_guard<std::mutex> hold(g_dataset_lock);
    g_dataset.reset();
    g_dataset_key.clear();
}

const orv::FullDataset* synthetic(const SizeChoice& size, PageKind kind) {
    const std::lock_guard<std::mutex> hold(g_dataset_lock);
    const std::string key = std::string(size.name) + "/" + page_kind_name(kind);
    if (g_dataset_key != key) {
        g_dataset.reset();
        g_dataset_key = key;
        // A hugetlb mapping faults its pages in while it is filled: a short
        // reserve would end the process there, so it is checked first.
        if (reserve_holds(size.bytes, kind)) g_dataset = std::make_unique<SyntheticDataset>(size.bytes, kind);
    }
    return g_dataset != nullptr && g_dataset->ready() ? g_dataset->dataset() : nullptr;
}

void BM_Synthetic(benchmark::State& state, const SizeChoice* size, PageKind kind, uint64_t count,
                  const orv::KernelTable* kernel, uint32_t lanes) {
    const orv::FullDataset* dataset = synthetic(*size, kind);
    if (dataset == nullptr) {
        state.SkipWithError("no room for the dataset on these pages (for hugetlb, reserve them first)");
        return;
    }
    std::vector<Hash256> results(count);
    const auto work = std::make_unique<orv::HashimotoWork>();
    const auto wide = lanes != 0 ? std::make_unique<orv::HashimotoWideWork>() : nullptr;
    uint64_t nonce = uint64_t(state.thread_index()) << 40;
    for (auto _ : state) {
        if (lanes == 0)
            kernel->hashimoto_batch(dataset, HEADER, nonce, count, results.data(), work.get());
        else
            kernel->hashimoto_batch_lanes(lanes, dataset, HEADER, nonce, count, results.data(), wide.get());
        benchmark::DoNotOptimize(results.data());
        benchmark::ClobberMemory();
        nonce += count;
    }
    report(state, state.iterations() * count);
}

constexpr unsigned THREADS[] = {1, 4, 7, 15};

void BM_ReadBound(benchmark::State& state, const SizeChoice* size, bool huge) {
    if (huge && !reserve_holds(size->bytes, PageKind::hugetlb)) {
        state.SkipWithError("no reserved 2 MiB pages for the region");
        return;
    }
    release_dataset();
    const orvtool::ReadRegion region(size->bytes, huge);
    if (!region.ready()) {
        state.SkipWithError("cannot map the region");
        return;
    }
    const auto threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        const orvtool::ReadBound bound = orvtool::best_read_bound(region, threads, std::chrono::milliseconds(300),
                                                                  std::chrono::milliseconds(1000));
        state.SetIterationTime(1.0);
        state.counters["hashes_bound_per_s"] = bound.hashes_per_s();
        state.counters["GB_per_s"] = bound.gb_per_s();
        state.counters["lanes"] = bound.lanes;
        state.counters["hashes_bound_64_lanes_per_s"] = bound.old_lanes_hashes_per_s();
    }
}

std::vector<const orv::KernelTable*> runnable_kernels() {
    std::vector<const orv::KernelTable*> kernels{&orv::kernel_table(orv::KernelSet::avx2)};
    if (orv::probe_avx512(orv::native_cpu_query()) != 0) kernels.push_back(&orv::kernel_table(orv::KernelSet::avx512));
    return kernels;
}

void register_synthetic() {
    constexpr PageKind KINDS[] = {PageKind::hugetlb, PageKind::hugetlb1g, PageKind::thp, PageKind::small};
    for (const SizeChoice& size : SIZES) {
        const bool in_cache = size.bytes < (uint64_t{64} << 20);
        for (const PageKind kind : KINDS) {
            if (in_cache && kind != PageKind::thp) continue;
            // Every kernel set this processor runs, best last.
            for (const orv::KernelTable* kernel : runnable_kernels()) {
                const std::string base = std::string("hashimoto_batch_") + kernel->name + "/" + size.name + "/" +
                                         page_kind_name(kind);
                // Batch sizes of the hosts at one thread, the default one at more.
                for (const uint64_t batch : {uint64_t{64}, uint64_t{256}, uint64_t{1024}}) {
                    for (const unsigned t : THREADS) {
                        if (batch != 256 && t != 1) continue;
                        benchmark::RegisterBenchmark((base + "/batch:" + std::to_string(batch)).c_str(),
                                                     BM_Synthetic, &size, kind, batch, kernel, 0u)
                            ->Threads(static_cast<int>(t))
                            ->UseRealTime();
                    }
                }
            }
            // Lane counts against each other over the epoch 0 size and in cache.
            if (size.bytes == uint64_t{1} << 20 || size.bytes == orv::DATASET_SIZE_TABLE[0]) {
                for (const orv::KernelTable* kernel : runnable_kernels())
                    for (const uint64_t batch : {uint64_t{256}, uint64_t{1024}})
                        for (const uint32_t lanes : orv::HASHIMOTO_LANE_CHOICES)
                            for (const unsigned t : {1u, 7u})
                                benchmark::RegisterBenchmark((std::string("hashimoto_lanes_") + kernel->name + "/" +
                                                              size.name + "/" + page_kind_name(kind) + "/lanes:" +
                                                              std::to_string(lanes) + "/batch:" + std::to_string(batch))
                                                                 .c_str(),
                                                             BM_Synthetic, &size, kind, batch, kernel, lanes)
                                    ->Threads(static_cast<int>(t))
                                    ->UseRealTime();
            }
            if (in_cache || kind == PageKind::small || kind == PageKind::hugetlb1g) continue;
            auto* bound = benchmark::RegisterBenchmark(
                (std::string("read_bound/") + size.name + "/" + page_kind_name(kind)).c_str(), BM_ReadBound, &size,
                kind == PageKind::hugetlb);
            bound->ArgName("threads")->Iterations(1)->UseManualTime();
            for (const unsigned t : THREADS) bound->Arg(t);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_synthetic();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    release_dataset();
    return 0;
}
