/*
 * Builds and tears down the memory a search runs in, passes jobs to its workers and tests hashes
 * against a boundary. Creation either returns a context whose events, result buffers and worker
 * slots are wired together, or undoes its partial setup and returns null; it starts no thread. A
 * publication changes the job slot, job_index and the generation under one hold of the job lock,
 * then wakes sleeping workers. Release gives back the buffers and events but leaves the block
 * itself allocated.
 */
#include "search_context.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "search/wait.h"

namespace orv {
namespace {

// True when the word at offset later starts a full cache line after the end
// of the word [earlier, earlier + size): however the block is aligned, the
// two never share a line.
constexpr bool a_line_apart(size_t earlier, size_t size, size_t later) {
    // Measured from the earlier word's last byte, the distance is at least 64: a one-byte word at
    // offset 48 needs later to be 112 or more.
    return later >= earlier + size + CACHE_LINE_BYTES - 1;
}

// The header's orvandelix_thread_running reads the count there.
static_assert(offsetof(SearchContext, running_count) == 0);
static_assert(sizeof(SearchContext::running_count) == sizeof(uint64_t));

static_assert(a_line_apart(offsetof(SearchContext, delivering), sizeof(uint8_t),
                           offsetof(SearchContext, job_generation)),
              "the generation is off the controlling thread's words");
static_assert(a_line_apart(offsetof(SearchContext, job_generation), sizeof(uint64_t),
                           offsetof(SearchContext, total_hashes)),
              "the hash count is off the generation's line");
static_assert(a_line_apart(offsetof(SearchContext, total_hashes), sizeof(uint64_t),
                           offsetof(SearchContext, job_lock)),
              "the lock is off the hash count's line");
static_assert(a_line_apart(offsetof(SearchContext, job_lock), sizeof(uint8_t), offsetof(SearchContext, jobs)),
              "the job slots and their nonce counters are off the lock's line");
static_assert(a_line_apart(offsetof(SearchContext, jobs), sizeof(SearchContext::jobs),
                           offsetof(SearchContext, control_wake)),
              "the controller's wake-up is off the nonce counters' lines");
static_assert(a_line_apart(offsetof(SearchContext, control_wake), sizeof(platform::WakeEvent),
                           offsetof(SearchContext, worker_wake)),
              "the workers' wake-up is off the controller's");
static_assert(a_line_apart(offsetof(SearchContext, worker_wake), sizeof(platform::WakeEvent),
                           offsetof(SearchContext, workers)),
              "the worker slots are off the workers' wake-up");

}  // namespace

SearchContext* search_context_create(uint64_t batch_size, ResultCallback on_result) {
    // A batch of nothing would never hash; the bound keeps each worker's
    // final hashes at 32 MiB.
    if (batch_size == 0 || batch_size > MAX_BATCH) return nullptr;
    void* block = std::calloc(1, sizeof(SearchContext));
    if (block == nullptr) return nullptr;
    // Constructed in place, so the atomics are live objects while the block can still be handed to
    // free.
    auto* ctx = new (block) SearchContext{};
    // With -1 here, the first job_publish computes (-1 + 1) & 3 and fills slot 0.
    ctx->job_index = -1;
    ctx->on_result = on_result;
    if (platform::wake_event_init(&ctx->control_wake) != 0) {
        std::free(block);
        return nullptr;
    }
    if (platform::wake_event_init(&ctx->worker_wake) != 0) {
        platform::wake_event_destroy(&ctx->control_wake);
        std::free(block);
        return nullptr;
    }
    for (uint64_t i = 0; i < MAX_WORKERS; ++i) {
        // A failed init keeps nothing of its own, so only the buffers before it are released: a
        // failure at i = 2 releases 1, then 0.
        if (!result_buffer_init(&ctx->results[i], RESULT_RECORD_BYTES, RESULT_RECORDS_PER_BUFFER)) {
            while (i-- > 0) result_buffer_release(&ctx->results[i]);
            platform::wake_event_destroy(&ctx->worker_wake);
            platform::wake_event_destroy(&ctx->control_wake);
            std::free(block);
            return nullptr;
        }
        // Set after the init, which resets handed_over to null.
        ctx->results[i].handed_over = &ctx->control_wake;
        WorkerSlot& w = ctx->workers[i];
        w.context = ctx;
        w.index = i;
        w.batch_size = batch_size;
        w.stopped.store(1, std::memory_order_relaxed);
        w.results = &ctx->results[i];
    }
    return ctx;
}

void search_context_release(SearchContext* ctx) {
    if (ctx->released != 0) return;
    // The flag protects the events: a buffer release may be repeated, but the event destroys below
    // have no such check.
    ctx->released = 1;
    for (ResultTripleBuffer& buffer : ctx->results) result_buffer_release(&buffer);
    platform::wake_event_destroy(&ctx->worker_wake);
    platform::wake_event_destroy(&ctx->control_wake);
}

uint64_t search_hashes(const SearchContext* ctx) { return ctx->total_hashes.load(std::memory_order_acquire); }

// Not recursive: a thread that already holds the lock would spin here forever.
void job_lock_acquire(SearchContext* ctx) {
    while (ctx->job_lock.exchange(1, std::memory_order_acquire) != 0) spin_pause();
}

void job_lock_release(SearchContext* ctx) { ctx->job_lock.store(0, std::memory_order_release); }

void job_publish(SearchContext* ctx, DagStorage* storage, uint64_t job_id, uint64_t reserved, const Hash256& header,
                 const Hash256& boundary, uint64_t start_nonce) {
    job_lock_acquire(ctx);
    // The mask wraps slot 3 to slot 0 and works only while JOB_SLOTS is a power of two.
    const auto i = static_cast<uint64_t>(ctx->job_index + 1) & (JOB_SLOTS - 1);
    JobSlot& job = ctx->jobs[i];
    job.next_nonce.store(start_nonce, std::memory_order_relaxed);
    job.storage = storage;
    job.job_id = job_id;
    job.reserved = reserved;
    job.header = header;
    job.boundary = boundary;
    ctx->job_index = static_cast<int64_t>(i);
    // Raised before the lock is released, so a worker that sees the new generation and then takes
    // the lock finds the slot complete.
    ctx->job_generation.fetch_add(1, std::memory_order_acq_rel);
    job_lock_release(ctx);
    // Workers without a searchable job sleep until a new one (or a stop).
    platform::wake_event_signal(&ctx->worker_wake);
}

// The first differing byte decides, most significant first: 00 0f ff meets 00 10 00 because 0f is
// below 10 at the second byte.
bool meets_boundary(const Hash256& hash, const Hash256& boundary) {
    for (int i = 0; i < 32; ++i) {
        if (hash.bytes[i] != boundary.bytes[i]) return hash.bytes[i] < boundary.bytes[i];
    }
    // All 32 bytes are equal, and a hash exactly at the boundary counts.
    return true;
}

}  // namespace orv
