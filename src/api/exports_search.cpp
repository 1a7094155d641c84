// Exports of the search family. The control calls do nothing when made from
// inside the context's own result callback (see ResultCallback).
#include "orvandelix.h"
#include "search/search_context.h"

extern "C" {

ORVANDELIX_API SearchContext* orvandelix_thread_init(uint64_t batch_size, ResultCallback on_result) {
    return orv::search_context_create(batch_size, on_result);
}

ORVANDELIX_API void orvandelix_thread_set_threads(SearchContext* ctx, uint64_t count) {
    if (ctx->delivering != 0) return;
    orv::set_worker_count(ctx, count);
}

ORVANDELIX_API void orvandelix_thread_update(SearchContext* ctx, DagStorage* storage, uint64_t job_id,
                                             uint64_t reserved, Hash256 header, Hash256 boundary,
                                             uint64_t start_nonce) {
    if (ctx->delivering != 0) return;
    orv::job_publish(ctx, storage, job_id, reserved, header, boundary, start_nonce);
    orv::set_worker_count(ctx, ctx->target_count);
}

ORVANDELIX_API int32_t orvandelix_thread_loop(SearchContext* ctx) {
    if (ctx->delivering != 0) return 0;
    return orv::result_drain(ctx, ctx->results, ctx->running_count);
}

ORVANDELIX_API uint64_t orvandelix_thread_get_hashes(SearchContext* ctx) {
    return ctx->total_hashes.load(std::memory_order_acquire);
}

ORVANDELIX_API void orvandelix_thread_done(SearchContext* ctx) {
    if (ctx->delivering != 0) return;
    orv::set_worker_count(ctx, 0);
    orv::search_context_release(ctx);
}

}  // extern "C"
