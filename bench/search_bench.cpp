// Search hashrate through the exports over the epoch 0 dataset, next to the
// rate that memory alone allows in the same run:
//   search/threads:T/batch:B
//       T workers on a job whose boundary is 32 zero bytes (no hits), hashes
//       counted over a fixed window after a warm-up
//   read_bound/threads:T/pages:ordinary|huge
//       T threads, each chasing dependent 128-byte page reads over a random
//       region of the dataset's size, no hashing, at the lanes per thread
//       that read fastest (counter lanes; tools/read_bound.h's calibration
//       in short windows first), and at 64 lanes beside it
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
#include <sched.h>

#include <algorithm>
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

#include "bench_directory.h"
#include "bench_job.h"
#include "core/epoch_params.h"
#include "core/hashimoto.h"
#include "orvandelix.h"
#include "read_bound.h"
#include "storage/dag_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvtool::huge_pages_for;
using orvtool::ReadRegion;

// Long enough for the workers to start and the TLBs and caches to settle.
constexpr auto kWarmup = std::chrono::milliseconds(500);
constexpr auto kWindow = std::chrono::seconds(3);
// Each lane count the bound's calibration tries: long next to a TLB's and
// the caches' settling, short enough that a dozen of them take seconds.
constexpr auto kCalibrationWarmup = std::chrono::milliseconds(200);
constexpr auto kCalibrationWindow = std::chrono::milliseconds(300);

constexpr uint64_t kBatchSizes[] = {64, 256, 1024};

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// ---- run environment ------------------------------------------------------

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
    double old_lanes_pages_per_s = 0;  // at READ_BOUND_OLD_LANES
};

std::map<unsigned, std::map<uint64_t, double>> g_search_rates;  // threads -> batch -> hashes/s
std::map<std::pair<unsigned, bool>, BoundFigure> g_bounds;        // (threads, huge) -> calibrated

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
    orvandelix_thread_update(ctx, storage, 1, 0, orvtool::BENCH_HEADER, Hash256{}, 0);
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

void BM_ReadBound(benchmark::State& state, const ReadRegion* region, bool huge, unsigned threads) {
    for (auto _ : state) {
        const orvtool::LaneCalibration calibration = orvtool::calibrate_read_lanes([&](unsigned lanes) {
            return orvtool::read_window(*region, threads, lanes, kCalibrationWarmup, kCalibrationWindow).pages_per_s();
        });
        const unsigned lanes = calibration.best.lanes;
        const orvtool::ReadWindow window = orvtool::read_window(*region, threads, lanes, kWarmup, kWindow);
        const orvtool::ReadWindow old =
            orvtool::read_window(*region, threads, orvtool::READ_BOUND_OLD_LANES, kWarmup, kWindow);
        state.SetIterationTime(window.seconds);

        const double pages_per_s = window.pages_per_s();
        state.counters["page_reads_per_s"] = pages_per_s;
        state.counters["GB_per_s"] = pages_per_s * static_cast<double>(orv::PAGE_BYTES) / 1e9;
        state.counters["hashes_bound_per_s"] = pages_per_s / orv::ACCESSES;
        state.counters["lanes"] = lanes;
        state.counters["hashes_bound_64_lanes_per_s"] = old.pages_per_s() / orv::ACCESSES;
        g_bounds[{threads, huge}] = {pages_per_s, lanes, old.pages_per_s()};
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

void register_read_bound(const ReadRegion* region, bool huge, const std::vector<unsigned>& threads) {
    for (const unsigned t : threads) {
        const std::string name = "read_bound/threads:" + std::to_string(t) + "/pages:" + (huge ? "huge" : "ordinary");
        benchmark::RegisterBenchmark(name.c_str(), BM_ReadBound, region, huge, t)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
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

// One row per thread count: the search at each batch size, then the read
// bound over the storage's kind of pages at its calibrated lanes and at 64,
// and the best search's share of each.
void print_summary(const std::vector<unsigned>& threads, bool storage_huge) {
    std::fprintf(stderr, "\nsummary (hashes/s; bound: calibrated lanes over %s pages)\n%7s",
                 storage_huge ? "huge" : "ordinary", "threads");
    for (const uint64_t batch : kBatchSizes)
        std::fprintf(stderr, " %11s", ("batch:" + std::to_string(batch)).c_str());
    std::fprintf(stderr, " %11s %5s %7s %12s %11s %14s\n", "bound", "lanes", "GB/s", "search/bound", "64-lane",
                 "search/64-lane");
    for (const unsigned t : threads) {
        std::fprintf(stderr, "%7u", t);
        double best_search = 0;
        for (const uint64_t batch : kBatchSizes) {
            const double rate = g_search_rates[t][batch];
            best_search = std::max(best_search, rate);
            print_figure(rate, 11, 0);
        }
        const BoundFigure bound = g_bounds[{t, storage_huge}];
        const double hashes_bound = bound.pages_per_s / orv::ACCESSES;
        const double hashes_old = bound.old_lanes_pages_per_s / orv::ACCESSES;
        print_figure(hashes_bound, 11, 0);
        print_figure(bound.lanes, 5, 0);
        print_figure(bound.pages_per_s * static_cast<double>(orv::PAGE_BYTES) / 1e9, 7, 2);
        print_figure(hashes_bound > 0 ? best_search / hashes_bound : 0.0, 12, 3);
        print_figure(hashes_old, 11, 0);
        print_figure(hashes_old > 0 ? best_search / hashes_old : 0.0, 14, 3);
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

    orv::bench::BenchDirectory directory("orvandelix_search_bench");
    if (!directory.ready()) {
        std::fprintf(stderr, "cannot create the benchmark directory\n");
        return 1;
    }
    std::fprintf(stderr, "loading epoch 0 (the first load generates the DAG file)");
    const StorageOwner owner{orvandelix_storage_load(0, progress_dots)};
    std::fputc('\n', stderr);
    if (owner.storage == nullptr || !orvandelix_storage_is_ok(owner.storage)) {
        std::fprintf(stderr, "epoch 0 load failed (status %d)\n",
                     owner.storage != nullptr ? orvandelix_storage_status(owner.storage) : 0);
        return 1;
    }
    const bool storage_huge = orvandelix_storage_is_hugetlb(owner.storage) != 0;
    std::fprintf(stderr, "storage on %s pages\n", storage_huge ? "huge" : "ordinary");

    const uint64_t dataset_size = orv::dataset_size_of_block(0);
    const ReadRegion ordinary(dataset_size, false);
    if (!ordinary.ready()) {
        std::fprintf(stderr, "cannot map the read-bound region\n");
        return 1;
    }
    std::optional<ReadRegion> huge;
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
