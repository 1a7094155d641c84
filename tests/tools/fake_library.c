/* A stand-in for the library with the thirteen exports doing nothing: it
 * answers orvandelix_compat with 0, as on a processor without AVX2, and with
 * FAKE_WITHOUT_THREAD_DONE it lacks one export, as a wrong file would. */
#include <stdlib.h>

#include "orvandelix.h"

int32_t orvandelix_compat(void) { return 0; }
void orvandelix_get_all_seedhashes(Hash256 *out) { (void)out; }
void orvandelix_hash_one(const DagStorage *storage, Hash256 header, uint64_t nonce, Hash256 *out) {
    (void)storage, (void)header, (void)nonce, (void)out;
}
DagStorage *orvandelix_storage_load(uint64_t epoch, ProgressCallback progress) {
    (void)epoch, (void)progress;
    return NULL;
}
int32_t orvandelix_storage_is_ok(const DagStorage *storage) { return storage != NULL; }
int32_t orvandelix_storage_is_hugetlb(const DagStorage *storage) { return storage != NULL; }
void orvandelix_storage_done(DagStorage *storage) { (void)storage; }
SearchContext *orvandelix_thread_init(uint64_t batch_size, ResultCallback on_result) {
    (void)batch_size, (void)on_result;
    return NULL;
}
void orvandelix_thread_set_threads(SearchContext *ctx, uint64_t count) { (void)ctx, (void)count; }
void orvandelix_thread_update(SearchContext *ctx, DagStorage *storage, uint64_t job_id, uint64_t reserved,
                              Hash256 header, Hash256 boundary, uint64_t start_nonce) {
    (void)ctx, (void)storage, (void)job_id, (void)reserved, (void)header, (void)boundary, (void)start_nonce;
}
int32_t orvandelix_thread_loop(SearchContext *ctx) { return ctx != NULL; }
uint64_t orvandelix_thread_get_hashes(SearchContext *ctx) { return ctx != NULL; }
#ifndef FAKE_WITHOUT_THREAD_DONE
void orvandelix_thread_done(SearchContext *ctx) { (void)ctx; }
#endif
