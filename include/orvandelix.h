/*
 * orvandelix: Ethash proof-of-work for CPU mining hosts (x86-64, AVX2).
 *
 * The library is driven through thirteen plain C functions in three families:
 * epoch and hash, storage, search. Call orvandelix_compat first; a host that
 * gets 0 calls nothing else. No export validates its arguments: the limits
 * stated here are the caller's to respect.
 *
 * A host's workflow:
 *   storage = orvandelix_storage_load(epoch, progress);   once per epoch
 *   ctx = orvandelix_thread_init(256, on_result);         once
 *   orvandelix_thread_set_threads(ctx, threads);
 *   orvandelix_thread_update(ctx, storage, job_id, 0, header, boundary, start);
 *   while (mining) orvandelix_thread_loop(ctx);           on_result runs here
 *   orvandelix_thread_done(ctx); free(ctx);
 *   orvandelix_storage_done(storage); free(storage);
 *
 * Memory: the descriptor (DagStorage) and context (SearchContext) blocks come
 * from the C runtime's malloc and belong to the host, which releases them
 * with free from the same C runtime as the library's, after
 * orvandelix_storage_done / orvandelix_thread_done; the library never frees
 * them and has no export that does.
 * On Windows the library is built against msvcrt.dll: a host linked against
 * another C runtime (the Universal CRT, a Visual C++ runtime, a static CRT)
 * must not pass the blocks to its own free, which manages a different heap;
 * it calls msvcrt's free instead, e.g.
 *   ((void (__cdecl *)(void *))GetProcAddress(GetModuleHandleA("msvcrt.dll"),
 *                                             "free"))(block);
 *
 * What the library does not give: the mix digest. Results carry the nonce,
 * the job id, the header hash and the final hash, which is what a stratum
 * submission needs; a host that submits through getwork must compute the mix
 * digest elsewhere.
 */
#ifndef ORVANDELIX_H
#define ORVANDELIX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(ORVANDELIX_BUILDING_LIBRARY)
#    define ORVANDELIX_API __declspec(dllexport)
#  else
#    define ORVANDELIX_API __declspec(dllimport)
#  endif
#else
#  define ORVANDELIX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Number of epochs the library supports: 0 to 2047. */
#define ORVANDELIX_EPOCH_COUNT 2048
/* Blocks per epoch. */
#define ORVANDELIX_EPOCH_LENGTH 30000

/* 32 bytes, byte 0 first: a seed hash, header hash, boundary or final hash.
 * A struct so that it passes by value. */
typedef struct Hash256 {
    uint8_t bytes[32];
} Hash256;

/* One nonce whose final hash is at or below its job's boundary.
 * 80 bytes, integers little-endian. */
typedef struct SearchResult {
    uint64_t job_id;    /* offset 0: the id the host gave the job */
    Hash256 header;     /* offset 8: the job's header hash */
    uint64_t nonce;     /* offset 40 */
    Hash256 final_hash; /* offset 48: Ethash final hash of (header, nonce) */
} SearchResult;

/* Opaque to the host, apart from the first member of each, which
 * orvandelix_storage_status and orvandelix_thread_running below read. */
typedef struct DagStorage DagStorage;
typedef struct SearchContext SearchContext;

/* Called on the loading thread while a dataset is generated: -1.0 once when
 * the items start, then 0.1 to 100.0 in steps of 0.1, then 101.0 when every
 * item is written. Not called when the DAG file is reused. */
typedef void (*ProgressCallback)(float progress);

/* Called once per found nonce, on the host's thread, from inside
 * orvandelix_thread_loop, orvandelix_thread_set_threads or
 * orvandelix_thread_done; never on a worker. The record is valid only during
 * the call: copy what you keep. The callback may read and copy the record and
 * call the functions that any thread may call at any time
 * (orvandelix_thread_get_hashes, orvandelix_hash_one, orvandelix_compat,
 * orvandelix_get_all_seedhashes). orvandelix_thread_set_threads,
 * orvandelix_thread_update, orvandelix_thread_loop and orvandelix_thread_done
 * called from it on the context it was called for return at once and do
 * nothing (the loop returns 0): make those calls after the call that runs
 * the callback has returned. */
typedef void (*ResultCallback)(const SearchResult *result);

/* Values of a storage descriptor's status. The descriptor is opaque except
 * for this: its first member is the status, an int32_t, so a host can name
 * the step that failed with orvandelix_storage_status below. */
enum {
    STORAGE_OK = 1,
    /* The DAG file could not be created, or the load refused its directory
     * (a symlink, another user's, writable by group or others) or could not
     * remove what lies in the file's place (a directory, another user's entry
     * in a sticky directory). */
    STORAGE_CREATE_FAILED = 2,
    STORAGE_RESIZE_FAILED = 3,
    /* A file of the right length is there but cannot be opened for reading
     * and writing (read-only, or another user's). */
    STORAGE_OPEN_FAILED = 4,
    STORAGE_READ_FAILED = 5,
    STORAGE_SEEK_FAILED = 6,
    STORAGE_WRITE_FAILED = 7,
    STORAGE_MAP_FAILED = 8,
    /* The epoch is 2048 or more: there is no such epoch. */
    STORAGE_BAD_EPOCH = 9,
    /* orvandelix_storage_done has released the storage: it holds no dataset
     * any more, and is neither evaluated nor searched. */
    STORAGE_RELEASED = 10
};

