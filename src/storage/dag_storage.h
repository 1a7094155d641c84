// The storage descriptor: an epoch's DAG file copied into one private memory
// region, and the views into that copy that the evaluation reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/hashimoto.h"
#include "core/light_cache.h"
#include "orvandelix.h"

// Status of a load refused because the epoch has no table entry, and of a
// released storage; the header lists them with the other status values.
static_assert(STORAGE_BAD_EPOCH == 9);
static_assert(STORAGE_RELEASED == 10);

// Pointers to the header fields and the two areas of the in-memory copy.
struct DagFileView {
    uint8_t* magic;
    uint64_t* epoch;
    uint8_t* seed;
    uint64_t* cache_size;
    uint64_t* cache_nodes;
    uint64_t* dataset_size;
    uint64_t* dataset_pages;
    uint8_t* cache_data;
    uint8_t* dataset_data;
};

// After a failed load or a release only status is set; every other field is zero.
struct DagStorage {
    int32_t status;
    char* path;           // heap copy of the file's path; owned
    int32_t realigned;    // 1 when the region's start was moved up to a multiple of 128
    int32_t hugetlb;      // 1 when the region lies on large pages
    int32_t hugetlb_alloc;
    uint8_t* data;        // start of the copy (its header), a multiple of 128
    void* map_addr;       // what orvandelix_storage_done unmaps; owned
    uint64_t map_size;
    DagFileView file;
    orv::LightCache cache;     // inside the copy; never released on its own
    orv::FullDataset dataset;  // inside the copy
};

// Hosts read the status through the header's orvandelix_storage_status.
static_assert(offsetof(DagStorage, status) == 0);

namespace orv {

// Loads the epoch's DAG file, generating it first when it is not valid
// (under the epoch's lock, waiting for another process's build), into a new
// private region, copied on up to dag_copy_threads() threads. The sized form takes the cache and dataset sizes
// (the epoch's own in the plain form), so tests can exercise the file rules
// on small files.
DagStorage storage_load(uint64_t epoch, ProgressCallback progress);
DagStorage storage_load_sized(uint64_t epoch, uint64_t cache_size, uint64_t dataset_size, ProgressCallback progress);

// Releases the region and the path of a loaded descriptor and sets its status
// to STORAGE_RELEASED; nothing for a failed or released one.
void storage_release(DagStorage* storage);

}  // namespace orv
