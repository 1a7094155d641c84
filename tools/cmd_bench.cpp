// orvandelix bench: search hashrate per thread count next to the two ceilings
// measured in the same run, the random-read bound over the dataset's size
// and the evaluation's compute ceiling in cache, per epoch, as tables or JSON.
// The figures are measured in short slices taken in turn, so that a change
// in the machine's other load falls on all of them alike; with --kernel the
// tool's own search and ceiling through each named kernel set join them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bench_crew.h"
#include "bench_kernels.h"
#include "bench_library_search.h"
#include "bench_spread.h"
#include "bench_tasks.h"
#include "cli_options.h"
#include "commands.h"
#include "host_support/host_support.h"
#include "dag_directory.h"
#include "hex.h"
#include "json.h"
#include "large_page_reserve.h"
#include "progress_bar.h"
#include "read_bound.h"
#include "stop_request.h"
#include "tool_os.h"

namespace orvtool {
namespace {

using Seconds = std::chrono::duration<double>;

// One measurement's turn: long next to a batch of 256 (under 1 ms) and to a
// thread's wake-up, short next to the swings of the machine's other load.
constexpr Seconds kSlice{0.1};
// Past this a batch (about 1.6 ms of a worker at epoch 0) is a noticeable
// part of a slice, and the search's slices, which count whole batches, swing.
constexpr uint64_t kLongestQuietBatch = 1024;
// Once per thread count before its slices: long enough for the workers to
// start and the TLBs and caches to settle.
constexpr Seconds kSearchWarmup{0.5};
constexpr Seconds kWarmup{0.25};
// The bound's lane counts, each measured this many slices (after kWarmup of
// chasing, the best of them its rate) while the calibration looks for the
// fastest, the one measured in the cycles.
constexpr unsigned kCalibrationRounds = 2;

struct BenchOptions {
    std::string epochs = "0";
    std::string threads;
    uint64_t batch = 256;
    double seconds = 3;
    std::string kernels;
    bool json = false;
};

// What a cycle measures: a slice of each, in this order.
struct Plan {
    uint64_t batch = 256;
    std::vector<const orv::KernelTable*> kernels;  // --kernel, in its order
    uint64_t cycles = 1;

