// What the subcommands that drive the library share: the loaded library with
// its processor check, one loaded epoch, and the error every command raises.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "dag_directory.h"
#include "library_loader.h"
#include "host_support/host_support.h"

namespace orvtool {

// A failure to report as one line on standard error, with the exit status.
struct ToolError : std::runtime_error {
    explicit ToolError(const std::string& message, int status = 1) : std::runtime_error(message), exit_status(status) {}
    int exit_status;
};

// A load or build refused before it began because the disk cannot take the
// epoch's file: for `mine` the pool's work does not fit here, which is no
// reason to end the run.
struct DiskSpaceError : ToolError {
    using ToolError::ToolError;
};

// A bad combination of options, found after parsing: status 2 as for a
// parse error.
inline ToolError usage_error(const std::string& message) { return ToolError(message, 2); }

// Options every subcommand sees.
struct GlobalOptions {
    std::string library_path;  // --lib; empty for the default places
};

// Throws orv::processor_problem() on a processor without AVX2: before
// anything the tool computes itself, and before it creates or changes a file.
void refuse_unsupported_processor();

// Loads the library once per run; refuses a processor it cannot run on, the
// tool's own check first, so that every command refuses in the same words.
const Library& open_library(const GlobalOptions& options);

// What this processor's support is, for compat the library's answer, or -1
// when the library did not load: "supported (orvandelix_compat: 1)", ...
std::string processor_support_text(int compat);
// Why the library refuses this processor, for a compat other than 1, in
// the words of processor_support_text, so that info and every refusal
// agree: "the library needs an Intel or AMD processor with AVX2
// (orvandelix_compat: 0)".
std::string library_processor_need(int compat);

// What --version prints: the tool's version, the library it loads (path
// and SONAME) and whether this processor can run it; when the library does
// not load, why, in its place.
std::string version_text(const GlobalOptions& options);

// "STORAGE_RESIZE_FAILED (3): ..." for a load's status.
using orv::storage_status_text;

// The epoch's lock file (beside its DAG file) held for the life of the
// object: what the library's load and build take before they write the
// file. The tool holds one only where it needs no library call meanwhile
// (a prune, a look before a load); with the library waiting on it too, it
// would wait on itself.
class EpochBuildLock {
public:
    // Waits for another holder, saying so on standard error.
    explicit EpochBuildLock(uint64_t epoch);
    // Without waiting: held() tells whether it was free.
    struct NoWait {};
    EpochBuildLock(uint64_t epoch, NoWait);
    ~EpochBuildLock();
    EpochBuildLock(const EpochBuildLock&) = delete;
    EpochBuildLock& operator=(const EpochBuildLock&) = delete;

