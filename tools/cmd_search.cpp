// orvandelix search: one job on the library's workers, each hit as a JSON
// line on standard output, then a closing line with the hashrate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli_options.h"
#include "commands.h"
#include "hex.h"
#include "json.h"
#include "large_page_reserve.h"
#include "stop_request.h"
#include "tool_os.h"

namespace orvtool {
namespace {

using Clock = std::chrono::steady_clock;

// The result callback has no user pointer; one search runs per process.
struct Hits {
    // UINT64_MAX stands for no limit. print_hit never lets printed pass this value, so with
    // --count 3 a fourth hit is dropped without being counted.
    uint64_t limit = UINT64_MAX;
    uint64_t printed = 0;
};
Hits g_hits;

void print_hit(const SearchResult* r) {
    if (g_hits.printed >= g_hits.limit) return;  // past --count: found while stopping
    ++g_hits.printed;
    std::printf("{\"job_id\":%llu,\"nonce\":%llu,\"nonce_hex\":\"0x%016llx\",\"final_hash\":\"%s\"}\n",
                static_cast<unsigned long long>(r->job_id), static_cast<unsigned long long>(r->nonce),
                static_cast<unsigned long long>(r->nonce), to_hex(r->final_hash).c_str());
    // Standard output to a pipe or file is normally fully buffered; without the flush a reader
    // would see hits late, in blocks.
    std::fflush(stdout);
}

// Raising the reserve may take the kernel seconds of compaction: a stop
// meanwhile gives back what was added and ends the command as in a load.
void on_stop_while_raising(StopSignal signal) { end_cut_short_now(signal, nullptr); }

// Whether the first hashes nonces from start went past 2^64 - 1: a job's
// nonces wrap around to 0, and the nonces after that repeat a long search's.
bool nonces_wrapped(uint64_t start, uint64_t hashes) { return hashes != 0 && hashes - 1 > UINT64_MAX - start; }

struct SearchOptions {
    uint64_t epoch = 0;
    std::string header;
    std::string boundary;
    uint64_t difficulty = 0;
    uint64_t start = 0;
    uint64_t threads = 0;
    uint64_t batch = 256;
    double seconds = 10;
    uint64_t count = 0;
    bool reserve_huge_pages = false;
};

}  // namespace

void add_search_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand("search", "Search nonces of one job; each hit and the hashrate as JSON lines (builds the epoch's DAG file first when no valid one exists, saying its size and expected time)");
    auto o = std::make_shared<SearchOptions>();
    o->threads = default_worker_count();
    sub->add_option("--epoch", o->epoch, "Epoch, 0 to 2047")->required()->transform(epoch_value());
    sub->add_option("--header", o->header, "Header hash: 64 hex digits, optional 0x")->required()->check(hash_value());
    CLI::Option* boundary =
        sub->add_option("--boundary", o->boundary, "Hit when the final hash is at or below this (64 hex, big-endian)")
            ->check(hash_value());
    CLI::Option* difficulty =
        sub->add_option("--difficulty", o->difficulty, "Boundary = floor((2^256 - 1) / D), D >= 1")
            ->transform(number_value());
    boundary->excludes(difficulty);
    sub->add_option("--start", o->start, "First nonce (default 0)")->transform(number_value());
    sub->add_option("--threads", o->threads,
                    "Workers, 1 to " + std::to_string(ORVANDELIX_MAX_THREADS) + " (default: the processors usable)")
        ->capture_default_str()
        ->transform(number_value());
    sub->add_option("--batch", o->batch, batch_help())->capture_default_str()->transform(batch_value());
    CLI::Option* seconds =
        sub->add_option("--seconds", o->seconds, "Stop after this long (without it, --count alone has no time limit)")
            ->capture_default_str()
            ->transform(seconds_value());
    CLI::Option* count =
        sub->add_option("--count", o->count, "Stop after this many hits, or at --seconds when given, whichever is first")
            ->transform(number_value());
    sub->add_flag("--reserve-huge-pages", o->reserve_huge_pages,
                  "As root: raise the large-page reserve by what the epoch lacks for the search, and give back "
                  "exactly that at the end (Linux)");

