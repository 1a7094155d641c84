// Search hashrate through the exports over the epoch 0 dataset, next to the
// rate that memory alone allows in the same run:
//   search/threads:T/batch:B
//       T workers on a job whose boundary is 32 zero bytes (no hits), hashes
//       counted over a fixed window after a warm-up
//   read_bound/threads:T/lanes:L/pages:ordinary|huge
//       T threads, each chasing L dependent 128-byte page reads over a random
//       region of the dataset's size, no hashing
// A hash reads 64 pages, so hashes_bound_per_s = page_reads_per_s / 64 is a
// rate no search over the same kind of pages can pass. A summary at the end
// pairs the two per thread count.
//
// The DAG file is written to a fresh directory under $ORVANDELIX_BENCH_DIR
// (else the current directory), removed at exit. With
// ORVANDELIX_BENCH_HUGEPAGES=1 (root only) 2 MiB pages are reserved before
// the load, so the storage and a second read-bound region can lie on them;
// the old reservation is restored at exit.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <sched.h>
#include <sys/mman.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/epoch_params.h"
#include "core/fnv.h"
#include "core/hashimoto.h"
#include "orvandelix.h"
#include "storage/dag_file.h"
#include "storage/dag_storage.h"

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the workers to start and the TLBs and caches to settle.
constexpr auto kWarmup = std::chrono::milliseconds(500);
constexpr auto kWindow = std::chrono::seconds(3);

constexpr uint64_t kBatchSizes[] = {64, 256, 1024};
constexpr unsigned kLaneCounts[] = {8, 16, 32};
constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;

constexpr Hash256 kHeader = {{0xa4, 0x1f, 0x6c, 0x03, 0xd8, 0x72, 0x9e, 0x5b, 0x30, 0xc7, 0x14, 0xe9, 0x8a, 0x2d, 0xf6, 0x41,
                              0xbb, 0x05, 0x93, 0x6e, 0x27, 0xd0, 0x7a, 0xcf, 0x58, 0x11, 0xe4, 0x86, 0x3c, 0x9f, 0x62, 0x0d}};

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// ---- run environment ------------------------------------------------------

// Owns the base directory of the run: made (and named to the library through
// USERPROFILE) on construction, removed with everything in it on destruction.
class BenchDirectory {
public:
    BenchDirectory() {
        const char* parent = std::getenv("ORVANDELIX_BENCH_DIR");
        std::string name = (parent != nullptr && parent[0] != '\0') ? std::string(parent)
                                                                    : std::filesystem::current_path().string();
        name += "/orvandelix_search_bench.XXXXXX";
        if (mkdtemp(name.data()) == nullptr) return;
        path_ = name;
        setenv("USERPROFILE", path_.c_str(), 1);
    }
    ~BenchDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    BenchDirectory(const BenchDirectory&) = delete;
    BenchDirectory& operator=(const BenchDirectory&) = delete;

    bool ready() const { return !path_.empty(); }

private:
    std::string path_;
};

// Raises the 2 MiB page pool by a number of pages for the life of the object.
// The per-size file rather than /proc/sys/vm/nr_hugepages, which counts pages
// of the default size, whatever that is on the host.
class HugePageReservation {
public:
    explicit HugePageReservation(uint64_t pages) {
        if (!read_count(&old_count_)) return;
        touched_ = write_count(old_count_ + pages);
        uint64_t now = old_count_;
        read_count(&now);
        granted_ = now > old_count_ ? now - old_count_ : 0;
    }
    ~HugePageReservation() {
        if (touched_) write_count(old_count_);
    }
    HugePageReservation(const HugePageReservation&) = delete;
    HugePageReservation& operator=(const HugePageReservation&) = delete;

    // The kernel may grant fewer pages than asked when memory is fragmented.
    uint64_t granted() const { return granted_; }

private:
    static constexpr const char* kPath = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";

