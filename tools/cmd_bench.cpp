// orvandelix bench: search hashrate per thread count next to the random-read
// bound measured in the same run, as a table or JSON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench_job.h"
#include "cli_options.h"
#include "commands.h"
#include "dag_directory.h"
#include "hex.h"
#include "json.h"
#include "read_bound.h"

namespace orvtool {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Long enough for the workers to start and the TLBs and caches to settle.
constexpr Seconds kSearchWarmup{0.5};
constexpr Seconds kBoundWarmup{0.25};

// BENCH_BOUNDARY finds nothing: no result arrives.
void ignore_result(const SearchResult*) {}

struct Options {
    uint64_t epoch = 0;
    std::string threads;
    uint64_t batch = 256;
    double seconds = 3;
    bool json = false;
};

struct Row {
    unsigned threads = 0;
    double hashrate = 0;
    ReadBound bound;
    double ratio() const { return bound.hashes_per_s() > 0 ? hashrate / bound.hashes_per_s() : 0; }
};

// 1, half and all workers by default, without repeats on small hosts.
std::vector<unsigned> default_thread_counts() {
    const unsigned all = default_worker_count();
    std::vector<unsigned> counts = {1, std::max(1u, all / 2), all};
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts;
}

// pre: text passed worker_list_value.
std::vector<unsigned> parse_thread_list(const std::string& text) {
    std::vector<unsigned> counts;
    for (const std::string_view item : comma_items(text)) counts.push_back(static_cast<unsigned>(*parse_u64(item)));
    return counts;
}

double search_rate(const Library& library, DagStorage* storage, unsigned threads, uint64_t batch, Seconds window) {
    SearchContext* ctx = library.fn.thread_init(batch, ignore_result);
    if (ctx == nullptr) throw ToolError("cannot create a search context: out of memory");
    library.fn.thread_set_threads(ctx, threads);
    library.fn.thread_update(ctx, storage, 1, 0, BENCH_HEADER, BENCH_BOUNDARY, 0);
    const auto drive_until = [&](Clock::time_point deadline) {
        while (Clock::now() < deadline) library.fn.thread_loop(ctx);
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

void print_table(const Options& o, const std::vector<Row>& rows, bool huge) {
    std::printf("epoch %llu, batch %llu, %.3g s per thread count; bound: dependent 128-byte page reads over a "
                "dataset-sized region on %s pages\n",
                static_cast<unsigned long long>(o.epoch), static_cast<unsigned long long>(o.batch), o.seconds,
                huge ? "2 MiB large" : "ordinary");
    std::printf("%7s %14s %14s %5s %7s %12s\n", "threads", "search H/s", "bound H/s", "lanes", "GB/s", "search/bound");
    for (const Row& r : rows)
        std::printf("%7u %14s %14s %5u %7.1f %12.2f\n", r.threads,
                    with_thousands(static_cast<uint64_t>(r.hashrate)).c_str(),
                    with_thousands(static_cast<uint64_t>(r.bound.hashes_per_s())).c_str(), r.bound.lanes,
                    r.bound.gb_per_s(), r.ratio());
}

void print_json(const Options& o, const std::vector<Row>& rows, bool storage_huge, bool bound_huge) {
    std::string out = "{\"epoch\":" + std::to_string(o.epoch) + ",\"batch\":" + std::to_string(o.batch) +
                      ",\"seconds\":" + json_number(o.seconds, 3) + ",\"hugetlb\":" + (storage_huge ? "true" : "false") +
                      ",\"bound_pages\":" + (bound_huge ? "\"huge\"" : "\"ordinary\"") + ",\"rows\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        out += std::string(i ? "," : "") + "{\"threads\":" + std::to_string(r.threads) +
               ",\"hashrate\":" + json_number(r.hashrate, 0) + ",\"bound_hashrate\":" + json_number(r.bound.hashes_per_s(), 0) +
               ",\"bound_lanes\":" + std::to_string(r.bound.lanes) + ",\"bound_gb_per_s\":" +
               json_number(r.bound.gb_per_s(), 2) + ",\"ratio\":" + json_number(r.ratio(), 3) + "}";
    }
    std::printf("%s]}\n", out.c_str());
}

}  // namespace

void add_bench_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand("bench", "Search hashrate per thread count next to the random-read bound");
    auto o = std::make_shared<Options>();
    sub->add_option("--epoch", o->epoch, "Epoch, 0 to 2047")->capture_default_str()->transform(epoch_value());
    sub->add_option("--threads", o->threads, "Comma list of thread counts (default: 1, half and all processors)")
        ->check(worker_list_value());
    sub->add_option("--batch", o->batch, "Nonces per worker batch")->capture_default_str()->transform(number_value());
    sub->add_option("--seconds", o->seconds, "Measuring time per thread count, for the search and for the bound")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    sub->add_flag("--json", o->json, "One JSON object instead of a table");
    sub->callback([&global, &exit_status, o] {
        if (o->batch == 0) throw usage_error("--batch must be 1 or more");
        const std::vector<unsigned> counts = o->threads.empty() ? default_thread_counts() : parse_thread_list(o->threads);
        const Library& library = open_library(global);
        const LoadedEpoch loaded(library, o->epoch);
        std::fprintf(stderr, "%s\n", loaded.summary().c_str());

        // The bound's region lies on the kind of pages the storage got.
        const uint64_t size = dataset_bytes(o->epoch);
        std::optional<ReadRegion> region;
        if (loaded.hugetlb()) region.emplace(size, true);
        if (!region || !region->ready()) region.emplace(size, false);
        if (!region->ready()) throw ToolError("cannot map " + human_bytes(size) + " for the read bound");

        // The bound splits its time between its lane counts.
        const Seconds window{o->seconds};
        const Seconds lane_window = window / std::size(READ_BOUND_LANES);
        std::vector<Row> rows;
        for (const unsigned t : counts) {
            Row row;
            row.threads = t;
            row.hashrate = search_rate(library, loaded.storage(), t, o->batch, window);
            row.bound = best_read_bound(*region, t, kBoundWarmup, lane_window);
            std::fprintf(stderr, "threads %u: search %s H/s, bound %s H/s\n", t,
                         with_thousands(static_cast<uint64_t>(row.hashrate)).c_str(),
                         with_thousands(static_cast<uint64_t>(row.bound.hashes_per_s())).c_str());
            rows.push_back(row);
        }
        if (o->json)
            print_json(*o, rows, loaded.hugetlb(), region->huge());
        else
            print_table(*o, rows, region->huge());
        exit_status = 0;
    });
}

}  // namespace orvtool