    sub->callback([&global, &exit_status, o, boundary, difficulty, seconds, count] {
        if (boundary->count() == 0 && difficulty->count() == 0) throw usage_error("search needs --boundary or --difficulty");
        if (difficulty->count() != 0 && o->difficulty == 0) throw usage_error("--difficulty must be 1 or more");
        if (o->threads == 0 || o->threads > ORVANDELIX_MAX_THREADS)
            throw usage_error("--threads must be 1 to " + std::to_string(ORVANDELIX_MAX_THREADS) + ", got " +
                              std::to_string(o->threads));
        if (count->count() != 0 && o->count == 0) throw usage_error("--count must be 1 or more");
        const bool timed = seconds->count() != 0 || count->count() == 0;
        const Hash256 header = *parse_hash256(o->header);
        const Hash256 target = boundary->count() != 0 ? *parse_hash256(o->boundary) : boundary_of_difficulty(o->difficulty);

        if (o->reserve_huge_pages)
            if (const std::string refusal = reserve_option_refusal(); !refusal.empty()) throw ToolError(refusal);

        const Library& library = open_library(global);
        // Before the storage: given back once it is released.
        std::optional<ReserveLoan> loan;
        if (o->reserve_huge_pages) loan.emplace("for the search");
        LoadedEpoch::Options load;
        // Once the plan holds (a load the disk refuses needs no pages).
        load.before_library = [&](const LoadPlan&) {
            const StopRequestScope raising(on_stop_while_raising);
            const LargePagesBeforeLoad pages =
                large_pages_before_load(o->epoch, huge_pages_of_epoch(o->epoch), loan ? &*loan : nullptr);
            if (!pages.refused.empty()) std::fprintf(stderr, "orvandelix: warning: %s\n", pages.refused.c_str());
            if (!pages.hint.empty()) std::fprintf(stderr, "%s\n", pages.hint.c_str());
            return true;
        };
        const LoadedEpoch loaded(library, o->epoch, load);
        // A stop ends the search as its time would, whatever the signal
        // (stop_request.h); taken from the load's end on, so that one that
        // comes as the search starts still gives back what was lent.
        const StopRequestScope stop;
        std::fprintf(stderr, "%s\nsearching with %s, batch %llu, boundary %s\n", loaded.summary().c_str(),
                     counted(o->threads, "thread").c_str(), static_cast<unsigned long long>(o->batch),
                     to_hex(target).c_str());

        g_hits = Hits{count->count() != 0 ? o->count : UINT64_MAX, 0};
        SearchContext* ctx = library.fn.thread_init(o->batch, print_hit);
        if (ctx == nullptr) throw ToolError("cannot create a search context: out of memory");

        const Clock::time_point start = Clock::now();
        const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o->seconds));
        library.fn.thread_set_threads(ctx, o->threads);
        library.fn.thread_update(ctx, loaded.storage(), 1, 0, header, target, o->start);
        bool wrap_told = false;
        const auto tell_wrap = [&](uint64_t hashes) {
            if (wrap_told || !nonces_wrapped(o->start, hashes)) return;
            wrap_told = true;
            std::fprintf(stderr, "orvandelix: notice: the nonces passed 2^64 - 1 and go on from 0\n");
            std::fflush(stderr);
        };
        while (stop_requests() == 0 && g_hits.printed < g_hits.limit && (!timed || Clock::now() < deadline)) {
            library.fn.thread_loop(ctx);
            tell_wrap(library.fn.thread_get_hashes(ctx));
        }
        // Stopping delivers what the workers still hold; the counter is
        // final once they have exited.
        library.fn.thread_set_threads(ctx, 0);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const uint64_t hashes = library.fn.thread_get_hashes(ctx);
        tell_wrap(hashes);
        library.fn.thread_done(ctx);
        std::free(ctx);

        std::printf("{\"hashes\":%llu,\"seconds\":%s,\"hashrate\":%s,\"found\":%llu,\"threads\":%llu,\"batch\":%llu,"
                    "\"interrupted\":%s}\n",
                    static_cast<unsigned long long>(hashes), json_number(elapsed, 3).c_str(),
                    json_number(elapsed > 0 ? static_cast<double>(hashes) / elapsed : 0, 0).c_str(),
                    static_cast<unsigned long long>(g_hits.printed), static_cast<unsigned long long>(o->threads),
                    static_cast<unsigned long long>(o->batch), stop_requests() != 0 ? "true" : "false");
        std::fflush(stdout);
        exit_status = 0;
    });
}

}  // namespace orvtool
