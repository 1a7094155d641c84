// The search as the exports drive it: one function per export of the search
// family, taking that export's arguments. The context's layout stays inside
// the module (search_context.h).
#pragma once

#include <cstdint>

#include "orvandelix.h"

namespace orv {

// A new context with every worker slot filled and no job; null if batch_size
// is 0 or above ORVANDELIX_MAX_BATCH, or if its memory cannot be had. The
// block comes from malloc: the host frees it after search_done.
SearchContext* search_context_create(uint64_t batch_size, ResultCallback on_result);

// The control calls below come from one host thread at a time. Made from
// inside the context's own result callback they return at once and do nothing
// (search_poll returns 0): a nested stop would join a worker twice, a nested
// poll would take the buffer being delivered.

// Runs count workers (clipped to MAX_WORKERS; 0 stops them all, delivering
// their last results). The workers to stop are all told at once, and the
// call returns when the slowest has finished its batch and been joined.
// Before the first job it only records the count. A
// worker whose thread or work areas cannot be had is not started, nor any
// above it; the running count says how many run, and the next call tries
// again.
void search_set_threads(SearchContext* ctx, uint64_t count);
// Makes the job current, then starts the workers asked for that do not run
// yet (all of them at the first job, or those that could not be started
// before).
void search_update(SearchContext* ctx, DagStorage* storage, uint64_t job_id, uint64_t reserved,
                   const Hash256& header, const Hash256& boundary, uint64_t start_nonce);
// Delivers what the running workers have handed over and returns how many
// records; with none, sleeps POLL_INTERVAL_MS and returns 0.
int32_t search_poll(SearchContext* ctx);
// Stops every worker (delivering its last results) and releases the result
// buffers; the block is the host's to free afterwards.
void search_done(SearchContext* ctx);

// Nonces evaluated since the context was created; any thread, any time.
uint64_t search_hashes(const SearchContext* ctx);

}  // namespace orv
