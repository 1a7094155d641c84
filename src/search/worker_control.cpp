// Starting and stopping workers, publishing jobs to them and delivering their
// results to the host: what the control exports do, all on the host's
// controlling thread.
#include "search/search_context.h"
#include "search/wait.h"

namespace orv {
namespace {

// Delivers one take's records, the callbacks marked as such so that the
// control exports they call return at once.
int32_t deliver_taken(SearchContext* ctx, const TakenRecords& taken) {
    ctx->delivering = 1;
    for (uint64_t r = 0; r < taken.count; ++r)
        ctx->on_result(reinterpret_cast<const SearchResult*>(taken.data + r * RESULT_RECORD_BYTES));
    ctx->delivering = 0;
    return static_cast<int32_t>(taken.count);
}

// One pass over the buffers from a rotating start, each taken at most once:
// workers that refill faster than the callback consumes cannot keep a call
// from returning. Adds the hand-overs taken (empty ones too) to *takes.
int32_t deliver_pending(SearchContext* ctx, ResultTripleBuffer* buffers, uint64_t n, uint64_t* takes = nullptr) {
    if (n == 0) return 0;
    ctx->poll_counter += 1;
    const uint64_t start = ctx->poll_counter % n;
    // The pass as two stretches that do not wrap, start .. n - 1 then
    // 0 .. start - 1: a take resumes just after the buffer it took, and
    // never comes round to one tried already.
    const uint64_t stretch_begin[2] = {start, 0};
    const uint64_t stretch_end[2] = {n, start};
    int32_t delivered = 0;
    for (int s = 0; s < 2; ++s) {
        uint64_t next = stretch_begin[s];
        while (next < stretch_end[s]) {
            TakenRecords taken;
            const int64_t found =
                result_take_any(&buffers[next], static_cast<int64_t>(stretch_end[s] - next), 0, &taken);
            if (found < 0) break;
            if (takes != nullptr) *takes += 1;
            delivered += deliver_taken(ctx, taken);
            next += static_cast<uint64_t>(found) + 1;
        }
    }
    return delivered;
}

void start_workers(SearchContext* ctx) {
    for (uint64_t i = ctx->running_count; i < ctx->target_count; ++i) {
        WorkerSlot& w = ctx->workers[i];
        w.hashes.store(0, std::memory_order_relaxed);
        w.stop.store(0, std::memory_order_relaxed);
        w.stopped.store(1, std::memory_order_release);
        // A worker without its work areas or its thread is not started, nor
        // waited for: stop growing, and count only the workers that run (the
        // host reads the count; its next call tries again).
        if (!work_areas_make(&w)) break;
        if (platform::thread_start(&w.thread, search_worker_main, &w) != 0) {
            work_areas_release(&w);
            break;
        }
        while (w.stopped.load(std::memory_order_acquire) != 0) spin_pause();
        ctx->running_count = i + 1;
    }
}

// Stops workers target_count .. running_count - 1. All are told first, so
// that they finish their batches side by side. Until the last has
// acknowledged, the controlling thread delivers what they hand over and takes
// the final hand-over of each that has, sleeping on control_wake (which every
// hand-over and acknowledgement signals) whenever there is nothing to do;
// then it joins them all.
void stop_workers(SearchContext* ctx) {
    const uint64_t first = ctx->target_count;
    const uint64_t end = ctx->running_count;
    for (uint64_t i = first; i < end; ++i) ctx->workers[i].stop.store(1, std::memory_order_seq_cst);
    // Workers without a searchable job sleep until told.
    platform::wake_event_signal(&ctx->worker_wake);

    bool acknowledged[MAX_WORKERS] = {};
    uint64_t left = end - first;
    while (left > 0) {
        // Read before the looks below: a hand-over or an acknowledgement
        // after them moves the count on, and the wait returns at once.
        const uint64_t seen = platform::wake_event_count(&ctx->control_wake);
        // Keep taking the stopping workers' results while they finish: a
        // worker held up by a full buffer could not end otherwise.
        uint64_t takes = 0;
        deliver_pending(ctx, &ctx->results[first], end - first, &takes);
        bool acted = takes != 0;
        for (uint64_t i = first; i < end; ++i) {
            if (acknowledged[i] || ctx->workers[i].stopped.load(std::memory_order_acquire) != 1) continue;
            // The worker's final hand-over lands just before its
            // acknowledgement, and it touches its buffer no more; take it
            // now, or those solutions would never reach the host.
            deliver_pending(ctx, &ctx->results[i], 1);
            acknowledged[i] = true;
            left -= 1;
            acted = true;
        }
        if (acted || left == 0) continue;
        // A hand-over that the pass saw but could not take (its producer held
        // the buffer's lock for a moment) signals nothing more: look again.
        bool pending = false;
        for (uint64_t i = first; i < end && !pending; ++i)
            pending = !acknowledged[i] && ctx->results[i].fresh.load(std::memory_order_acquire) != 0;
        if (pending) {
            spin_pause();
            continue;
        }
        platform::wake_event_wait(&ctx->control_wake, seen, platform::WAIT_FOREVER);
    }
    // Each has acknowledged, and is ending or has ended.
    for (uint64_t i = end; i-- > first;) {
        WorkerSlot& w = ctx->workers[i];
        platform::thread_join(w.thread);
        work_areas_release(&w);
        ctx->running_count = i;
    }
}

// Starts or stops workers until count (clipped to MAX_WORKERS) run; before
// the first job it only records the count.
void set_worker_count(SearchContext* ctx, uint64_t count) {
    ctx->target_count = count > MAX_WORKERS ? MAX_WORKERS : count;
    if (ctx->job_index == -1) return;
    if (ctx->target_count > ctx->running_count) start_workers(ctx);
    else if (ctx->target_count < ctx->running_count) stop_workers(ctx);
}

}  // namespace

int32_t result_drain(SearchContext* ctx, ResultTripleBuffer* buffers, uint64_t n) {
    const int32_t delivered = deliver_pending(ctx, buffers, n);
    if (delivered > 0) return delivered;
    platform::sleep_ms(POLL_INTERVAL_MS);
    spin_pause();
    return 0;
}

void search_set_threads(SearchContext* ctx, uint64_t count) {
    if (ctx->delivering != 0) return;
    set_worker_count(ctx, count);
}

void search_update(SearchContext* ctx, DagStorage* storage, uint64_t job_id, uint64_t reserved,
                   const Hash256& header, const Hash256& boundary, uint64_t start_nonce) {
    if (ctx->delivering != 0) return;
    job_publish(ctx, storage, job_id, reserved, header, boundary, start_nonce);
    // Never below the running count here: this only starts workers (those
    // asked for before the first job), so it delivers nothing.
    set_worker_count(ctx, ctx->target_count);
}

int32_t search_poll(SearchContext* ctx) {
    if (ctx->delivering != 0) return 0;
    return result_drain(ctx, ctx->results, ctx->running_count);
}

void search_done(SearchContext* ctx) {
    if (ctx->delivering != 0) return;
    set_worker_count(ctx, 0);
    search_context_release(ctx);
}

}  // namespace orv
