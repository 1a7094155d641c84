// Filling an epoch's DAG file in place.
#pragma once

#include <cstdint>

#include "core/hash_types.h"
#include "orvandelix.h"

namespace orv {

// Writes the light cache, every dataset item in index order (batches of 32)
// and, last, the header into the open file fd, which is already the file's
// full length. cache_size (S), cache_span (C: S raised to a multiple of 128)
// and dataset_size (D) give the layout. Progress: -1.0 before the first item,
// then each new tenth of a percent, then 101.0 after the last item.
// Returns 0 with fd still open, or STORAGE_SEEK_FAILED / STORAGE_WRITE_FAILED
// after closing fd. The light cache is released on every path.
int32_t dag_file_generate(int fd, uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t cache_span,
                          uint64_t dataset_size, ProgressCallback progress);

}  // namespace orv
