// orvandelix bench: search hashrate per thread count next to the two ceilings
// measured in the same run, the random-read bound over the dataset's size
// and the evaluation's compute ceiling in cache, per epoch, as tables or JSON.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "bench_job.h"
#include "cli_options.h"
#include "commands.h"
#include "core/hashimoto.h"
#include "dag_directory.h"
#include "hex.h"
#include "json.h"
#include "progress_bar.h"
#include "read_bound.h"
#include "tool_os.h"

namespace orvtool {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Long enough for the workers to start and the TLBs and caches to settle.
constexpr Seconds kSearchWarmup{0.5};
constexpr Seconds kBoundWarmup{0.25};
constexpr Seconds kCeilingWarmup{0.25};

// The ceiling's dataset: small enough to stay in each core's L2, so that no
// page read of the evaluation waits on memory.
constexpr uint64_t kCeilingDatasetBytes = uint64_t{64} << 10;
// Nonces per hashimoto_batch call of the ceiling at most: the call's results
// are the only buffer, and the window is checked between calls.
constexpr uint64_t kCeilingMostPerCall = 65536;

// Set by Ctrl-C while an epoch is measured: the measurements stop, and the
// storage, the bound's region and any large pages lent to it are released
// on the way out.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_bench_interrupt(int) { g_interrupted = 1; }

// BENCH_BOUNDARY finds nothing: no result arrives.
void ignore_result(const SearchResult*) {}

struct Options {
    std::string epochs = "0";
    std::string threads;
    uint64_t batch = 256;
    double seconds = 3;
    bool json = false;
};

struct Row {
    unsigned threads = 0;
    double hashrate = 0;
    double ceiling = 0;
    ReadBound bound;
    double bound_ratio() const { return bound.hashes_per_s() > 0 ? hashrate / bound.hashes_per_s() : 0; }
    double ceiling_ratio() const { return ceiling > 0 ? hashrate / ceiling : 0; }
};

struct EpochFigures {
    uint64_t epoch = 0;
    bool storage_huge = false;
    bool bound_huge = false;
    std::vector<Row> rows;
};

// 1, half and all workers by default, without repeats on small hosts.
std::vector<unsigned> default_thread_counts() {
    const unsigned all = default_worker_count();
    std::vector<unsigned> counts = {1, std::max(1u, all / 2), all};
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts;
}

// pre: every item of text passed the option's check.
template <typename Number>
std::vector<Number> parse_list(const std::string& text) {
    std::vector<Number> values;
    for (const std::string_view item : comma_items(text)) values.push_back(static_cast<Number>(*parse_u64(item)));
    return values;
}

void stop_if_interrupted() {
    if (g_interrupted != 0) throw ToolError("interrupted; what was not measured in full is not printed", 130);
}

// A rate as printed, in the table and in JSON alike.
uint64_t whole(double rate) { return rate > 0 ? static_cast<uint64_t>(std::llround(rate)) : 0; }

// "1, 7 and 15 threads".
std::string thread_counts_text(const std::vector<unsigned>& counts) {
    std::string text;
    for (size_t i = 0; i < counts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == counts.size() ? " and " : ", ") + std::to_string(counts[i]);
    return text + (counts.size() == 1 && counts[0] == 1 ? " thread" : " threads");
}

// ---- the search -----------------------------------------------------------------

double search_rate(const Library& library, DagStorage* storage, unsigned threads, uint64_t batch, Seconds window) {
    SearchContext* ctx = library.fn.thread_init(batch, ignore_result);
    if (ctx == nullptr) throw ToolError("cannot create a search context: out of memory");
    library.fn.thread_set_threads(ctx, threads);
    library.fn.thread_update(ctx, storage, 1, 0, BENCH_HEADER, BENCH_BOUNDARY, 0);
    const auto drive_until = [&](Clock::time_point deadline) {
        while (g_interrupted == 0 && Clock::now() < deadline) library.fn.thread_loop(ctx);
    };
    drive_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(kSearchWarmup));
    const uint64_t first = library.fn.thread_get_hashes(ctx);
    const Clock::time_point start = Clock::now();
    drive_until(start + std::chrono::duration_cast<Clock::duration>(window));
    const uint64_t last = library.fn.thread_get_hashes(ctx);
    const double seconds = Seconds(Clock::now() - start).count();
    library.fn.thread_done(ctx);
    std::free(ctx);
    return static_cast<double>(last - first) / seconds;
}

// ---- the compute ceiling --------------------------------------------------------