    static bool read_count(uint64_t* count) {
        std::ifstream in(kPath);
        return static_cast<bool>(in >> *count);
    }
    static bool write_count(uint64_t count) {
        std::ofstream out(kPath);
        out << count << '\n';
        out.flush();
        return static_cast<bool>(out);
    }

    uint64_t old_count_ = 0;
    uint64_t granted_ = 0;
    bool touched_ = false;
};

uint64_t huge_pages_for(uint64_t bytes) { return (bytes + kHugePageBytes - 1) / kHugePageBytes; }

// What the storage's region and a huge read-bound region take together.
uint64_t huge_pages_wanted() {
    const uint64_t dataset = orv::dataset_size_of_block(0);
    return huge_pages_for(orv::dag_file_size(orv::cache_size_of_block(0), dataset)) + huge_pages_for(dataset);
}

bool env_flag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

// Processors this process may run on, as nproc counts them.
unsigned usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// 1, half and all processors, without repeats on small hosts; the library
// runs at most 64 workers.
std::vector<unsigned> thread_counts() {
    const unsigned all = std::min(usable_processors(), 64u);
    std::vector<unsigned> counts = {1, std::max(1u, all / 2), all};
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts;
}

// Owns a loaded storage descriptor: orvandelix_storage_done, then free.
struct StorageOwner {
    DagStorage* storage;
    ~StorageOwner() {
        if (storage == nullptr) return;
        orvandelix_storage_done(storage);
        std::free(storage);
    }
};

// ---- figures collected for the summary -------------------------------------

struct BoundFigure {
    double pages_per_s = 0;
    unsigned lanes = 0;
};

std::map<unsigned, std::map<uint64_t, double>> g_search_rates;  // threads -> batch -> hashes/s
std::map<std::pair<unsigned, bool>, BoundFigure> g_best_bounds;   // (threads, huge) -> best lanes

// ---- search ----------------------------------------------------------------

uint64_t g_results = 0;

// A hit would need a final hash of zero: any result at all is a fault.
void count_result(const SearchResult*) { ++g_results; }

// Keeps collecting results (each idle call sleeps 16 ms) until the deadline.
void drive_until(SearchContext* ctx, Clock::time_point deadline) {
    while (Clock::now() < deadline) orvandelix_thread_loop(ctx);
}

struct SearchWindow {
    uint64_t hashes = 0;
    double seconds = 0;
};

SearchWindow search_window(DagStorage* storage, SearchContext* ctx, unsigned threads) {
    orvandelix_thread_set_threads(ctx, threads);
    orvandelix_thread_update(ctx, storage, 1, 0, kHeader, Hash256{}, 0);
    drive_until(ctx, Clock::now() + kWarmup);
    const uint64_t first = orvandelix_thread_get_hashes(ctx);
    const Clock::time_point start = Clock::now();
    drive_until(ctx, start + kWindow);
    const uint64_t last = orvandelix_thread_get_hashes(ctx);
    const Clock::time_point end = Clock::now();
    return {last - first, seconds_between(start, end)};
}

void BM_Search(benchmark::State& state, DagStorage* storage, unsigned threads, uint64_t batch) {
    for (auto _ : state) {
        SearchContext* ctx = orvandelix_thread_init(batch, count_result);
        if (ctx == nullptr) {
            state.SkipWithError("orvandelix_thread_init returned null");
            break;
        }
        g_results = 0;
        const SearchWindow window = search_window(storage, ctx, threads);
        orvandelix_thread_done(ctx);
        std::free(ctx);
        state.SetIterationTime(window.seconds);

        if (g_results != 0) {
            state.SkipWithError("a result was reported for an all-zero boundary");
            break;
        }
        if (window.hashes == 0) {
            state.SkipWithError("no hashes were counted in the window");
            break;
        }
        const double rate = static_cast<double>(window.hashes) / window.seconds;
        state.counters["hashes_per_s"] = rate;
        state.counters["hugetlb"] = orvandelix_storage_is_hugetlb(storage);
        g_search_rates[threads][batch] = rate;
    }
}

