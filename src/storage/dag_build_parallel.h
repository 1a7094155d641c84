// Building an epoch's DAG file ahead of its load, with several threads
// computing the items: for an operator preparing the next epoch. The file
// is opened and checked as a load opens it and gets the same bytes in the
// same commit order, so a later load of the library reuses it.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "orvandelix.h"

namespace orv {

struct DagBuildControl {
    // Set by any thread: the build stops between item batches (within a
    // fraction of a second), removes the file it left unfinished while it
    // still holds the lock, and returns DAG_BUILD_STOPPED.
    std::atomic<bool> stop{false};
    // Called once, on the building thread, when another process holds the
    // epoch's lock and the build waits for it. Optional.
    void (*waiting)(void* arg) = nullptr;
    void* waiting_arg = nullptr;
    // How many of the build's threads compute items now (at least one; the
    // others wait, claiming nothing). May be raised at any time, e.g. when a
    // build in the background is now waited for.
    std::atomic<unsigned> computing{UINT_MAX};
    // Set by any thread: each thread of the build takes the process's normal
    // priority (platform::thread_priority_normal) before its next batch.
    std::atomic<bool> normal_priority{false};
    // The error number of the first thread the system refused that, or 0.
    std::atomic<int> priority_refused{0};
};
constexpr int32_t DAG_BUILD_STOPPED = 100;  // never returned by an export

// pre: threads >= 1.
// Builds the epoch's DAG file unless it is valid already (*was_valid tells
// which, when not null): the load's open and checks, the epoch's lock taken
// as the load takes it (waiting for another process's build, after which a
// file it left valid is kept), then the light cache, the items from threads
// workers written in index order by the calling thread (which also calls
// progress, as a load does), the header last, and the lock let go.
// STORAGE_OK, the status a load would have failed with, or
// DAG_BUILD_STOPPED (control->stop; a stop while waiting for the lock
// leaves the other process's file alone). Killed part way, it leaves a
// header that is not valid, which the next load or build rewrites.
int32_t dag_file_build(uint64_t epoch, unsigned threads, ProgressCallback progress, bool* was_valid,
                       DagBuildControl* control = nullptr);

// dag_file_build for the given sizes, so tests can use small files.
int32_t dag_file_build_sized(uint64_t epoch, uint64_t cache_size, uint64_t dataset_size, unsigned threads,
                             ProgressCallback progress, bool* was_valid, DagBuildControl* control = nullptr);

}  // namespace orv