// Random words, as a dataset's items look to the evaluation.
class CachedDataset {
public:
    CachedDataset() : items_(kCeilingDatasetBytes / sizeof(orv::Hash512)) {
        uint64_t x = 0x2545f4914f6cdd1d;
        for (orv::Hash512& item : items_) {
            for (uint64_t& word : item.qwords) {
                // splitmix64
                uint64_t z = (x += 0x9e3779b97f4a7c15);
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
                z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
                word = z ^ (z >> 31);
            }
        }
        view_ = {kCeilingDatasetBytes / orv::PAGE_BYTES, items_.data(), kCeilingDatasetBytes};
    }
    const orv::FullDataset* view() const { return &view_; }

private:
    std::vector<orv::Hash512> items_;
    orv::FullDataset view_{};
};

// What one ceiling thread owns, on its own cache lines.
struct alignas(64) CeilingLane {
    std::atomic<uint64_t> hashes{0};
    std::vector<Hash256> results;
    std::unique_ptr<orv::HashimotoWork> work;
};

void evaluate_until_stopped(const orv::FullDataset* dataset, uint64_t first_nonce, const std::atomic<bool>& stop,
                            CeilingLane& lane) {
    const uint64_t count = lane.results.size();
    uint64_t nonce = first_nonce;
    while (!stop.load(std::memory_order_relaxed)) {
        orv::hashimoto_batch(dataset, BENCH_HEADER, nonce, count, lane.results.data(), lane.work.get());
        nonce += count;
        lane.hashes.fetch_add(count, std::memory_order_relaxed);
    }
}

void sleep_unless_interrupted(Seconds span) {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
    while (g_interrupted == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(20)));
}

// Hashes per second of threads threads running hashimoto_batch over the
// in-cache dataset, batch nonces a call as the search's workers do.
double ceiling_rate(const CachedDataset& dataset, unsigned threads, uint64_t batch, Seconds window) {
    std::vector<CeilingLane> lanes(threads);
    try {
        for (CeilingLane& lane : lanes) {
            lane.results.resize(std::min(batch, kCeilingMostPerCall));
            lane.work = std::make_unique<orv::HashimotoWork>();
        }
    } catch (const std::bad_alloc&) {
        throw ToolError("cannot allocate the compute ceiling's work areas: out of memory");
    }
    const auto total = [&] {
        uint64_t sum = 0;
        for (const CeilingLane& lane : lanes) sum += lane.hashes.load(std::memory_order_relaxed);
        return sum;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(evaluate_until_stopped, dataset.view(), uint64_t{t} << 48, std::cref(stop),
                          std::ref(lanes[t]));
    sleep_unless_interrupted(kCeilingWarmup);
    const uint64_t first = total();
    const Clock::time_point start = Clock::now();
    sleep_unless_interrupted(window);
    const uint64_t last = total();
    const double seconds = Seconds(Clock::now() - start).count();
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& t : pool) t.join();
    return seconds > 0 ? static_cast<double>(last - first) / seconds : 0;
}

// ---- the bound's region -----------------------------------------------------------

// Large pages added to the system's reserve, taken back when it goes.
class ReserveLoan {
public:
    ReserveLoan() = default;
    ~ReserveLoan() { give_back(); }
    ReserveLoan(const ReserveLoan&) = delete;
    ReserveLoan& operator=(const ReserveLoan&) = delete;

    // Adds pages to the reserve: "" when all were granted, else why not,
    // with nothing left added.
    std::string take(uint64_t pages) {
        const LargePages before = large_pages();
        if (!before.known) return "the system keeps no reserve of large pages to raise";
        std::string reason;
        const std::optional<uint64_t> now = set_large_page_reserve(before.reserved + pages, &reason);
        if (!now) return "raising it by " + with_thousands(pages) + " pages failed: " + reason;
        added_ = *now > before.reserved ? *now - before.reserved : 0;
        if (added_ < pages) {
            const uint64_t granted = added_;
            give_back();
            return "the system granted " + with_thousands(granted) + " of the " +
                   with_thousands(pages) + " pages it was asked to add (too little free memory in 2 MiB blocks)";
        }
        return {};
    }

    // Takes back what was added; what another process added meanwhile stays.
    void give_back() {
        if (added_ == 0) return;
        const LargePages now = large_pages();
        const uint64_t target = now.reserved > added_ ? now.reserved - added_ : 0;
        std::string reason;
        if (!now.known || !set_large_page_reserve(target, &reason))
            std::fprintf(stderr, "orvandelix: warning: the %s large pages added for the read bound stay reserved: %s\n",
                         with_thousands(added_).c_str(), now.known ? reason.c_str() : "the reserve cannot be read");
        added_ = 0;
    }

private:
    uint64_t added_ = 0;
};