// ---- read bound ------------------------------------------------------------

// An anonymous private region of the dataset's size, mapped the way the
// storage maps its own (transparent huge pages advised, or hugetlb pages),
// filled with pseudo-random words so that chased indices spread evenly.
class Region {
public:
    Region(uint64_t size, bool huge) : page_count_(size / orv::PAGE_BYTES), mod_(orv::fast_mod_make(page_count_)) {
        map_size_ = huge ? huge_pages_for(size) * kHugePageBytes : size;
        int flags = MAP_PRIVATE | MAP_ANONYMOUS;
        if (huge) flags |= MAP_HUGETLB | (21 << MAP_HUGE_SHIFT);
        void* p = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (p == MAP_FAILED) return;
        if (!huge) madvise(p, map_size_, MADV_HUGEPAGE);
        data_ = static_cast<uint8_t*>(p);
        fill();
    }
    ~Region() {
        if (data_ != nullptr) munmap(data_, map_size_);
    }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    bool ready() const { return data_ != nullptr; }
    const uint8_t* page(uint32_t index) const { return data_ + uint64_t{index} * orv::PAGE_BYTES; }
    uint32_t page_of(uint32_t x) const { return orv::fast_mod(mod_, x); }

private:
    void fill() {
        uint64_t x = 0x9e3779b97f4a7c15;
        auto* words = reinterpret_cast<uint64_t*>(data_);
        for (uint64_t i = 0; i < map_size_ / 8; ++i) {
            // splitmix64
            uint64_t z = (x += 0x9e3779b97f4a7c15);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
            z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
            words[i] = z ^ (z >> 31);
        }
    }

    uint8_t* data_ = nullptr;
    uint64_t map_size_ = 0;
    uint64_t page_count_;
    orv::FastMod mod_;
};

// XOR of all 128 bytes of a page down to 32 bits: the next index then
// depends on both cache lines, so neither read can be skipped.
inline uint32_t fold_page(const uint8_t* page) {
    const auto* v = reinterpret_cast<const __m128i*>(page);
    const __m128i a = _mm_xor_si128(_mm_load_si128(v), _mm_load_si128(v + 1));
    const __m128i b = _mm_xor_si128(_mm_load_si128(v + 2), _mm_load_si128(v + 3));
    const __m128i c = _mm_xor_si128(_mm_load_si128(v + 4), _mm_load_si128(v + 5));
    const __m128i d = _mm_xor_si128(_mm_load_si128(v + 6), _mm_load_si128(v + 7));
    __m128i x = _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
    x = _mm_xor_si128(x, _mm_srli_si128(x, 8));
    x = _mm_xor_si128(x, _mm_srli_si128(x, 4));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

// The evaluation's hint: each page is prefetched a pass over the other lanes
// before it is read, and is not read again.
inline void prefetch_page(const uint8_t* page) {
    _mm_prefetch(reinterpret_cast<const char*>(page), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(page + 64), _MM_HINT_NTA);
}

// Own cache line each, so that publishing progress costs the threads nothing.
struct alignas(64) Tally {
    std::atomic<uint64_t> pages{0};
};

// Rounds between progress updates and stop checks: short next to the window.
constexpr unsigned kRoundsPerTally = 256;

// Lanes steps of one pointer chase each per round: read the lane's page,
// derive the next index from it, prefetch that page. The step number enters
// the index, as the access number does in the evaluation, so that no lane
// settles into a short cycle of pages that would stay cached.
template <unsigned Lanes>
void chase(const Region& region, uint32_t seed, const std::atomic<bool>& stop, Tally& tally) {
    uint32_t state[Lanes];
    uint32_t page[Lanes];
    for (unsigned l = 0; l < Lanes; ++l) {
        state[l] = orv::fnv(seed * 0x9e3779b9u, l + 1) * 0x85ebca6bu;
        page[l] = region.page_of(state[l]);
        prefetch_page(region.page(page[l]));
    }
    uint32_t step = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (unsigned round = 0; round < kRoundsPerTally; ++round, ++step) {
            for (unsigned l = 0; l < Lanes; ++l) {
                state[l] = orv::fnv(state[l] ^ step, fold_page(region.page(page[l])));
                page[l] = region.page_of(state[l]);
                prefetch_page(region.page(page[l]));
            }
        }
        tally.pages.fetch_add(uint64_t{kRoundsPerTally} * Lanes, std::memory_order_relaxed);
    }
    // The final states depend on every page read; keeping them keeps the reads.
    uint32_t sink = 0;
    for (unsigned l = 0; l < Lanes; ++l) sink ^= state[l];
    benchmark::DoNotOptimize(sink);
}

