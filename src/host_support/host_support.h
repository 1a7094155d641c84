// What the orvandelix tool uses of the library's inside, through one door.
// The tool loads the library for its hashing and loads; beside that it builds
// DAG files with many threads, checks and lists them, evaluates single hashes
// from the light cache and measures the kernels, in its own process. That code
// lives here (not installed, nothing of it exported), and this header also
// brings in the parts of the core, the storage rules and the platform layer
// the tool calls, so no tool file includes any other internal header.
//
// Everything here that runs a vector kernel first checks the processor, as
// orvandelix_compat does, and refuses on one without AVX2.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

#include "api/cpu_probe.h"
#include "core/dataset_item.h"
#include "core/epoch_params.h"
#include "core/fnv.h"
#include "core/hashimoto.h"
#include "core/hashimoto_light.h"
#include "core/kernel_dispatch.h"
#include "core/light_cache.h"
#include "orvandelix.h"
#include "platform/platform.h"
#include "storage/dag_build_lock.h"
#include "storage/dag_file.h"
#include "storage/dag_file_place.h"
#include "storage/dag_storage.h"
#include "storage/storage_status.h"

namespace orv {

// ---- what the statuses say ------------------------------------------------------------

// "STORAGE_RESIZE_FAILED (3): ..." for any status of a load, a build or the
// lock (storage/storage_status.h): one line for the tool's messages.
std::string storage_status_text(int32_t status);

// ---- the processor ------------------------------------------------------------------

// Empty when this processor runs the kernels (the probe orvandelix_compat
// reads says AVX2); else the one line that says why not, which every refusal
// of the tool gives word for word.
std::string processor_problem();

// ---- building a DAG file ahead of its load ---------------------------------------------
//
// Several threads compute the items: for an operator preparing an epoch, or
// a tool command that needs the file now. The file is opened and checked as
// a load opens it and gets the same bytes in the same commit order, so a
// later load of the library reuses it.


struct DagBuildControl {
    // Set by any thread: the build stops between item batches (within a
    // fraction of a second), removes the file it left unfinished and then
    // the epoch's lock file while it still holds the lock, and returns
    // STORAGE_STOPPED.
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
    // Kept up by the build for readers on any thread: the dataset items
    // written so far, of items_total, which stays 0 until the items start
    // (after the wait for the lock and the light cache).
    std::atomic<uint64_t> items_total{0};
    std::atomic<uint64_t> items_written{0};
};

// pre: threads >= 1.
// Builds the epoch's DAG file unless it is valid already (*was_valid tells
// which, when not null): the load's open and checks, the epoch's lock taken
// as the load takes it (waiting for another process's build, after which a
// file it left valid is kept), then the light cache, the items from threads
// workers written in index order by the calling thread (which also calls
// progress, as a load does), the header last, and the lock let go.
// STORAGE_OK, the status a load would have failed with, or
// STORAGE_STOPPED (control->stop; a stop while waiting for the lock
// leaves the other process's file alone). Killed part way, it leaves a
// header that is not valid, which the next load or build rewrites.
int32_t dag_file_build(uint64_t epoch, unsigned threads, ProgressCallback progress, bool* was_valid,
                       DagBuildControl* control = nullptr);

// dag_file_build for the given sizes, so tests can use small files.
int32_t dag_file_build_sized(uint64_t epoch, uint64_t cache_size, uint64_t dataset_size, unsigned threads,
                             ProgressCallback progress, bool* was_valid, DagBuildControl* control = nullptr);

// ---- what a load would do now -------------------------------------------------------

enum class DagFileState {
    absent,      // nothing there (nor, perhaps, the directory): the load creates it
    valid,       // the load uses it as it is
    incomplete,  // right length, header not valid: the load rewrites it in place
    wrong_size,  // a file of the user's of another length: the load replaces it
    unsafe,      // a symlink, hard link, FIFO, directory, or a file or directory another
                 // user could change: the load replaces it, or refuses to work there
    unreadable,  // there, but cannot be opened or read: the load fails
};

// pre: epoch < EPOCH_COUNT.
// What a load of the epoch would do with its file now, by the load's own
// checks; *path_out (when not null) gets the file's path. Creates, changes
// and removes nothing, the directory included.
DagFileState dag_file_state(uint64_t epoch, std::string* path_out);

// dag_file_state for the given sizes, so tests can use small files.
DagFileState dag_file_state_sized(uint64_t epoch, uint64_t cache_size, uint64_t dataset_size, std::string* path_out);

// The load's directory step on its own: makes the DAG directory when absent
// and checks that the load may work in it (in the current directory when
// there is no base). STORAGE_OK when it may; else STORAGE_CREATE_FAILED,
// with a one-line reason naming the directory in *error_text (when not null).
int32_t dag_directory_prepare(std::string* error_text);

}  // namespace orv