// The bound's region on the kind of pages the storage got. Large pages the
// reserve cannot spare besides the storage's are added to it for as long as
// the region lives (as root); the bound falls back to ordinary pages only
// with a warning, since a bound on other pages measures other memory.
class BoundRegion {
public:
    BoundRegion(uint64_t size, bool huge) {
        if (huge) map_on_large_pages(size);
        if (!region_) region_.emplace(size, false);
        if (!region_->ready()) throw ToolError("cannot map " + human_bytes(size) + " for the read bound");
    }
    const ReadRegion& region() const { return *region_; }

private:
    void map_on_large_pages(uint64_t size) {
        region_.emplace(size, true);
        if (region_->ready()) return;
        region_.reset();
        const uint64_t pages = huge_pages_for(size);
        std::string why = loan_.take(pages);
        if (why.empty()) {
            region_.emplace(size, true);
            if (region_->ready()) return;
            region_.reset();
            loan_.give_back();
            why = "mapping it failed even after adding " + with_thousands(pages) + " pages to the reserve";
        }
        std::fprintf(stderr,
                     "orvandelix: the read bound runs on ordinary pages: the large-page reserve cannot hold its %s "
                     "region next to the storage, and %s\n",
                     human_bytes(size).c_str(), why.c_str());
    }

    ReserveLoan loan_;  // before region_: given back after the region is unmapped
    std::optional<ReadRegion> region_;
};

// ---- one epoch ------------------------------------------------------------------

// Called as each thread count's row is done, with the figures so far.
using RowDone = std::function<void(const EpochFigures& figures)>;

EpochFigures measure_epoch(const Library& library, const Options& o, uint64_t epoch,
                           const std::vector<unsigned>& counts, const CachedDataset& cached, const RowDone& row_done) {
    const LoadedEpoch loaded(library, epoch);
    std::fprintf(stderr, "%s\n", loaded.summary().c_str());

    g_interrupted = 0;
    const InterruptHandlerScope interrupt(on_bench_interrupt);
    const BoundRegion bound(dataset_bytes(epoch), loaded.hugetlb());

    EpochFigures figures;
    figures.epoch = epoch;
    figures.storage_huge = loaded.hugetlb();
    figures.bound_huge = bound.region().huge();
    // The bound splits its time between its lane counts.
    const Seconds window{o.seconds};
    const Seconds lane_window = window / std::size(READ_BOUND_LANES);
    const Seconds per_count = kSearchWarmup + kCeilingWarmup + kBoundWarmup * std::size(READ_BOUND_LANES) + 3 * window;
    std::fprintf(stderr,
                 "measuring with %s, about %s per thread count (the search, the read bound and the compute ceiling, "
                 "%.3g s apiece)\n",
                 thread_counts_text(counts).c_str(), format_duration(per_count.count()).c_str(), o.seconds);
    std::fflush(stderr);
    for (const unsigned t : counts) {
        Row row;
        row.threads = t;
        row.hashrate = search_rate(library, loaded.storage(), t, o.batch, window);
        stop_if_interrupted();
        row.bound = best_read_bound(bound.region(), t, kBoundWarmup, lane_window, &g_interrupted);
        stop_if_interrupted();
        row.ceiling = ceiling_rate(cached, t, o.batch, window);
        stop_if_interrupted();
        figures.rows.push_back(row);
        row_done(figures);
    }
    return figures;
}

const char* page_kind(bool huge) { return huge ? "2 MiB large" : "ordinary"; }
const char* page_kind_json(bool huge) { return huge ? "\"huge\"" : "\"ordinary\""; }

void print_table_heading(const Options& o, const EpochFigures& f) {
    std::printf("epoch %llu (%s dataset on %s pages), batch %llu, %.3g s per thread count and figure\n",
                static_cast<unsigned long long>(f.epoch), human_bytes(dataset_bytes(f.epoch)).c_str(),
                page_kind(f.storage_huge), static_cast<unsigned long long>(o.batch), o.seconds);
    std::printf("bound: dependent 128-byte page reads over a dataset-sized region on %s pages; "
                "ceiling: hashimoto_batch over %s in cache\n",
                page_kind(f.bound_huge), human_bytes(kCeilingDatasetBytes).c_str());
    std::printf("%7s %14s %14s %14s %5s %7s %12s %14s\n", "threads", "search H/s", "bound H/s", "ceiling H/s", "lanes",
                "GB/s", "search/bound", "search/ceiling");
}

void print_table_row(const Row& r) {
    std::printf("%7u %14s %14s %14s %5u %7.1f %12.2f %14.2f\n", r.threads, with_thousands(whole(r.hashrate)).c_str(),
                with_thousands(whole(r.bound.hashes_per_s())).c_str(), with_thousands(whole(r.ceiling)).c_str(),
                r.bound.lanes, r.bound.gb_per_s(), r.bound_ratio(), r.ceiling_ratio());
}