using ChaseFn = void (*)(const Region&, uint32_t, const std::atomic<bool>&, Tally&);

ChaseFn chase_for(unsigned lanes) {
    switch (lanes) {
        case 8: return chase<8>;
        case 16: return chase<16>;
        default: return chase<32>;
    }
}

struct ReadWindow {
    uint64_t pages = 0;
    double seconds = 0;
};

uint64_t total_pages(const std::vector<Tally>& tallies) {
    uint64_t sum = 0;
    for (const Tally& t : tallies) sum += t.pages.load(std::memory_order_relaxed);
    return sum;
}

ReadWindow read_window(const Region& region, unsigned threads, unsigned lanes) {
    std::atomic<bool> stop{false};
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(chase_for(lanes), std::cref(region), t, std::cref(stop), std::ref(tallies[t]));

    std::this_thread::sleep_for(kWarmup);
    const uint64_t first = total_pages(tallies);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const uint64_t last = total_pages(tallies);
    const Clock::time_point end = Clock::now();

    stop.store(true, std::memory_order_relaxed);
    for (std::thread& t : pool) t.join();
    return {last - first, seconds_between(start, end)};
}

void BM_ReadBound(benchmark::State& state, const Region* region, bool huge, unsigned threads, unsigned lanes) {
    for (auto _ : state) {
        const ReadWindow window = read_window(*region, threads, lanes);
        state.SetIterationTime(window.seconds);

        const double pages_per_s = static_cast<double>(window.pages) / window.seconds;
        state.counters["page_reads_per_s"] = pages_per_s;
        state.counters["GB_per_s"] = pages_per_s * static_cast<double>(orv::PAGE_BYTES) / 1e9;
        state.counters["hashes_bound_per_s"] = pages_per_s / orv::ACCESSES;
        BoundFigure& best = g_best_bounds[{threads, huge}];
        if (pages_per_s > best.pages_per_s) best = {pages_per_s, lanes};
    }
}

// ---- registration and summary ----------------------------------------------

