// While one epoch is mined, the next epoch's DAG file built ahead of the
// change with `dags build`'s code, on one thread of the lowest priority, so
// that the change itself only loads. The build takes the epoch's lock file
// while it writes, as the library's load does. When the change comes while
// the build still runs, the wait for it takes the build over: the same
// build goes on, on all the threads `mine` was given, at normal priority.
//
// The lock also keeps a load from reading a file still being built, in this
// process as in others: a load of the epoch waits for the lock too and so
// for the build. The epoch change waits for the build first (wait), so that
// it does not sit in the lock's wait, which tells the user another process
// is building.
//
// At the run's stop a build that created its file is stopped, and then
// removes that file and its lock file itself, under the lock (stop_created);
// one that went on with a file there before is not: the process may end
// while it runs. The file's header is written last, so an unfinished file
// stays invalid and is built again by the next build or load.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session.h"
#include "host_support/host_support.h"

namespace orvtool::mine {

enum class EpochBuildState {
    none,       // never started here
    running,
    built,
    was_valid,  // the file was valid: nothing built
    failed,
    not_started,  // the disk cannot take the file beside the current one
};

struct EpochBuildOutcome {
    uint64_t epoch = 0;
    EpochBuildState state = EpochBuildState::none;
    double seconds = 0;  // built: how long it took
    std::string error;   // failed: why, as one line
    // Waited for while it ran: it went on on threads threads, at normal
    // priority unless the system refused that (priority_refused, an errno).
    bool taken_over = false;
    unsigned threads = 0;
    int priority_refused = 0;
};

// The line for the log: "epoch 1 DAG built in the background in 31.2 s"
// (and, taken over, ", the rest on 15 threads at normal priority once the
// epoch change needed it"),
// "building the epoch 1 DAG in the background failed: ...", "not building
// the epoch 1 DAG in the background: ...". Empty for none and running.
std::string epoch_build_text(const EpochBuildOutcome& outcome);

// How a file is looked at and built; tests give small sizes.
struct EpochFileOps {
    // Whether the epoch's file is valid now (looks only).
    std::function<bool(uint64_t epoch)> is_valid;
    // Why the disk cannot take the file now, or "" when it can. Optional.
    std::function<std::string(uint64_t epoch)> room;
    // Builds it unless valid (*was_valid tells which); "" or why it failed.
    // Calls creating with the file's path before it makes a file where
    // there was none. Starts threads threads, of which control.computing
    // compute, and follows control's other requests as dag_file_build does.
    using Creating = std::function<void(const std::string& path)>;
    std::function<std::string(uint64_t epoch, bool* was_valid, const Creating& creating,
                              orv::DagBuildControl& control)>
        build;
    // The threads a build may compute on once it is waited for.
    unsigned threads = 1;
};
// The real ones: dag_file_state; plan_build's check with disk_margin bytes
// kept free; plan_build then dag_file_build on threads threads, one of them
// computing until the build is waited for, without progress, saying when it
// waits for another process's build.
EpochFileOps dag_file_ops(uint64_t disk_margin = 0, unsigned threads = default_worker_count());

// The build thread's priority: the lowest, unless a test that runs beside
// busy ones would wait minutes for its turn.
enum class BuildThreadPriority { lowest, unchanged };

// The background builds of one run of `mine`: one at a time. Its functions
// may be called from any thread.
class NextEpochBuilds {
public:
    // finished runs on the build's thread once the build has ended and the
    // lock is released, never after the destructor has returned.
    using Finished = std::function<void(const EpochBuildOutcome&)>;
    explicit NextEpochBuilds(Finished finished, EpochFileOps ops = dag_file_ops(),
                             BuildThreadPriority priority = BuildThreadPriority::lowest);
    // Does not wait for a running build: it goes on on its own thread,
    // which then ends without reporting.
    ~NextEpochBuilds();
    NextEpochBuilds(const NextEpochBuilds&) = delete;
    NextEpochBuilds& operator=(const NextEpochBuilds&) = delete;

    // Starts building the epoch's file unless it is valid, the epoch has
    // been started before (a failure is not retried: the load at the change
    // tries again and says why), another epoch's build runs, or the disk
    // cannot take it (not_started). Returns the line to print: "building the
    // epoch 1 DAG in the background (1.0 GiB)" when it started, the line of
    // the failure or refusal when it could not, else "".
    std::string start(uint64_t epoch);

    EpochBuildOutcome outcome(uint64_t epoch) const;
    // Blocks while the epoch's build runs (its lock released when it
    // returns); at once when none does. A wait means the epoch is needed
    // now: a build of it still running is taken over (ops.threads
    // computing, at normal priority) rather than waited out.
    EpochBuildOutcome wait(uint64_t epoch) const;
    // The same for at most timeout: state running when it still runs.
    EpochBuildOutcome wait_for(uint64_t epoch, std::chrono::steady_clock::duration timeout) const;

    // The file of the build running now, when that build created it.
    std::optional<UnfinishedDagFile> unfinished() const;
    // The run stops: a build running now that created its file is told to
    // stop (at normal priority, so that a starved thread gets to see it)
    // and waited for at most timeout. Its outcome then: failed when the
    // stop ended it (its file and lock file removed), running when it did
    // not end in time; state none when no such build runs. A build that
    // makes its file after this call stops at once.
    EpochBuildOutcome stop_created(std::chrono::steady_clock::duration timeout) const;

    // The build running now and how far it is: the share of the epoch's
    // dataset items written, in percent, to a tenth (floored, as a load's
    // progress); none before its first items (while it waits for another
    // process's build or makes the light cache).
    struct Running {
        uint64_t epoch = 0;
        std::optional<double> percent;
    };
    std::optional<Running> running() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvtool::mine
