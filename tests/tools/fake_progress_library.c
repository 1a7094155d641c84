/* A stand-in for the library whose every load generates: it reports progress
 * as a real generation does (-1, then 0.1 to 100.0 in steps of 0.1, then 101)
 * at once, with no file and no dataset behind the descriptor, so that the
 * tool's progress display can be checked without building a DAG. The other
 * exports do nothing. */
#include <stdlib.h>

#include "orvandelix.h"

/* The status first, as the header promises a host. */
struct DagStorage {
    int32_t status;
};

int32_t orvandelix_compat(void) { return 1; }
void orvandelix_get_all_seedhashes(Hash256 *out) { (void)out; }
void orvandelix_hash_one(const DagStorage *storage, Hash256 header, uint64_t nonce, Hash256 *out) {
    (void)storage, (void)header, (void)nonce, (void)out;
}
DagStorage *orvandelix_storage_load(uint64_t epoch, ProgressCallback progress) {
    DagStorage *storage = malloc(sizeof *storage);
    if (storage == NULL) return NULL;
    storage->status = epoch < ORVANDELIX_EPOCH_COUNT ? STORAGE_OK : STORAGE_BAD_EPOCH;
    if (storage->status == STORAGE_OK && progress != NULL) {
        progress(-1.0f);
        for (int tenths = 1; tenths <= 1000; ++tenths) progress((float)tenths / 10.0f);
        progress(101.0f);
    }
    return storage;
}
int32_t orvandelix_storage_is_ok(const DagStorage *storage) { return storage != NULL && storage->status == STORAGE_OK; }
int32_t orvandelix_storage_is_hugetlb(const DagStorage *storage) { (void)storage; return 0; }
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
void orvandelix_thread_done(SearchContext *ctx) { (void)ctx; }