    // The search, the bound, the bound at its old lanes, the ceiling, and a
    // search and a ceiling per kernel.
    size_t slices_per_cycle() const { return 4 + 2 * kernels.size(); }
    Seconds measuring() const { return kSlice * static_cast<double>(cycles * slices_per_cycle()); }
    // With the shortest calibration: one still rising near
    // READ_BOUND_LEAST_TOP takes longer.
    Seconds preparing() const {
        return kWarmup + kSlice * static_cast<double>(kCalibrationRounds * read_calibration_least()) +
               kSearchWarmup + kWarmup * static_cast<double>(1 + 2 * kernels.size());
    }
};

// --seconds of slices per thread count, in whole cycles, at least one.
uint64_t cycles_for(double seconds, size_t slices_per_cycle) {
    const double cycles = std::round(seconds / (kSlice.count() * static_cast<double>(slices_per_cycle)));
    return cycles < 1 ? 1 : static_cast<uint64_t>(cycles);
}

// A tool search and a ceiling through one linked kernel set.
struct KernelRow {
    const orv::KernelTable* table = nullptr;
    Spread search, ceiling, bound_ratio, ceiling_ratio;
};

struct Row {
    unsigned threads = 0;
    LaneCalibration calibration;  // pages per second; the bound's lanes its best
    uint64_t slices = 0;
    // The bounds in hashes per second; old_bound at READ_BOUND_OLD_LANES.
    Spread search, bound, old_bound, ceiling, bound_ratio, old_bound_ratio, ceiling_ratio;
    std::vector<KernelRow> kernels;
    double bound_gb_per_s() const {
        return bound.median * orv::ACCESSES * static_cast<double>(orv::PAGE_BYTES) / 1e9;
    }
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
    // Appended one by one rather than erased after std::unique: GCC 12 at -O1
    // under ThreadSanitizer takes that erase for a read out of bounds.
    std::vector<unsigned> counts;
    for (const unsigned n : {1u, std::max(1u, all / 2), all})
        if (counts.empty() || counts.back() != n) counts.push_back(n);
    return counts;
}

// pre: every item of text passed the option's check.
template <typename Number>
std::vector<Number> parse_list(const std::string& text) {
    std::vector<Number> values;
    for (const std::string_view item : comma_items(text)) values.push_back(static_cast<Number>(*parse_u64(item)));
    return values;
}

// A stop request while an epoch is measured (any of them, stop_request.h):
// the measurements stop, and the storage, the bound's region and any large
// pages lent to it are released on the way out.
void stop_if_interrupted() {
    if (stop_requests() == 0) return;
    const StopSignal signal = first_stop_signal();
    throw ToolError(interrupted_text(signal) + "; what was not measured in full is not printed",
                    cut_short_status(signal));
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

// "0.3 s", "12 min 30 s".
std::string seconds_text(double seconds) {
    if (seconds >= 59.5) return format_duration(seconds);
    char text[24];
    std::snprintf(text, sizeof text, "%.3g s", seconds);
    return text;
}

// "avx2 and avx512".
std::string kernel_names_text(const std::vector<const orv::KernelTable*>& kernels) {
    std::string text;
    for (size_t i = 0; i < kernels.size(); ++i)
        text += std::string(i == 0 ? "" : i + 1 == kernels.size() ? " and " : ", ") + kernels[i]->name;
    return text;
}

// ---- the bound's region -----------------------------------------------------------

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

    ReserveLoan loan_{"for the read bound"};  // before region_: given back after the region is unmapped
    std::optional<ReadRegion> region_;
};

// "100 ms".
std::string slice_text() { return std::to_string(whole(kSlice.count() * 1000)) + " ms"; }

// "3 slices of 100 ms".
std::string slices_text(const Plan& plan) { return counted(plan.slices_per_cycle(), "slice") + " of " + slice_text(); }

// ---- one thread count ----------------------------------------------------------

// The bound's slices measure the lane count that read fastest here.
LaneCalibration calibrate_bound(Crew& crew, const ReadRegion& region) {
    crew.run(bound_task(region, READ_BOUND_COARSE_LANES[0]), kWarmup, &stop_requests());
    return calibrate_read_lanes([&](unsigned lanes) {
        double best = 0;
        for (unsigned round = 0; round < kCalibrationRounds; ++round) {
            best = std::max(best, crew.run(bound_task(region, lanes), kSlice, &stop_requests()));
            stop_if_interrupted();
        }
        return best;
    });
}

// The rates of each cycle's slices, a vector per figure, cycle by cycle.
struct KernelSamples {
    std::vector<double> search, ceiling;
};
struct Samples {
    std::vector<double> search, bound, old_bound, ceiling;  // the bounds in hashes per second
    std::vector<KernelSamples> kernels;
};

// What the tool's own threads run for one kernel set.
struct KernelTasks {
    std::atomic<uint64_t> next_nonce{0};
    SliceTask search, ceiling;
};

Row row_of(unsigned threads, const LaneCalibration& calibration, const Plan& plan, const Samples& s) {
    Row row;
    row.threads = threads;
    row.calibration = calibration;
    row.slices = s.search.size();
    row.search = spread_of(s.search);
    row.bound = spread_of(s.bound);
    row.old_bound = spread_of(s.old_bound);
    row.ceiling = spread_of(s.ceiling);
    row.bound_ratio = spread_of(slice_ratios(s.search, s.bound));
    row.old_bound_ratio = spread_of(slice_ratios(s.search, s.old_bound));
    row.ceiling_ratio = spread_of(slice_ratios(s.search, s.ceiling));
    for (size_t k = 0; k < plan.kernels.size(); ++k) {
        const KernelSamples& ks = s.kernels[k];
        row.kernels.push_back({plan.kernels[k], spread_of(ks.search), spread_of(ks.ceiling),
                               spread_of(slice_ratios(ks.search, s.bound)),
                               spread_of(slice_ratios(ks.search, ks.ceiling))});
    }
    return row;
}

Row measure_thread_count(LibrarySearch& search, const orv::FullDataset& dataset, const ReadRegion& region,
                         const CachedDataset& cached, const Plan& plan, unsigned threads) {
    Crew crew(threads);
    std::vector<HashLane> lanes = hash_lanes(threads, plan.batch);
    const LaneCalibration calibration = calibrate_bound(crew, region);
    const SliceTask bound = bound_task(region, calibration.best.lanes);
    const SliceTask old_bound = bound_task(region, READ_BOUND_OLD_LANES);
    const SliceTask ceiling = ceiling_task(cached, orv::hashimoto_batch, plan.batch, lanes);
    std::vector<std::unique_ptr<KernelTasks>> kernels;
    for (const orv::KernelTable* table : plan.kernels) {
        auto& k = *kernels.emplace_back(std::make_unique<KernelTasks>());
        k.search = search_task(dataset, table->hashimoto_batch, plan.batch, k.next_nonce, lanes);
        k.ceiling = ceiling_task(cached, table->hashimoto_batch, plan.batch, lanes);
    }

    search.slice(threads, kSearchWarmup, &stop_requests());
    stop_if_interrupted();
    crew.run(ceiling, kWarmup, &stop_requests());
    for (const auto& k : kernels) {
        crew.run(k->search, kWarmup, &stop_requests());
        crew.run(k->ceiling, kWarmup, &stop_requests());
    }
    stop_if_interrupted();

    Samples s;
    s.kernels.resize(kernels.size());
    const auto measured = [](double rate) {
        stop_if_interrupted();
        return rate;
    };
    for (uint64_t cycle = 0; cycle < plan.cycles; ++cycle) {
        s.search.push_back(measured(search.slice(threads, kSlice, &stop_requests())));
        s.bound.push_back(measured(crew.run(bound, kSlice, &stop_requests())) / orv::ACCESSES);
        s.old_bound.push_back(measured(crew.run(old_bound, kSlice, &stop_requests())) / orv::ACCESSES);
        s.ceiling.push_back(measured(crew.run(ceiling, kSlice, &stop_requests())));
        for (size_t k = 0; k < kernels.size(); ++k) {
            s.kernels[k].search.push_back(measured(crew.run(kernels[k]->search, kSlice, &stop_requests())));
            s.kernels[k].ceiling.push_back(measured(crew.run(kernels[k]->ceiling, kSlice, &stop_requests())));
        }
    }
    return row_of(threads, calibration, plan, s);
}

// ---- one epoch ------------------------------------------------------------------

// Called as each thread count's row is done, with the figures so far.
using RowDone = std::function<void(const EpochFigures& figures)>;

std::string measuring_text(const std::vector<unsigned>& counts, const Plan& plan) {
    std::string what = "the search, the read bound, the bound at " + std::to_string(READ_BOUND_OLD_LANES) +
                       " lanes and the compute ceiling";
    if (!plan.kernels.empty())
        what = "the search, the read bound, the bound at " + std::to_string(READ_BOUND_OLD_LANES) +
               " lanes, the compute ceiling and this tool's own search and ceiling with " +
               kernel_names_text(plan.kernels);
    return "measuring with " + thread_counts_text(counts) + ", per thread count " +
           seconds_text(plan.measuring().count()) + " of " + what + " in turn, " + counted(plan.cycles, "cycle") +
           " of " + slices_text(plan) + ", after at least " + seconds_text(plan.preparing().count()) +
           " of warm-ups and the bound's lane calibration";
}

EpochFigures measure_epoch(const Library& library, const Plan& plan, uint64_t epoch,
                           const std::vector<unsigned>& counts, const CachedDataset& cached, const RowDone& row_done) {
    const LoadedEpoch loaded(library, epoch);
    std::fprintf(stderr, "%s\n", loaded.summary().c_str());

    const StopRequestScope stop;
    const BoundRegion bound(dataset_bytes(epoch), loaded.hugetlb());
    // After the storage: its workers stop before it is released.
    LibrarySearch search(library, loaded.storage(), plan.batch);

    EpochFigures figures;
    figures.epoch = epoch;
    figures.storage_huge = loaded.hugetlb();
    figures.bound_huge = bound.region().huge();
    std::fprintf(stderr, "%s\n", measuring_text(counts, plan).c_str());
    std::fflush(stderr);
    for (const unsigned t : counts) {
        figures.rows.push_back(
            measure_thread_count(search, loaded.storage()->dataset, bound.region(), cached, plan, t));
        row_done(figures);
    }
    return figures;
}

// ---- the table --------------------------------------------------------------------

const char* page_kind(bool huge) { return huge ? "2 MiB large" : "ordinary"; }
const char* page_kind_json(bool huge) { return huge ? "\"huge\"" : "\"ordinary\""; }

// Column headings, each as wide as its widest cell.
struct Column {
    std::string heading;
    int width;
};

std::vector<Column> table_columns(const Plan& plan) {
    const std::string old = std::to_string(READ_BOUND_OLD_LANES) + "-lane";
    std::vector<Column> columns = {{"threads", 7},      {"search H/s", 14},       {"bound H/s", 14},
                                   {"lanes", 5},        {"GB/s", 7},              {"search/bound", 16},
                                   {old + " H/s", 14},  {"search/" + old, 16},    {"ceiling H/s", 14},
                                   {"search/ceiling", 16}};
    for (const orv::KernelTable* k : plan.kernels) {
        const std::string name = k->name;
        for (const auto& [heading, width] : {std::pair{name + " search H/s", 14}, std::pair{name + " ceiling H/s", 14},
                                             std::pair{name + " search/bound", 16}})
            columns.push_back({heading, std::max(width, static_cast<int>(heading.size()))});
    }
    return columns;
}

void print_cells(const std::vector<Column>& columns, const std::vector<std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        const int pad = columns[i].width - static_cast<int>(cells[i].size());
        line += std::string(i == 0 ? 0 : 1, ' ') + std::string(pad > 0 ? pad : 0, ' ') + cells[i];
    }
    std::printf("%s\n", line.c_str());
}

// "0.86 (0.81-0.90)": the median of the cycles' ratios and their range.
std::string ratio_cell(const Spread& r) {
    char text[48];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", r.median, r.min, r.max);
    return text;
}

std::string rate_cell(const Spread& rate) { return with_thousands(whole(rate.median)); }

void print_table_heading(const BenchOptions& o, const Plan& plan, const EpochFigures& f) {
    std::printf("epoch %llu (%s dataset on %s pages), batch %llu, %s per thread count in %s of %s\n",
                static_cast<unsigned long long>(f.epoch), human_bytes(dataset_bytes(f.epoch)).c_str(),
                page_kind(f.storage_huge), static_cast<unsigned long long>(o.batch),
                seconds_text(plan.measuring().count()).c_str(), counted(plan.cycles, "cycle").c_str(),
                slices_text(plan).c_str());
    std::printf("bound: dependent 128-byte page reads over a dataset-sized region on %s pages; "
                "lanes: a thread's, the count that read fastest, tried from %u up until the rate stops rising; "
                "%u-lane: the same reads at %u lanes; "
                "ceiling: hashimoto_batch (%s, this tool's own) over %s in cache\n",
                page_kind(f.bound_huge), READ_BOUND_COARSE_LANES[0], READ_BOUND_OLD_LANES, READ_BOUND_OLD_LANES,
                tool_kernel_set(), human_bytes(CEILING_DATASET_BYTES).c_str());
    std::printf("rates: medians of the slices; ratios: median of each cycle's own ratio (lowest-highest)%s\n",
                plan.kernels.empty() ? "" : "; <kernel>: this tool's own search and ceiling with that kernel set");
    std::vector<std::string> headings;
    for (const Column& c : table_columns(plan)) headings.push_back(c.heading);
    print_cells(table_columns(plan), headings);
}

void print_table_row(const Plan& plan, const Row& r) {
    char gb[16];
    std::snprintf(gb, sizeof gb, "%.1f", r.bound_gb_per_s());
    std::vector<std::string> cells = {std::to_string(r.threads),     rate_cell(r.search),
                                      rate_cell(r.bound),            std::to_string(r.calibration.best.lanes),
                                      gb,                            ratio_cell(r.bound_ratio),
                                      rate_cell(r.old_bound),        ratio_cell(r.old_bound_ratio),
                                      rate_cell(r.ceiling),          ratio_cell(r.ceiling_ratio)};
    for (const KernelRow& k : r.kernels)
        cells.insert(cells.end(), {rate_cell(k.search), rate_cell(k.ceiling), ratio_cell(k.bound_ratio)});
    print_cells(table_columns(plan), cells);
}

// For JSON on standard output: the row on standard error as it is done.
void print_row_progress(const EpochFigures& f, const Row& r) {
    std::string text = "epoch " + std::to_string(f.epoch) + ", " + counted(r.threads, "thread") + ": search " +
                       rate_cell(r.search) + " H/s, bound " + rate_cell(r.bound) + " H/s at " +
                       std::to_string(r.calibration.best.lanes) + " lanes (" + rate_cell(r.old_bound) + " H/s at " +
                       std::to_string(READ_BOUND_OLD_LANES) + "), ceiling " + rate_cell(r.ceiling) + " H/s";
    for (const KernelRow& k : r.kernels)
        text += std::string(", ") + k.table->name + " search " + rate_cell(k.search) + " H/s, ceiling " +
                rate_cell(k.ceiling) + " H/s";
    std::fprintf(stderr, "%s (medians of %s)\n", text.c_str(), counted(r.slices, "cycle").c_str());
    std::fflush(stderr);
}

// ---- JSON -------------------------------------------------------------------------

// "name_median":..,"name_min":..,"name_max":.. of a ratio.
std::string ratio_fields(const std::string& name, const Spread& r) {
    return "\"" + name + "_median\":" + json_number(r.median, 3) + ",\"" + name + "_min\":" + json_number(r.min, 3) +
           ",\"" + name + "_max\":" + json_number(r.max, 3);
}

std::string kernel_json(const KernelRow& k) {
    return std::string("{\"kernel\":") + json_quote(k.table->name) + ",\"lanes\":" + std::to_string(k.table->lanes) +
           ",\"hashrate\":" + std::to_string(whole(k.search.median)) +
           ",\"ceiling_hashrate\":" + std::to_string(whole(k.ceiling.median)) + "," +
           ratio_fields("ratio", k.bound_ratio) + "," + ratio_fields("ceiling_ratio", k.ceiling_ratio) + "}";
}

// The lane counts the calibration tried, in its order, each with its rate.
std::string calibration_json(const LaneCalibration& c) {
    std::string out = "[";
    for (size_t i = 0; i < c.tried.size(); ++i)
        out += std::string(i ? "," : "") + "{\"lanes\":" + std::to_string(c.tried[i].lanes) +
               ",\"bound_hashrate\":" + std::to_string(whole(c.tried[i].rate / orv::ACCESSES)) + "}";
    return out + "]";
}

void print_json(const BenchOptions& o, const EpochFigures& f) {
    const std::string epoch = std::to_string(f.epoch);
    std::string out = "{\"epoch\":" + epoch + ",\"batch\":" + std::to_string(o.batch) +
                      ",\"seconds\":" + json_number(o.seconds, 3) + ",\"slice_seconds\":" + json_number(kSlice.count(), 3) +
                      ",\"hugetlb\":" + (f.storage_huge ? "true" : "false") +
                      ",\"storage_pages\":" + page_kind_json(f.storage_huge) +
                      ",\"bound_pages\":" + page_kind_json(f.bound_huge) +
                      ",\"ceiling_dataset_bytes\":" + std::to_string(CEILING_DATASET_BYTES) +
                      ",\"ceiling_kernel\":" + json_quote(tool_kernel_set()) + ",\"rows\":[";
    for (size_t i = 0; i < f.rows.size(); ++i) {
        const Row& r = f.rows[i];
        out += std::string(i ? "," : "") + "{\"epoch\":" + epoch + ",\"threads\":" + std::to_string(r.threads) +
               ",\"slices\":" + std::to_string(r.slices) + ",\"hashrate\":" + std::to_string(whole(r.search.median)) +
               ",\"bound_hashrate\":" + std::to_string(whole(r.bound.median)) +
               ",\"ceiling_hashrate\":" + std::to_string(whole(r.ceiling.median)) +
               ",\"bound_lanes\":" + std::to_string(r.calibration.best.lanes) +
               ",\"bound_gb_per_s\":" + json_number(r.bound_gb_per_s(), 2) +
               ",\"ratio\":" + json_number(r.bound_ratio.median, 3) + "," + ratio_fields("ratio", r.bound_ratio) +
               ",\"old_bound_lanes\":" + std::to_string(READ_BOUND_OLD_LANES) +
               ",\"old_bound_hashrate\":" + std::to_string(whole(r.old_bound.median)) + "," +
               ratio_fields("old_bound_ratio", r.old_bound_ratio) +
               ",\"ceiling_ratio\":" + json_number(r.ceiling_ratio.median, 3) + "," +
               ratio_fields("ceiling_ratio", r.ceiling_ratio) + ",\"kernels\":[";
        for (size_t k = 0; k < r.kernels.size(); ++k) out += std::string(k ? "," : "") + kernel_json(r.kernels[k]);
        out += "],\"bound_calibration\":" + calibration_json(r.calibration) + "}";
    }
    std::printf("%s]}\n", out.c_str());
}

}  // namespace