/* The status of a descriptor returned by orvandelix_storage_load (STORAGE_*).
 * Not an export: it reads the descriptor's first member. */
static inline int32_t orvandelix_storage_status(const DagStorage *storage) {
    return *(const int32_t *)(const void *)storage;
}

/* ---- epoch and hash ---------------------------------------------------- */

/* 1 if this processor can run the library (Intel or AMD with AVX2 enabled by
 * the operating system), else 0. Safe on any x86-64 processor; decided once
 * when the library is loaded. */
ORVANDELIX_API int32_t orvandelix_compat(void);

/* Writes the seed hashes of epochs 0 to 2047, in order, to out, which must
 * hold 2048 entries (65,536 bytes). Any thread, any time. */
ORVANDELIX_API void orvandelix_get_all_seedhashes(Hash256 *out);

/* Writes the Ethash final hash of (header, nonce) over a loaded storage to
 * out (32 bytes, no mix digest). On a descriptor whose status is not
 * STORAGE_OK (its load failed, or it was released), out is left as it was.
 * Any thread, also while workers search the same storage. */
ORVANDELIX_API void orvandelix_hash_one(const DagStorage *storage, Hash256 header,
                                        uint64_t nonce, Hash256 *out);

/* ---- storage ----------------------------------------------------------- */

/* Loads epoch (below 2048), generating its DAG file first when needed (on
 * this thread, with progress reported to progress, which may be null).
 * Returns a descriptor also when the load failed: test it with
 * orvandelix_storage_is_ok; its status field names the failed step. Null
 * only when not even the descriptor block could be allocated.
 * The DAG directory (.tindleharrow under $USERPROFILE, on Linux else $HOME;
 * the current directory without either) is used only when it is no symlink
 * and no one but the user can change its entries: owned by the user or root
 * and not writable by group or others (the current directory may also be a
 * sticky one such as /tmp); otherwise STORAGE_CREATE_FAILED. The file is
 * reused only when it is a plain file with one link, the user's own and not
 * writable by group or others; anything else in its place is removed and the
 * file created afresh, never written through a link. On Windows the same
 * holds with reparse points for symlinks; owners and permissions are not
 * checked there. A valid header on a file so kept is trusted: its contents
 * are not checked.
 * Before it removes, creates, resizes or writes the DAG file (whenever the
 * file is absent, of another length, or its header is not valid), the load
 * takes the epoch's lock: the file vesparin_EEEE_FFFFFFFFFFFFFFFF.lock beside
 * the DAG file (its name with .lock for .dat), locked with flock(LOCK_EX) on
 * Linux and with LockFileEx (exclusive, on its first byte) on Windows. It then
 * looks at the file again: another process may have built it meanwhile, and
 * it is then used as it is, nothing written and progress never called. So a
 * load may wait, as long as another process's build of the same epoch takes,
 * for that build; loads of the same epoch, in one process or several, take
 * turns. A load that finds a valid header takes no lock. A host that writes
 * DAG files itself joins by holding the same lock while it writes.
 * A lock file that cannot be opened or locked fails the step it guards:
 * STORAGE_CREATE_FAILED for a file to be created, STORAGE_WRITE_FAILED for
 * one to be rewritten in place.
 * The file is then copied into memory by up to min(8, usable processors)
 * threads of the library's own, all joined before the load returns; where
 * the system refuses a thread, this thread copies its part.
 * The descriptor block comes from malloc. The host owns it: call
 * orvandelix_storage_done, then free the block; the library never frees it. */
ORVANDELIX_API DagStorage *orvandelix_storage_load(uint64_t epoch, ProgressCallback progress);
/* 1 if the load succeeded and the storage was not released since (status
 * STORAGE_OK), else 0. */
ORVANDELIX_API int32_t orvandelix_storage_is_ok(const DagStorage *storage);
/* 1 if the dataset lies on large pages (2 MiB huge pages on Linux), else 0. */
ORVANDELIX_API int32_t orvandelix_storage_is_hugetlb(const DagStorage *storage);
/* Releases the dataset and what else the descriptor owns; the block itself
 * stays the host's to free. No worker may still be searching the storage.
 * Afterwards the status of a loaded descriptor reads STORAGE_RELEASED
 * (orvandelix_storage_is_ok gives 0, orvandelix_hash_one leaves out as it
 * was, a job on it is not searched); a failed load keeps its status. A second
 * call, like a call on a failed load, does nothing. */
ORVANDELIX_API void orvandelix_storage_done(DagStorage *storage);

/* ---- search ------------------------------------------------------------ */

