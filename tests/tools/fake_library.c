/* A stand-in for the library with the thirteen exports doing nothing: it
 * answers orvandelix_compat with 0, as on a processor without AVX2, and with
 * FAKE_WITHOUT_THREAD_DONE it lacks one export, as a wrong file would.
 * With FAKE_PROGRESS it accepts the processor and every load generates at
 * once, reporting progress as a real generation does, so that the tool's
 * progress display can be checked without building a DAG.
 * With FAKE_RECORDING it is a library that works without a dataset: it
 * accepts the processor, loads any epoch at once, searches without ever
 * finding a nonce, and appends one line per call that matters to the file
 * named by ORVANDELIX_FAKE_CALLS, so a test can check what a host called and
 * in what order; the load of the epoch ORVANDELIX_FAKE_SLOW_LOAD_EPOCH names
 * takes ten minutes. */
#include <stdlib.h>

#include "orvandelix.h"

#ifdef FAKE_RECORDING
#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Plausible blocks: the status first, as in the real descriptor. */
struct DagStorage {
    int32_t status;
    uint64_t epoch;
    int32_t released;
};

struct SearchContext {
    uint64_t batch_size;
    ResultCallback on_result;
    uint64_t workers;
    int32_t done;
    _Atomic uint64_t hashes;
};

static pthread_mutex_t fake_lock = PTHREAD_MUTEX_INITIALIZER;
/* Workers set on contexts not yet done, so that storage_done can tell
 * whether a search could still be reading the storage. */
static uint64_t fake_live_workers;

/* One line per call, each appended and flushed on its own: a host that
 * crashes later still leaves every call it made in the file. */
static void record(const char *format, ...) {
    const char *path = getenv("ORVANDELIX_FAKE_CALLS");
    if (path == NULL || path[0] == '\0') return;
    pthread_mutex_lock(&fake_lock);
    FILE *file = fopen(path, "a");
    if (file != NULL) {
        va_list args;
        va_start(args, format);
        vfprintf(file, format, args);
        va_end(args);
        fputc('\n', file);
        fclose(file);
    }
    pthread_mutex_unlock(&fake_lock);
}

int32_t orvandelix_compat(void) { return 1; }

void orvandelix_get_all_seedhashes(Hash256 *out) {
    for (uint64_t epoch = 0; epoch < ORVANDELIX_EPOCH_COUNT; ++epoch) {
        memset(out[epoch].bytes, 0, sizeof out[epoch].bytes);
        for (int i = 0; i < 8; ++i) out[epoch].bytes[i] = (uint8_t)(epoch >> (8 * i));
    }
}

void orvandelix_hash_one(const DagStorage *storage, Hash256 header, uint64_t nonce, Hash256 *out) {
    (void)storage, (void)header, (void)nonce, (void)out;
}

DagStorage *orvandelix_storage_load(uint64_t epoch, ProgressCallback progress) {
    record("storage_load %" PRIu64, epoch);
    /* ORVANDELIX_FAKE_SLOW_LOAD_EPOCH: that epoch's load generates and stays
     * at 41.5 % for ten minutes, as a generation may: far longer than any
     * stop that does not wait for it, however busy the machine. */
    const char *slow = getenv("ORVANDELIX_FAKE_SLOW_LOAD_EPOCH");
    if (slow != NULL && slow[0] != '\0' && strtoull(slow, NULL, 10) == epoch) {
        if (progress != NULL) {
            progress(-1.0f);
            progress(41.5f);
        }
        const struct timespec ten_minutes = {600, 0};
        nanosleep(&ten_minutes, NULL);
    }
    DagStorage *storage = malloc(sizeof *storage);
    if (storage == NULL) return NULL;
    storage->status = epoch < ORVANDELIX_EPOCH_COUNT ? STORAGE_OK : STORAGE_BAD_EPOCH;
    storage->epoch = epoch;
    storage->released = 0;
    return storage;
}