void register_search(DagStorage* storage, const std::vector<unsigned>& threads) {
    for (const unsigned t : threads) {
        for (const uint64_t batch : kBatchSizes) {
            const std::string name = "search/threads:" + std::to_string(t) + "/batch:" + std::to_string(batch);
            benchmark::RegisterBenchmark(name.c_str(), BM_Search, storage, t, batch)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

void register_read_bound(const Region* region, bool huge, const std::vector<unsigned>& threads) {
    for (const unsigned t : threads) {
        for (const unsigned lanes : kLaneCounts) {
            const std::string name = "read_bound/threads:" + std::to_string(t) + "/lanes:" + std::to_string(lanes) +
                                     "/pages:" + (huge ? "huge" : "ordinary");
            benchmark::RegisterBenchmark(name.c_str(), BM_ReadBound, region, huge, t, lanes)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

// Right-aligned in width, or "-" when the figure was not measured (a filter
// left its benchmark out).
void print_figure(double value, int width, int decimals) {
    if (value > 0)
        std::fprintf(stderr, " %*.*f", width, decimals, value);
    else
        std::fprintf(stderr, " %*s", width, "-");
}

// One row per thread count: the search at each batch size, then the best
// read bound over the storage's kind of pages and the best search's share of it.
void print_summary(const std::vector<unsigned>& threads, bool storage_huge) {
    std::fprintf(stderr, "\nsummary (hashes/s; bound: best lanes over %s pages)\n%7s",
                 storage_huge ? "huge" : "ordinary", "threads");
    for (const uint64_t batch : kBatchSizes)
        std::fprintf(stderr, " %11s", ("batch:" + std::to_string(batch)).c_str());
    std::fprintf(stderr, " %11s %5s %7s %12s\n", "bound", "lanes", "GB/s", "search/bound");
    for (const unsigned t : threads) {
        std::fprintf(stderr, "%7u", t);
        double best_search = 0;
        for (const uint64_t batch : kBatchSizes) {
            const double rate = g_search_rates[t][batch];
            best_search = std::max(best_search, rate);
            print_figure(rate, 11, 0);
        }
        const BoundFigure bound = g_best_bounds[{t, storage_huge}];
        const double hashes_bound = bound.pages_per_s / orv::ACCESSES;
        print_figure(hashes_bound, 11, 0);
        print_figure(bound.lanes, 5, 0);
        print_figure(bound.pages_per_s * static_cast<double>(orv::PAGE_BYTES) / 1e9, 7, 2);
        print_figure(hashes_bound > 0 ? best_search / hashes_bound : 0.0, 12, 3);
        std::fputc('\n', stderr);
    }
}

// A dot per 10 % of a generation.
void progress_dots(float progress) {
    const long tenths = std::lround(progress * 10);
    if (tenths > 0 && tenths <= 1000 && tenths % 100 == 0) std::fputc('.', stderr);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // Before the load, so that the storage's region can be placed on them.
    std::optional<HugePageReservation> reservation;
    if (env_flag("ORVANDELIX_BENCH_HUGEPAGES")) {
        reservation.emplace(huge_pages_wanted());
        std::fprintf(stderr, "2 MiB pages reserved: %" PRIu64 " of %" PRIu64 " wanted\n", reservation->granted(),
                     huge_pages_wanted());
    }

    BenchDirectory directory;
    if (!directory.ready()) {
        std::fprintf(stderr, "cannot create the benchmark directory\n");
        return 1;
    }
    std::fprintf(stderr, "loading epoch 0 (the first load generates the DAG file)");
    const StorageOwner owner{orvandelix_storage_load(0, progress_dots)};
    std::fputc('\n', stderr);
    if (owner.storage == nullptr || !orvandelix_storage_is_ok(owner.storage)) {
        std::fprintf(stderr, "epoch 0 load failed (status %d)\n", owner.storage ? owner.storage->status : 0);
        return 1;
    }
    const bool storage_huge = orvandelix_storage_is_hugetlb(owner.storage) != 0;
    std::fprintf(stderr, "storage on %s pages\n", storage_huge ? "huge" : "ordinary");

    const uint64_t dataset_size = orv::dataset_size_of_block(0);
    const Region ordinary(dataset_size, false);
    if (!ordinary.ready()) {
        std::fprintf(stderr, "cannot map the read-bound region\n");
        return 1;
    }
    std::optional<Region> huge;
    if (storage_huge) {
        huge.emplace(dataset_size, true);
        if (!huge->ready()) std::fprintf(stderr, "no huge pages left for a read-bound region; skipping it\n");
    }

    const std::vector<unsigned> threads = thread_counts();
    register_search(owner.storage, threads);
    register_read_bound(&ordinary, false, threads);
    if (huge && huge->ready()) register_read_bound(&*huge, true, threads);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary(threads, storage_huge && huge && huge->ready());
    return 0;
}
