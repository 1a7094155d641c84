// What `mine` keeps for short epoch changes and a bounded disk: the next
// epoch's DAG file built in the background once the current one is loaded,
// a load of an epoch that waits for that epoch's build to end, the files
// this run built that a step to the next epoch lets go, and the time from
// an epoch's first job to the first hashes counted on it (the change's gap).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "next_epoch_build.h"

namespace orvtool::mine {

// The epochs whose DAG files a change of the loaded epoch from `from` to
// `to` lets go: after a step to the next epoch, those this run built below
// the one before `from` (one epoch back stays for a pool that lags); after
// the first load, a jump or a step back, none.
std::vector<uint64_t> epochs_to_prune(std::optional<uint64_t> from, uint64_t to, const std::set<uint64_t>& built);

class EpochChanges {
public:
    // build_next false: no background builds (a host short of disk, or a
    // stand-in library); prune false: every file this run built is kept;
    // finished as for NextEpochBuilds.
    EpochChanges(bool build_next, bool prune, NextEpochBuilds::Finished finished, EpochFileOps ops = dag_file_ops());
    EpochChanges(const EpochChanges&) = delete;
    EpochChanges& operator=(const EpochChanges&) = delete;

    // A job of the epoch arrived (network thread): the first one of a run
    // of its jobs starts the change's clock.
    void on_job(uint64_t epoch, std::chrono::steady_clock::time_point now);

    // What an event started: the next epoch's build (state none when
    // nothing was started) and its line, if any.
    struct Started {
        EpochBuildOutcome outcome;
        std::string line;
    };
    // The epoch's storage was loaded (network thread); wrote_file: its load
    // built the file. Starts the build of the epoch after it and says which
    // files to let go now.
    struct Loaded {
        Started next;
        std::vector<uint64_t> prune;
    };
    Loaded on_loaded(uint64_t epoch, bool wrote_file);
    // A build ended (network thread): the one it kept from starting, for
    // the epoch after the loaded one, starts now.
    Started on_build_finished(const EpochBuildOutcome& outcome);

    // Before the epoch's load (any thread): blocks while its background
    // build runs. False once stopped.
    bool wait_before_load(uint64_t epoch) const;
    // The run stops: waits end, no build starts any more.
    void stop() { stopped_.store(true); }
    // The file of a background build still running, when it created it.
    std::optional<UnfinishedDagFile> unfinished_build() const;
    // The background build running now, and how far it is (any thread).
    std::optional<NextEpochBuilds::Running> running_build() const;

    // Seconds from the first job of the epoch's current run of jobs to
    // now; nothing when jobs of another epoch came since.
    std::optional<double> seconds_since_first_job(uint64_t epoch, std::chrono::steady_clock::time_point now) const;

private:
    Started start_next();

    std::optional<NextEpochBuilds> builds_;
    const bool prune_;
    std::atomic<bool> stopped_{false};
    std::optional<uint64_t> job_epoch_;
    std::chrono::steady_clock::time_point first_job_at_{};
    std::optional<uint64_t> loaded_;
    std::set<uint64_t> built_;  // by this run, and not let go yet
};

}  // namespace orvtool::mine