// For JSON on standard output: the row on standard error as it is done.
void print_row_progress(const EpochFigures& f, const Row& r) {
    std::fprintf(stderr, "epoch %llu, %s: search %s H/s, bound %s H/s, ceiling %s H/s\n",
                 static_cast<unsigned long long>(f.epoch), counted(r.threads, "thread").c_str(),
                 with_thousands(whole(r.hashrate)).c_str(), with_thousands(whole(r.bound.hashes_per_s())).c_str(),
                 with_thousands(whole(r.ceiling)).c_str());
    std::fflush(stderr);
}

void print_json(const Options& o, const EpochFigures& f) {
    const std::string epoch = std::to_string(f.epoch);
    std::string out = "{\"epoch\":" + epoch + ",\"batch\":" + std::to_string(o.batch) +
                      ",\"seconds\":" + json_number(o.seconds, 3) + ",\"hugetlb\":" + (f.storage_huge ? "true" : "false") +
                      ",\"storage_pages\":" + page_kind_json(f.storage_huge) +
                      ",\"bound_pages\":" + page_kind_json(f.bound_huge) +
                      ",\"ceiling_dataset_bytes\":" + std::to_string(kCeilingDatasetBytes) + ",\"rows\":[";
    for (size_t i = 0; i < f.rows.size(); ++i) {
        const Row& r = f.rows[i];
        out += std::string(i ? "," : "") + "{\"epoch\":" + epoch + ",\"threads\":" + std::to_string(r.threads) +
               ",\"hashrate\":" + std::to_string(whole(r.hashrate)) +
               ",\"bound_hashrate\":" + std::to_string(whole(r.bound.hashes_per_s())) +
               ",\"ceiling_hashrate\":" + std::to_string(whole(r.ceiling)) +
               ",\"bound_lanes\":" + std::to_string(r.bound.lanes) +
               ",\"bound_gb_per_s\":" + json_number(r.bound.gb_per_s(), 2) + ",\"ratio\":" + json_number(r.bound_ratio(), 3) +
               ",\"ceiling_ratio\":" + json_number(r.ceiling_ratio(), 3) + "}";
    }
    std::printf("%s]}\n", out.c_str());
}

}  // namespace

void add_bench_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand(
        "bench", "Search hashrate per thread count next to the random-read bound and the compute ceiling"
        " (builds the epoch's DAG file first when no valid one exists, saying its size and expected time)");
    auto o = std::make_shared<Options>();
    sub->add_option("--epoch", o->epochs, "Comma list of epochs, each 0 to 2047, measured one after the other")
        ->capture_default_str()
        ->check(epoch_list_value());
    sub->add_option("--threads", o->threads, "Comma list of thread counts (default: 1, half and all processors)")
        ->check(worker_list_value());
    sub->add_option("--batch", o->batch, batch_help())->capture_default_str()->transform(batch_value());
    sub->add_option("--seconds", o->seconds,
                    "Measuring time per thread count, for the search, for the bound and for the ceiling")
        ->capture_default_str()
        ->transform(seconds_value());
    sub->add_flag("--json", o->json,
                  "One JSON object per epoch instead of a table (each thread count's figures on standard error as "
                  "they are done)");
    sub->callback([&global, &exit_status, o] {
        const std::vector<uint64_t> epochs = parse_list<uint64_t>(o->epochs);
        const std::vector<unsigned> counts =
            o->threads.empty() ? default_thread_counts() : parse_list<unsigned>(o->threads);
        const Library& library = open_library(global);
        const CachedDataset cached;
        for (size_t i = 0; i < epochs.size(); ++i) {
            // The table grows a row per thread count as each is done; its
            // heading comes with the first, so that an epoch cut short by
            // Ctrl-C before any row leaves nothing of it.
            const RowDone row_done = [&](const EpochFigures& f) {
                if (o->json) {
                    print_row_progress(f, f.rows.back());
                    return;
                }
                if (f.rows.size() == 1) {
                    if (i != 0) std::printf("\n");
                    print_table_heading(*o, f);
                }
                print_table_row(f.rows.back());
                std::fflush(stdout);
            };
            // Each epoch's storage is released before the next one loads.
            const EpochFigures figures = measure_epoch(library, *o, epochs[i], counts, cached, row_done);
            if (o->json) {
                print_json(*o, figures);
                std::fflush(stdout);
            }
        }
        exit_status = 0;
    });
}

}  // namespace orvtool
