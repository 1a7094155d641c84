#include "search_context.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "search/spin.h"

namespace orv {

SearchContext* search_context_create(uint64_t batch_size, ResultCallback on_result) {
    void* block = std::calloc(1, sizeof(SearchContext));
    if (block == nullptr) return nullptr;
    auto* ctx = new (block) SearchContext{};
    ctx->job_index = -1;
    ctx->on_result = on_result;
    for (uint64_t i = 0; i < MAX_WORKERS; ++i) {
        if (!result_buffer_init(&ctx->results[i], RESULT_RECORD_BYTES, RESULT_RECORDS_PER_BUFFER)) {
            while (i-- > 0) result_buffer_release(&ctx->results[i]);
            std::free(block);
            return nullptr;
        }
        WorkerSlot& w = ctx->workers[i];
        w.context = ctx;
        w.index = i;
        w.batch_size = batch_size;
        w.results = &ctx->results[i];
    }
    return ctx;
}

void search_context_release(SearchContext* ctx) {
    for (ResultTripleBuffer& buffer : ctx->results) result_buffer_release(&buffer);
}

void job_lock_acquire(SearchContext* ctx) {
    while (ctx->job_lock.exchange(1, std::memory_order_acquire) != 0) spin_pause();
}

void job_lock_release(SearchContext* ctx) { ctx->job_lock.store(0, std::memory_order_release); }

void job_publish(SearchContext* ctx, DagStorage* storage, uint64_t job_id, uint64_t reserved, const Hash256& header,
                 const Hash256& boundary, uint64_t start_nonce) {
    job_lock_acquire(ctx);
    const auto i = static_cast<uint64_t>(ctx->job_index + 1) & (JOB_SLOTS - 1);
    ctx->storage_slots[i] = storage;
    ctx->job_id_slots[i] = job_id;
    ctx->reserved_slots[i] = reserved;
    ctx->header_slots[i] = header;
    ctx->boundary_slots[i] = boundary;
    ctx->nonce_slots[i].store(start_nonce, std::memory_order_relaxed);
    ctx->cur_storage = storage;
    ctx->cur_job_id = &ctx->job_id_slots[i];
    ctx->cur_reserved = &ctx->reserved_slots[i];
    ctx->cur_header = &ctx->header_slots[i];
    ctx->cur_boundary = &ctx->boundary_slots[i];
    ctx->cur_nonce = &ctx->nonce_slots[i];
    ctx->job_index = static_cast<int64_t>(i);
    ctx->job_generation.fetch_add(1, std::memory_order_acq_rel);
    job_lock_release(ctx);
}

bool meets_boundary(const Hash256& hash, const Hash256& boundary) {
    for (int i = 0; i < 32; ++i) {
        if (hash.bytes[i] != boundary.bytes[i]) return hash.bytes[i] < boundary.bytes[i];
    }
    return true;
}

}  // namespace orv
