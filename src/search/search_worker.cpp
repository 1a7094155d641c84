// The worker thread: takes up the current job, then searches it in batches
// of consecutive nonces until it is told to stop or a new job appears.
#include <cstring>

#include "search/search_context.h"
#include "search/wait.h"
#include "storage/dag_storage.h"

namespace orv {
namespace {

// What a worker keeps of the job it searches, copied under the job lock: a
// job slot is reused after four further publications, which can happen
// during one long batch (or while the worker is preempted), so the slot is
// read later only under the lock and only while it still holds this job.
struct JobView {
    uint64_t seen_generation;
    FullDataset dataset;
    uint64_t job_id;
    Hash256 header;
    Hash256 boundary;
    std::atomic<uint64_t>* next_nonce;  // touched only through claim_batch
};

JobView take_up_job(SearchContext* ctx) {
    JobView job;
    job_lock_acquire(ctx);
    job.seen_generation = ctx->job_generation.load(std::memory_order_acquire);
    JobSlot& current = ctx->jobs[ctx->job_index];
    job.dataset = current.storage != nullptr ? current.storage->dataset : FullDataset{};
    job.job_id = current.job_id;
    job.header = current.header;
    job.boundary = current.boundary;
    job.next_nonce = &current.next_nonce;
    job_lock_release(ctx);
    return job;
}

// Takes the next batch of the job taken up, into *start; false when a newer
// job was published since, and nothing was taken. The generation is checked
// and the counter advanced under the lock that every publication holds, so a
// slot handed to a newer job is never drawn from for an old one.
bool claim_batch(SearchContext* ctx, const JobView& job, uint64_t batch_size, uint64_t* start) {
    job_lock_acquire(ctx);
    const bool current = ctx->job_generation.load(std::memory_order_relaxed) == job.seen_generation;
    if (current) {
        *start = job.next_nonce->load(std::memory_order_relaxed);
        job.next_nonce->store(*start + batch_size, std::memory_order_relaxed);
    }
    job_lock_release(ctx);
    return current;
}

bool searchable(const FullDataset& dataset) { return dataset.page_count != 0 && dataset.data != nullptr; }

void report_hits(WorkerSlot* slot, const JobView& job, uint64_t start, const Hash256* finals, uint64_t count) {
    bool any = false;
    for (uint64_t j = 0; j < count; ++j) {
        if (!meets_boundary(finals[j], job.boundary)) continue;
        SearchResult record;
        record.job_id = job.job_id;
        record.header = job.header;
        record.nonce = start + j;
        record.final_hash = finals[j];
        result_buffer_push(slot->results, &record);
        any = true;
    }
    // Records left from earlier batches go out as soon as the host allows,
    // not only with the next hit. Without any, there is nothing to hand over.
    if (!any && result_buffer_held(slot->results) != 0) result_buffer_publish(slot->results, 0);
}

}  // namespace

std::atomic<void (*)(WorkerSlot*)> before_batch_claim{nullptr};

void work_areas_release(WorkerSlot* slot) {
    platform::aligned_release(slot->finals);
    platform::aligned_release(slot->work);
    slot->finals = nullptr;
    slot->work = nullptr;
}

bool work_areas_make(WorkerSlot* slot) {
    constexpr uint64_t ALIGN = 64;
    static_assert(MAX_BATCH <= (UINT64_MAX - ALIGN) / sizeof(Hash256), "the largest batch's size fits");
    const uint64_t finals_bytes = (slot->batch_size * sizeof(Hash256) + ALIGN - 1) / ALIGN * ALIGN;
    constexpr uint64_t work_bytes = (sizeof(HashimotoWork) + ALIGN - 1) / ALIGN * ALIGN;
    slot->finals = static_cast<Hash256*>(platform::aligned_allocate(ALIGN, finals_bytes));
    slot->work = static_cast<HashimotoWork*>(platform::aligned_allocate(ALIGN, work_bytes));
    if (slot->finals != nullptr && slot->work != nullptr) return true;
    work_areas_release(slot);
    return false;
}

void* search_worker_main(void* arg) {
    auto* slot = static_cast<WorkerSlot*>(arg);
    SearchContext* ctx = slot->context;
    const uint64_t batch_size = slot->batch_size;
    for (;;) {
        JobView job = take_up_job(ctx);
        slot->stopped.store(0, std::memory_order_seq_cst);

        // A job without a loaded dataset (a failed load, a released storage)
        // is not searched; the worker still answers stop requests and new
        // jobs, sleeping between looks until the controlling thread signals
        // either.
        const bool can_search = searchable(job.dataset);

        bool stopping = false;
        for (;;) {
            // Read before the looks below, so that a signal after them is not lost.
            const uint64_t seen = can_search ? 0 : platform::wake_event_count(&ctx->worker_wake);
            if (slot->stop.load(std::memory_order_acquire) != 0) {
                stopping = true;
                break;
            }
            if (ctx->job_generation.load(std::memory_order_acquire) != job.seen_generation) break;
            if (!can_search) {
                platform::wake_event_wait(&ctx->worker_wake, seen, platform::WAIT_FOREVER);
                continue;
            }
            if (auto* hook = before_batch_claim.load(std::memory_order_acquire)) hook(slot);
            uint64_t start = 0;
            if (!claim_batch(ctx, job, batch_size, &start)) break;
            hashimoto_batch(&job.dataset, job.header, start, batch_size, slot->finals, slot->work);
            report_hits(slot, job, start, slot->finals, batch_size);
            slot->hashes.fetch_add(batch_size, std::memory_order_relaxed);
            ctx->total_hashes.fetch_add(batch_size, std::memory_order_relaxed);
        }
        if (stopping) break;
    }
    // Everything still held goes to the host before the stop is acknowledged
    // (waiting, if need be, for the controlling thread to take the hand-over
    // before); the controlling thread waits for the acknowledgement.
    if (result_buffer_held(slot->results) != 0) result_buffer_publish(slot->results, 1);
    slot->stopped.store(1, std::memory_order_seq_cst);
    platform::wake_event_signal(&ctx->control_wake);
    return nullptr;
}

}  // namespace orv
