#include "bench_library_search.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "bench_job.h"
#include "hex.h"
#include "session.h"

namespace orvtool {
namespace {

using Clock = std::chrono::steady_clock;

// orvandelix_thread_loop sleeps 16 ms when nothing came; nearer the end of
// the slice than this the remainder is slept instead, so that the slice
// ends on time.
constexpr std::chrono::milliseconds kLoopMargin{20};

// BENCH_BOUNDARY finds nothing: no result arrives.
void ignore_result(const SearchResult*) {}

}  // namespace

LibrarySearch::LibrarySearch(const Library& library, DagStorage* storage, uint64_t batch)
    : library_(library), ctx_(library.fn.thread_init(batch, ignore_result)) {
    if (ctx_ == nullptr) throw ToolError("cannot create a search context: out of memory");
    // No worker runs until the first slice asks for them.
    library_.fn.thread_set_threads(ctx_, 0);
    library_.fn.thread_update(ctx_, storage, 1, 0, BENCH_HEADER, BENCH_BOUNDARY, 0);
}

LibrarySearch::~LibrarySearch() {
    library_.fn.thread_done(ctx_);
    std::free(ctx_);
}

double LibrarySearch::slice(unsigned threads, std::chrono::duration<double> span,
                            const std::atomic<int>* stop_requests) {
    library_.fn.thread_set_threads(ctx_, threads);
    const uint64_t running = orvandelix_thread_running(ctx_);
    if (running < threads) {
        library_.fn.thread_set_threads(ctx_, 0);
        throw ToolError("only " + std::to_string(running) + " of " + counted(threads, "search worker") +
                        " could be started (out of memory or threads?)");
    }
    const uint64_t first = library_.fn.thread_get_hashes(ctx_);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(span);
    for (Clock::time_point now = start; now < end && stop_requests->load() == 0; now = Clock::now()) {
        if (end - now > kLoopMargin)
            library_.fn.thread_loop(ctx_);
        else
            std::this_thread::sleep_for(end - now);
    }
    const uint64_t last = library_.fn.thread_get_hashes(ctx_);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    library_.fn.thread_set_threads(ctx_, 0);
    return seconds > 0 ? static_cast<double>(last - first) / seconds : 0;
}

}  // namespace orvtool
