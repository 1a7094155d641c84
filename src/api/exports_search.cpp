// Exports of the search family: each passes its arguments to the search
// module's function of the same job (search/search.h).
#include "orvandelix.h"
#include "search/search.h"

extern "C" {

ORVANDELIX_API SearchContext* orvandelix_thread_init(uint64_t batch_size, ResultCallback on_result) {
    return orv::search_context_create(batch_size, on_result);
}

ORVANDELIX_API void orvandelix_thread_set_threads(SearchContext* ctx, uint64_t count) {
    orv::search_set_threads(ctx, count);
}

ORVANDELIX_API void orvandelix_thread_update(SearchContext* ctx, DagStorage* storage, uint64_t job_id,
                                             uint64_t reserved, Hash256 header, Hash256 boundary,
                                             uint64_t start_nonce) {
    orv::search_update(ctx, storage, job_id, reserved, header, boundary, start_nonce);
}

ORVANDELIX_API int32_t orvandelix_thread_loop(SearchContext* ctx) { return orv::search_poll(ctx); }

ORVANDELIX_API uint64_t orvandelix_thread_get_hashes(SearchContext* ctx) { return orv::search_hashes(ctx); }

ORVANDELIX_API void orvandelix_thread_done(SearchContext* ctx) { orv::search_done(ctx); }

}  // extern "C"
