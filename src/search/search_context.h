// The search context: 64 worker slots, the current job published through
// four rotating job slots, one result buffer per worker, the hash counter.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/hashimoto.h"
#include "orvandelix.h"
#include "platform/platform.h"
#include "search/result_buffer.h"
#include "search/search.h"

namespace orv {

constexpr uint64_t MAX_WORKERS = ORVANDELIX_MAX_THREADS;
constexpr uint64_t MAX_BATCH = ORVANDELIX_MAX_BATCH;
constexpr uint64_t JOB_SLOTS = 4;
constexpr uint64_t RESULT_RECORD_BYTES = sizeof(SearchResult);
constexpr uint64_t RESULT_RECORDS_PER_BUFFER = 64;
constexpr uint64_t CACHE_LINE_BYTES = 64;

// Bytes no one touches, between words that different threads write: the
// context comes from malloc, which promises 16-byte alignment only (the host
// frees the block, so it cannot come from an aligned allocation), and a
// full line of distance keeps two words off one cache line at any alignment.
struct CacheLineGap {
    uint8_t unused[CACHE_LINE_BYTES];
};

// One published job. A slot is written only by the publication that makes it
// current and then stays as it is until four further publications; all of it
// is read and written under the job lock.
struct JobSlot {
    // Next nonce to hand out: set by the publication, advanced by each batch
    // claimed for this job.
    std::atomic<uint64_t> next_nonce;
    DagStorage* storage;
    uint64_t job_id;
    uint64_t reserved;  // kept with the job, unused
    Hash256 header;
    Hash256 boundary;
};

}  // namespace orv

struct SearchContext;

struct WorkerSlot {
    SearchContext* context;
    orv::platform::ThreadHandle thread;
    uint64_t index;
    uint64_t batch_size;
    std::atomic<uint64_t> hashes;   // since the worker was last started
    std::atomic<uint64_t> stop;     // 1: stop at the next batch boundary
    // 1 while the worker does not run (from creation, set again before each
    // start, and by the worker as it ends); 0 once it has taken up a job.
    std::atomic<uint64_t> stopped;
    orv::ResultTripleBuffer* results;
    // The worker's work areas: one final hash per nonce of a batch and the
    // evaluation's scratch. Had by the controlling thread before the worker
    // starts, so that a worker without them never runs, and released after
    // it has ended.
    Hash256* finals;
    orv::HashimotoWork* work;
};

struct SearchContext {
    // The controlling thread's own, apart from job_index, which workers read
    // under job_lock when they take up a job.
    // Workers 0 .. running_count - 1 run. First, for the header's
    // orvandelix_thread_running.
    uint64_t running_count;
    uint64_t target_count;   // last requested count, clipped to MAX_WORKERS
    uint64_t poll_counter;
    int64_t job_index;  // slot of the current job; -1 before the first
    ResultCallback on_result;
    // 1 while on_result runs. Control calls made from inside the callback
    // return at once: a nested stop would join a worker twice, a nested poll
    // would take the buffer being delivered.
    uint8_t delivering;
    // 1 once search_context_release has run: the buffers and events are gone.
    uint8_t released;

    // Each worker reads the generation, adds to the hash count and takes the
    // lock once per batch, and the host reads the count from any thread: a
    // line each, so that no one's writes evict what the others read.
    orv::CacheLineGap gap_before_generation;
    std::atomic<uint64_t> job_generation;  // jobs published so far
    orv::CacheLineGap gap_before_hashes;
    std::atomic<uint64_t> total_hashes;
    orv::CacheLineGap gap_before_lock;
    std::atomic<uint8_t> job_lock;  // held for every access to the job slots and to write job_index
    orv::CacheLineGap gap_before_jobs;
    orv::JobSlot jobs[orv::JOB_SLOTS];

    // What the controlling thread waits on while it stops workers: each
    // worker signals it after a hand-over of results and after acknowledging
    // its stop. Apart from the job slots, whose counters every batch writes.
    orv::CacheLineGap gap_before_control_wake;
    orv::platform::WakeEvent control_wake;
    // What a worker without a searchable job waits on: the controlling thread
    // signals it after setting stop flags and after publishing a job.
    orv::CacheLineGap gap_before_worker_wake;
    orv::platform::WakeEvent worker_wake;
    orv::CacheLineGap gap_after_wakes;

    WorkerSlot workers[orv::MAX_WORKERS];
    orv::ResultTripleBuffer results[orv::MAX_WORKERS];
};

namespace orv {

// Releases the result buffers and the wake-up events (every worker must be
// stopped); a second call does nothing.
void search_context_release(SearchContext* ctx);

// Makes (storage, job_id, reserved, header, boundary, start_nonce) the
// current job in the slot after the current one.
void job_publish(SearchContext* ctx, DagStorage* storage, uint64_t job_id, uint64_t reserved, const Hash256& header,
                 const Hash256& boundary, uint64_t start_nonce);

void job_lock_acquire(SearchContext* ctx);
void job_lock_release(SearchContext* ctx);

// The worker thread's routine; arg is its WorkerSlot, whose work areas are had.
void* search_worker_main(void* arg);

// Gives the slot its work areas for a batch of its batch size; false, with
// none held, when they cannot be had.
bool work_areas_make(WorkerSlot* slot);
// Releases the slot's work areas, if any.
void work_areas_release(WorkerSlot* slot);

// For tests only (not exported, null otherwise): when set, every worker calls
// it after its look at the job generation and before it claims a batch, so a
// test can hold a worker there while jobs are published, or watch its stop
// flag while it still runs.
extern std::atomic<void (*)(WorkerSlot*)> before_batch_claim;

// True when hash, read as a 256-bit big-endian number, is at or below boundary.
bool meets_boundary(const Hash256& hash, const Hash256& boundary);

// Delivers the records handed over in buffers[0 .. n - 1] to on_result, each
// buffer taken at most once; sleeps POLL_INTERVAL_MS and returns 0 when there
// were none.
int32_t result_drain(SearchContext* ctx, ResultTripleBuffer* buffers, uint64_t n);

}  // namespace orv