void add_bench_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand(
        "bench", "Search hashrate per thread count next to the random-read bound and the compute ceiling, measured "
                 "in 100 ms slices in turn (builds the epoch's DAG file first when no valid one exists, saying its "
                 "size and expected time)");
    auto o = std::make_shared<BenchOptions>();
    sub->add_option("--epoch", o->epochs, "Comma list of epochs, each 0 to 2047, measured one after the other")
        ->capture_default_str()
        ->check(epoch_list_value());
    sub->add_option("--threads", o->threads, "Comma list of thread counts (default: 1, half and all processors)")
        ->check(worker_list_value());
    sub->add_option("--batch", o->batch, batch_help())->capture_default_str()->transform(batch_value());
    sub->add_option("--seconds", o->seconds,
                    "Measuring time per thread count, shared by all figures' slices, in whole cycles (at least one)")
        ->capture_default_str()
        ->transform(seconds_value());
    CLI::Option* kernel = sub->add_option("--kernel", o->kernels,
                    "Comma list of kernel sets (avx2, avx512) whose compute ceiling and search this tool also "
                    "measures itself, over the same dataset, each in its own slices");
    sub->add_flag("--json", o->json,
                  "One JSON object per epoch instead of a table (each thread count's figures on standard error as "
                  "they are done)");
    sub->callback([&global, &exit_status, o, kernel] {
        // Before the kernel sets are named: avx2 would pass their check here.
        refuse_unsupported_processor();
        Plan plan;
        plan.batch = o->batch;
        // Before anything is loaded: a refused set costs no DAG file.
        if (kernel->count() != 0) plan.kernels = kernel_list(o->kernels);
        plan.cycles = cycles_for(o->seconds, plan.slices_per_cycle());
        if (plan.batch > kLongestQuietBatch)
            std::fprintf(stderr,
                         "orvandelix: notice: batches of %s nonces are long next to the %s slices, which count "
                         "whole batches: the search's figures will swing (256 keeps a batch under 1 %% of a slice)\n",
                         with_thousands(plan.batch).c_str(), slice_text().c_str());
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
                    print_table_heading(*o, plan, f);
                }
                print_table_row(plan, f.rows.back());
                std::fflush(stdout);
            };
            // Each epoch's storage is released before the next one loads.
            const EpochFigures figures = measure_epoch(library, plan, epochs[i], counts, cached, row_done);
            if (o->json) {
                print_json(*o, figures);
                std::fflush(stdout);
            }
        }
        exit_status = 0;
    });
}

}  // namespace orvtool
