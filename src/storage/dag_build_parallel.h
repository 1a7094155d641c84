// Building an epoch's DAG file ahead of its load, with several threads
// computing the items: for an operator preparing the next epoch. The file
// is opened and checked as a load opens it and gets the same bytes in the
// same commit order, so a later load of the library reuses it.
#pragma once

#include <cstdint>

#include "orvandelix.h"

namespace orv {

// pre: threads >= 1.
// Builds the epoch's DAG file unless it is valid already (*was_valid tells
// which, when not null): the load's directory step and file checks, then
// the light cache, the items from threads workers written in index order by
// the calling thread (which also calls progress, as a load does), the
// header last. STORAGE_OK, or the status a load would have failed with.
// Stopped part way (the process killed), it leaves a header that is not
// valid, which the next load or build rewrites.
int32_t dag_file_build(uint64_t epoch, unsigned threads, ProgressCallback progress, bool* was_valid);

// dag_file_build for the given sizes, so tests can use small files.
int32_t dag_file_build_sized(uint64_t epoch, uint64_t cache_size, uint64_t dataset_size, unsigned threads,
                             ProgressCallback progress, bool* was_valid);

}  // namespace orv