/* Call order: orvandelix_thread_init; then orvandelix_thread_set_threads and
 * orvandelix_thread_update in any order, with orvandelix_thread_loop called
 * repeatedly to collect results; orvandelix_thread_done last. All of them
 * from one host thread at a time, and not from inside the context's own
 * on_result (there they do nothing, see ResultCallback);
 * orvandelix_thread_get_hashes from any thread. */

/* The largest batch a context takes: 2^20 nonces. A worker holds a work area
 * of 32 bytes per nonce of its batch (32 MiB at this size) and about 8 KiB. */
#define ORVANDELIX_MAX_BATCH 1048576

/* A new search context whose workers evaluate batch_size consecutive nonces
 * per batch (a job change waits for the batch in progress of each worker; a
 * stop tells every worker to stop at once and returns when the slowest has
 * finished its batch in progress). on_result receives every nonce found.
 * Null if batch_size is 0 or above ORVANDELIX_MAX_BATCH, and null if memory
 * cannot be had. The block comes from malloc: after orvandelix_thread_done
 * the host frees it; the library never does. */
ORVANDELIX_API SearchContext *orvandelix_thread_init(uint64_t batch_size, ResultCallback on_result);
/* The most workers a context runs; orvandelix_thread_set_threads clips a
 * larger count to it. */
#define ORVANDELIX_MAX_THREADS 64
/* Runs count workers (at most ORVANDELIX_MAX_THREADS; 0 stops them all).
 * Before the first job the count is only recorded. The workers to stop are
 * all told at once, and the call returns when the slowest has finished its
 * batch; their last results go to on_result from within this call. Workers
 * are started in order, each with a thread and a work area of its own; the
 * first whose thread or work area cannot be had is not started, nor any
 * after it, and the call returns with fewer running than asked, as
 * orvandelix_thread_running tells. */
ORVANDELIX_API void orvandelix_thread_set_threads(SearchContext *ctx, uint64_t count);
/* How many workers of ctx run: after orvandelix_thread_set_threads or
 * orvandelix_thread_update has returned, the count asked for (clipped to
 * ORVANDELIX_MAX_THREADS) unless a worker could not be started, then the
 * workers started before it; 0 before the first job. Nothing waits for a
 * worker that was not started and no hashes are counted for it; each later
 * orvandelix_thread_set_threads and orvandelix_thread_update tries again to
 * start the workers still missing. Not an export: it reads the context's
 * first member, which only the thread making the control calls writes; read
 * it on that thread. */
static inline uint64_t orvandelix_thread_running(const SearchContext *ctx) {
    return *(const uint64_t *)(const void *)ctx;
}
/* Publishes a job: workers move to it at their next batch. Its nonces are
 * handed out in batches from start_nonce; a hit is a final hash at or below
 * boundary, both read as 256-bit big-endian numbers. storage must stay
 * loaded until no worker can be searching it: stop all workers (count 0, or
 * orvandelix_thread_done) before orvandelix_storage_done. A storage whose
 * load failed, or that was released, is not searched. Starts the workers
 * asked for that do not run yet (see orvandelix_thread_set_threads). reserved
 * is kept with the job, unused. */
ORVANDELIX_API void orvandelix_thread_update(SearchContext *ctx, DagStorage *storage,
                                             uint64_t job_id, uint64_t reserved,
                                             Hash256 header, Hash256 boundary,
                                             uint64_t start_nonce);
/* Delivers the results that workers have handed over to on_result, on this
 * thread, and returns how many; with none it sleeps 16 ms and returns 0. */
ORVANDELIX_API int32_t orvandelix_thread_loop(SearchContext *ctx);
/* Nonces evaluated since the context was created, in whole batches. */
ORVANDELIX_API uint64_t orvandelix_thread_get_hashes(SearchContext *ctx);
/* Stops every worker (delivering its last results to on_result) and
 * releases what the context owns; then free the block. */
ORVANDELIX_API void orvandelix_thread_done(SearchContext *ctx);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layout of the records that cross the boundary is fixed. */
#ifdef __cplusplus
static_assert(sizeof(Hash256) == 32, "Hash256 is 32 bytes");
static_assert(sizeof(SearchResult) == 80, "SearchResult is 80 bytes");
static_assert(offsetof(SearchResult, job_id) == 0, "job_id at 0");
static_assert(offsetof(SearchResult, header) == 8, "header at 8");
static_assert(offsetof(SearchResult, nonce) == 40, "nonce at 40");
static_assert(offsetof(SearchResult, final_hash) == 48, "final_hash at 48");
#else
_Static_assert(sizeof(Hash256) == 32, "Hash256 is 32 bytes");
_Static_assert(sizeof(SearchResult) == 80, "SearchResult is 80 bytes");
_Static_assert(offsetof(SearchResult, job_id) == 0, "job_id at 0");
_Static_assert(offsetof(SearchResult, header) == 8, "header at 8");
_Static_assert(offsetof(SearchResult, nonce) == 40, "nonce at 40");
_Static_assert(offsetof(SearchResult, final_hash) == 48, "final_hash at 48");
#endif

#endif /* ORVANDELIX_H */
