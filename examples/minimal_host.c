/*
 * A minimal mining host: load an epoch, publish one job, collect what the
 * workers find for a few seconds, print the hashrate.
 *
 *   minimal_host [epoch [seconds [threads]]]
 *
 * The epoch's DAG file is built on first use (epoch 0: 1 GiB, about half a
 * minute) under $USERPROFILE or $HOME, and reused afterwards.
 */
#include <orvandelix.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static unsigned long long found;

/* Runs on this thread, inside orvandelix_thread_loop: copy what you keep. */
static void on_result(const SearchResult *result) {
    found += 1;
    if (found <= 3) {
        printf("job %llu nonce %llu final hash ", (unsigned long long)result->job_id,
               (unsigned long long)result->nonce);
        for (int i = 0; i < 32; ++i) printf("%02x", result->final_hash.bytes[i]);
        printf("\n");
    }
}

static void on_progress(float progress) {
    if (progress >= 0.0f && progress <= 100.0f && (int)(progress * 10.0f + 0.5f) % 100 == 0)
        fprintf(stderr, "building the DAG: %.0f%%\n", progress);
}

/* The failed step, as the header names it. */
static const char *status_name(int32_t status) {
    switch (status) {
        case STORAGE_OK: return "STORAGE_OK";
        case STORAGE_CREATE_FAILED: return "STORAGE_CREATE_FAILED";
        case STORAGE_RESIZE_FAILED: return "STORAGE_RESIZE_FAILED";
        case STORAGE_OPEN_FAILED: return "STORAGE_OPEN_FAILED";
        case STORAGE_READ_FAILED: return "STORAGE_READ_FAILED";
        case STORAGE_SEEK_FAILED: return "STORAGE_SEEK_FAILED";
        case STORAGE_WRITE_FAILED: return "STORAGE_WRITE_FAILED";
        case STORAGE_MAP_FAILED: return "STORAGE_MAP_FAILED";
        case STORAGE_BAD_EPOCH: return "STORAGE_BAD_EPOCH";
        case STORAGE_RELEASED: return "STORAGE_RELEASED";
        default: return "unknown status";
    }
}

static double seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

int main(int argc, char **argv) {
    const unsigned long long epoch = argc > 1 ? strtoull(argv[1], NULL, 10) : 0;
    const double seconds = argc > 2 ? atof(argv[2]) : 5.0;
    const unsigned long long threads = argc > 3 ? strtoull(argv[3], NULL, 10) : 4;

    if (!orvandelix_compat()) {
        fprintf(stderr, "this processor lacks AVX2 (or the system does not enable it)\n");
        return 1;
    }
    DagStorage *storage = orvandelix_storage_load(epoch, on_progress);
    if (storage == NULL) {
        fprintf(stderr, "loading epoch %llu failed: out of memory\n", epoch);
        return 1;
    }
    if (!orvandelix_storage_is_ok(storage)) {
        const int32_t status = orvandelix_storage_status(storage);
        fprintf(stderr, "loading epoch %llu failed: %s (%d)\n", epoch, status_name(status), (int)status);
        orvandelix_storage_done(storage);
        free(storage);
        return 1;
    }
    printf("epoch %llu loaded%s\n", epoch, orvandelix_storage_is_hugetlb(storage) ? " on large pages" : "");

    /* A job whose boundary lets about one nonce in 2^16 through. */
    Hash256 header, boundary;
    for (int i = 0; i < 32; ++i) header.bytes[i] = (uint8_t)(i * 37 + 11);
    memset(boundary.bytes, 0xff, sizeof boundary.bytes);
    boundary.bytes[0] = boundary.bytes[1] = 0;

    SearchContext *ctx = orvandelix_thread_init(256, on_result);
    if (ctx == NULL) {
        fprintf(stderr, "out of memory\n");
        orvandelix_storage_done(storage);
        free(storage);
        return 1;
    }
    orvandelix_thread_set_threads(ctx, threads);
    orvandelix_thread_update(ctx, storage, 1, 0, header, boundary, 0);

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (seconds_since(&start) < seconds) orvandelix_thread_loop(ctx);
    const double elapsed = seconds_since(&start);
    const unsigned long long hashes = orvandelix_thread_get_hashes(ctx);

    orvandelix_thread_done(ctx); /* stops the workers; their last results still arrive */
    free(ctx);
    orvandelix_storage_done(storage); /* only once no worker can read it */
    free(storage);

    printf("%llu hashes in %.1f s with %llu threads: %.0f H/s, %llu found\n", hashes, elapsed, threads,
           (double)hashes / elapsed, found);
    return 0;
}