    // Whether another process held the lock when this one asked.
    bool waited() const { return waited_; }
    bool held() const { return held_; }
    // Removes the lock file while still holding it, then lets it go;
    // false with *why saying why it could not.
    bool remove_file(std::string* why);

private:
    static void on_waiting(void* self);  // the wait's callback
    uint64_t epoch_;
    int fd_ = -1;
    bool waited_ = false;
    bool held_ = false;
};

// The line said when another process holds the epoch's lock, for a wait's
// callback: epoch points to the epoch (uint64_t).
void say_waiting_for_build(void* epoch);

// Whether the epoch's lock file exists (every build makes it first).
bool epoch_lock_file_exists(uint64_t epoch);

// How `dags prune` and `mine` let a DAG file go: removed (or, dry_run, only
// said), unless its epoch's lock is held, in this process or another: the
// build holding it would go on writing to a file without a name and still
// report success. failed: *error says why.
enum class PruneStep { removed, locked, failed };
PruneStep prune_dag_file(const DagFile& file, bool dry_run, std::string* error);

// A DAG file this process began where there was none before.
struct UnfinishedDagFile {
    uint64_t epoch = 0;
    std::string path;
};
// Removes such a file at a stop while its build or load goes on, on a
// thread of this process, which holds the epoch's lock: no one else writes
// it. A file that turned out whole is kept.
enum class UnfinishedRemoval { removed, whole, absent, failed };
UnfinishedRemoval remove_unfinished_dag_file(const UnfinishedDagFile& file, std::string* error);

// "1.02 GiB, 27 s to 1 min 47 s on 1 processor" for the line before a
// generation: from a quiet machine's figure to four times it, since the
// machine's other load decides where in that range a build ends up; the
// progress line then gives the time left as measured.
std::string generation_estimate(uint64_t epoch, uint64_t file_bytes, unsigned threads);

// orv::dag_file_build with progress on standard error (progress_start
// first), saying when it waits for another process's build of the epoch.
// exit_on_interrupt: a stop request (Ctrl-C, SIGTERM, SIGHUP) stops it
// within a moment, its unfinished file removed, and ends the process with
// one line and the status of a command cut short (stop_request.h).
// Otherwise control.stop does, and STORAGE_STOPPED comes back. Throws on a
// processor the build refuses.
int32_t build_dag_file(uint64_t epoch, unsigned threads, bool* was_valid, orv::DagBuildControl& control,
                       bool exit_on_interrupt);

// An epoch's storage, loaded (or first generated) with progress on standard
// error, the library taking the epoch's lock while it writes; released with
// orvandelix_storage_done and free. Without a valid file, the tool first
// builds it as `dags build` does, on several processors, when the library
// names the epochs as this tool does (a file it would take): the library
// then only copies it. Another library (a stand-in) generates it itself.
class LoadedEpoch {
public:
    // What a stop request (Ctrl-C, SIGTERM, SIGHUP) does during the load:
    // end the process (the default; a build of the tool's own is stopped
    // first and its unfinished file removed, the library's load, which
    // cannot be stopped from outside, ends at once), or nothing, for a
    // caller that loads on a thread of its own and stops in its own way
    // (build_control).
    enum class OnInterrupt { exit_process, left_to_caller };

    struct Options {
        OnInterrupt on_interrupt = OnInterrupt::exit_process;
        uint64_t disk_margin = 0;  // bytes to keep free beside a file the load writes
        // Right before the library loads or the tool builds the file (after
        // any wait for another process's build of the epoch): false gives the
        // load up (a ToolError).
        std::function<bool(const LoadPlan& plan)> before_library;
        // The threads of a build of the file; 0: default_worker_count().
        unsigned build_threads = 0;
        // For left_to_caller: the caller's way to stop that build (its stop,
        // from any thread), after which the load fails with a ToolError and
        // leaves no unfinished file. Null: not stoppable from outside.
        orv::DagBuildControl* build_control = nullptr;
    };

    // Checks directory, disk and memory first, and stops with a ToolError
    // (DiskSpaceError for the disk) naming what is missing or which load
    // step failed.
    LoadedEpoch(const Library& library, uint64_t epoch, const Options& options);
    LoadedEpoch(const Library& library, uint64_t epoch, OnInterrupt on_interrupt = OnInterrupt::exit_process)
        : LoadedEpoch(library, epoch, Options{on_interrupt, 0, nullptr, 0, nullptr}) {}
    ~LoadedEpoch();
    LoadedEpoch(const LoadedEpoch&) = delete;
    LoadedEpoch& operator=(const LoadedEpoch&) = delete;

    DagStorage* storage() const { return storage_; }
    uint64_t epoch() const { return epoch_; }
    const std::string& path() const { return path_; }
    bool generated() const { return generated_; }
    // No valid file was there: the load wrote it.
    bool wrote_file() const { return wrote_file_; }
    bool hugetlb() const { return hugetlb_; }
    double seconds() const { return seconds_; }

    // "epoch 0: DAG generated in 31.2 s (..), on ordinary pages" for the log.
    std::string summary() const;

private:
    // The file built with the parallel build; ToolError on a failure or a
    // stop from the caller, the process ended on a stop request.
    void build_file(const LoadPlan& plan, unsigned threads, const Options& options);

    const Library& library_;
    DagStorage* storage_ = nullptr;
    uint64_t epoch_;
    std::string path_;
    bool generated_ = false;
    bool wrote_file_ = false;
    bool hugetlb_ = false;
    double seconds_ = 0;
};

// The epoch range check shared by every --epoch option.
std::string check_epoch(const std::string& text);

// Workers a search runs when not told: one per usable processor, at most
// ORVANDELIX_MAX_THREADS.
unsigned default_worker_count();

}  // namespace orvtool
