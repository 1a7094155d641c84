// Filling an epoch's DAG file in place.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/hash_types.h"
#include "core/light_cache.h"
#include "orvandelix.h"
#include "storage_status.h"

namespace orv {

// Writes the light cache, every dataset item in index order (batches of 32)
// and, last, the header into the open file fd, which is already the file's
// full length. cache_size (S), cache_span (C: S raised to a multiple of 128)
// and dataset_size (D) give the layout. Progress: -1.0 before the first item,
// then each new tenth of a percent, then 101.0 after the last item.
// Returns STORAGE_OK with fd still open, or STORAGE_SEEK_FAILED /
// STORAGE_WRITE_FAILED (a failed write, or no memory for the light cache)
// after closing fd. The light cache is released on every path.
int32_t dag_file_generate(int fd, uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t cache_span,
                          uint64_t dataset_size, ProgressCallback progress);

// Where the items go as they are made: appended at the file's position, in
// index order, with the progress values and the write-back of
// dag_file_generate.
struct ItemSink {
    int fd;
    uint64_t items_offset;  // of item 0 in the file
    uint64_t total;
    ProgressCallback progress;
    uint64_t done;
    uint64_t written_back;
    uint64_t last_per_mille;
};

// pre: count items follow the ones already written. false when the write failed.
bool item_sink_write(ItemSink* sink, const Hash512* items, uint64_t count);

// Makes the items 0 .. sink->total - 1 of cache and writes them through
// item_sink_write; false when a write failed.
using ItemProducer = bool (*)(const LightCache& cache, ItemSink* sink, void* context);

// dag_file_generate with the items made by produce (the same bytes, the same
// commit order: data, flush, header, flush). A set stop (null: none) ends the
// light cache's making early, as a failed write; produce is to watch it too.
int32_t dag_file_generate_with(int fd, uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t cache_span,
                               uint64_t dataset_size, ProgressCallback progress, ItemProducer produce, void* context,
                               const std::atomic<bool>* stop);

}  // namespace orv
