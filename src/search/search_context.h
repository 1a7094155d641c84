// The search context: 64 worker slots, the current job published through
// four rotating job slots, one result buffer per worker, the hash counter.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/hashimoto.h"
#include "orvandelix.h"
#include "search/result_buffer.h"
#include "storage/platform/platform.h"

namespace orv {

constexpr uint64_t MAX_WORKERS = 64;
constexpr uint64_t JOB_SLOTS = 4;
constexpr uint64_t RESULT_RECORD_BYTES = sizeof(SearchResult);
constexpr uint64_t RESULT_RECORDS_PER_BUFFER = 64;
constexpr uint32_t IDLE_WAIT_MS = 16;

}  // namespace orv

struct SearchContext;

struct WorkerSlot {
    SearchContext* context;
    orv::platform::ThreadHandle thread;
    uint64_t index;
    uint64_t batch_size;
    std::atomic<uint64_t> hashes;  // since the worker was last started
    std::atomic<uint64_t> stop;    // 1: stop at the next batch boundary
    std::atomic<uint64_t> state;   // 1: not running; 0: running (set at each job pickup)
    orv::ResultTripleBuffer* results;
};

struct SearchContext {
    uint64_t running_count;  // workers 0 .. running_count - 1 run
    uint64_t target_count;   // last requested count, clipped to MAX_WORKERS
    std::atomic<uint64_t> job_generation;
    std::atomic<uint8_t> job_lock;
    // The current job; written by the publication and read by workers, both
    // under job_lock.
    DagStorage* cur_storage;
    uint64_t* cur_job_id;
    uint64_t* cur_reserved;
    Hash256* cur_header;
    Hash256* cur_boundary;
    std::atomic<uint64_t>* cur_nonce;
    std::atomic<uint64_t> total_hashes;
    WorkerSlot workers[orv::MAX_WORKERS];
    orv::ResultTripleBuffer results[orv::MAX_WORKERS];
    uint64_t poll_counter;
    int64_t job_index;  // slot of the current job; -1 before the first
    DagStorage* storage_slots[orv::JOB_SLOTS];
    uint64_t job_id_slots[orv::JOB_SLOTS];
    uint64_t reserved_slots[orv::JOB_SLOTS];
    Hash256 header_slots[orv::JOB_SLOTS];
    Hash256 boundary_slots[orv::JOB_SLOTS];
    // Next nonce to hand out; set by the publication and advanced by
    // workers, all under job_lock.
    std::atomic<uint64_t> nonce_slots[orv::JOB_SLOTS];
    ResultCallback on_result;
    // 1 while on_result runs. Control calls made from inside the callback
    // return at once: a nested stop would join a worker twice, a nested poll
    // would take the buffer being delivered. The controlling thread alone
    // reads and writes it.
    uint8_t delivering;
};

namespace orv {

// A new context with every worker slot filled and no job; null if its memory
// cannot be had. The block comes from malloc: the host frees it after
// search_context_release.
SearchContext* search_context_create(uint64_t batch_size, ResultCallback on_result);
// Releases the result buffers (every worker must be stopped).
void search_context_release(SearchContext* ctx);

// Makes (storage, job_id, reserved, header, boundary, start_nonce) the
// current job in the slot after the current one.
void job_publish(SearchContext* ctx, DagStorage* storage, uint64_t job_id, uint64_t reserved, const Hash256& header,
                 const Hash256& boundary, uint64_t start_nonce);

void job_lock_acquire(SearchContext* ctx);
void job_lock_release(SearchContext* ctx);

// The worker thread's routine; arg is its WorkerSlot.
void* search_worker_main(void* arg);

// For tests only (not exported, null otherwise): when set, every worker calls
// it after its look at the job generation and before it claims a batch, so a
// test can hold a worker there while jobs are published.
extern std::atomic<void (*)(WorkerSlot*)> before_batch_claim;

// True when hash, read as a 256-bit big-endian number, is at or below boundary.
bool meets_boundary(const Hash256& hash, const Hash256& boundary);

// Starts or stops workers until count (clipped to MAX_WORKERS) run; before
// the first job it only records the count.
void set_worker_count(SearchContext* ctx, uint64_t count);

// Delivers the records handed over in buffers[0 .. n - 1] to on_result, each
// buffer taken at most once; sleeps IDLE_WAIT_MS and returns 0 when there
// were none.
int32_t result_drain(SearchContext* ctx, ResultTripleBuffer* buffers, uint64_t n);

}  // namespace orv