int32_t orvandelix_storage_is_ok(const DagStorage *storage) {
    return storage != NULL && storage->status == STORAGE_OK;
}
int32_t orvandelix_storage_is_hugetlb(const DagStorage *storage) {
    (void)storage;
    return 0;
}

void orvandelix_storage_done(DagStorage *storage) {
    pthread_mutex_lock(&fake_lock);
    const uint64_t workers = fake_live_workers;
    pthread_mutex_unlock(&fake_lock);
    if (storage == NULL) {
        record("storage_done none workers=%" PRIu64, workers);
        return;
    }
    record("storage_done %" PRIu64 " workers=%" PRIu64, storage->epoch, workers);
    storage->released = 1;
}

SearchContext *orvandelix_thread_init(uint64_t batch_size, ResultCallback on_result) {
    record("thread_init %" PRIu64, batch_size);
    SearchContext *ctx = malloc(sizeof *ctx);
    if (ctx == NULL) return NULL;
    ctx->batch_size = batch_size;
    ctx->on_result = on_result;
    ctx->workers = 0;
    ctx->done = 0;
    atomic_init(&ctx->hashes, 0);
    return ctx;
}

static void set_workers(SearchContext *ctx, uint64_t count) {
    pthread_mutex_lock(&fake_lock);
    fake_live_workers = fake_live_workers - ctx->workers + count;
    ctx->workers = count;
    pthread_mutex_unlock(&fake_lock);
}

void orvandelix_thread_set_threads(SearchContext *ctx, uint64_t count) {
    record("set_threads %" PRIu64, count);
    if (!ctx->done) set_workers(ctx, count);
}

void orvandelix_thread_update(SearchContext *ctx, DagStorage *storage, uint64_t job_id, uint64_t reserved,
                              Hash256 header, Hash256 boundary, uint64_t start_nonce) {
    (void)ctx, (void)reserved, (void)header, (void)boundary, (void)start_nonce;
    if (storage == NULL)
        record("update %" PRIu64 " none", job_id);
    else
        record("update %" PRIu64 " %" PRIu64, job_id, storage->epoch);
}

/* A real loop blocks until results arrive or a timeout passes; this one
 * never finds any, but the hashes grow with the workers. */
int32_t orvandelix_thread_loop(SearchContext *ctx) {
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
    pthread_mutex_lock(&fake_lock);
    const uint64_t workers = ctx->workers;
    pthread_mutex_unlock(&fake_lock);
    atomic_fetch_add(&ctx->hashes, 1000 * workers);
    return 1;
}

uint64_t orvandelix_thread_get_hashes(SearchContext *ctx) { return atomic_load(&ctx->hashes); }

void orvandelix_thread_done(SearchContext *ctx) {
    record("thread_done");
    set_workers(ctx, 0);
    ctx->done = 1;
}

#else
#ifdef FAKE_PROGRESS
/* The status first, as the header promises a host. */
struct DagStorage {
    int32_t status;
};

int32_t orvandelix_compat(void) { return 1; }
/* Every load generates: progress as a real generation reports it (-1, then
 * 0.1 to 100.0 in steps of 0.1, then 101), at once, with no file and no
 * dataset behind the descriptor. */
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
#else
int32_t orvandelix_compat(void) { return 0; }
DagStorage *orvandelix_storage_load(uint64_t epoch, ProgressCallback progress) {
    (void)epoch, (void)progress;
    return NULL;
}
int32_t orvandelix_storage_is_ok(const DagStorage *storage) { return storage != NULL; }
int32_t orvandelix_storage_is_hugetlb(const DagStorage *storage) { return storage != NULL; }
#endif
void orvandelix_get_all_seedhashes(Hash256 *out) { (void)out; }
void orvandelix_hash_one(const DagStorage *storage, Hash256 header, uint64_t nonce, Hash256 *out) {
    (void)storage, (void)header, (void)nonce, (void)out;
}
/* The host frees the descriptor itself, after this. */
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
#endif
