// What `mine` keeps for short epoch changes and a bounded disk: the next
// epoch's DAG file built in the background once the current one is loaded
// (or, with a delay, once it has been mined that long: a short run then
// writes no file it never uses),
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
    // finished as for NextEpochBuilds. build_delay: the next epoch's build
    // starts this long after the first hashes counted on the loaded epoch
    // since its load; zero: at the load.
    EpochChanges(bool build_next, bool prune, NextEpochBuilds::Finished finished, EpochFileOps ops = dag_file_ops(),
                 std::chrono::steady_clock::duration build_delay = {});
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
    // The first hashes counted on the epoch's storage (network thread).
    // When they start the delay of the next epoch's build: the time it
    // runs out, at which the caller calls on_build_due.
    std::optional<std::chrono::steady_clock::time_point> on_first_hashes(uint64_t epoch,
                                                                          std::chrono::steady_clock::time_point now);
    // A delay may have run out (network thread): the next epoch's build
    // starts if it has, and nothing else did since.
    Started on_build_due(std::chrono::steady_clock::time_point now);
    // A build ended (network thread): the one it kept from starting, for
    // the epoch after the loaded one, starts now if its delay has run out.
    Started on_build_finished(const EpochBuildOutcome& outcome,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // Before the epoch's load (any thread): blocks while its background
    // build runs. False once stopped.
    bool wait_before_load(uint64_t epoch) const;
    // The run stops: waits end, no build starts any more.
    void stop() { stopped_.store(true); }
    // The file of a background build still running, when it created it.
    std::optional<UnfinishedDagFile> unfinished_build() const;
    // After stop(): NextEpochBuilds::stop_created.
    EpochBuildOutcome stop_unfinished_build(std::chrono::steady_clock::duration timeout) const;
    // The background build running now, and how far it is (any thread).
    std::optional<NextEpochBuilds::Running> running_build() const;

    // Seconds from the first job of the epoch's current run of jobs to
    // now; nothing when jobs of another epoch came since.
    std::optional<double> seconds_since_first_job(uint64_t epoch, std::chrono::steady_clock::time_point now) const;

private:
    Started start_next();
    bool build_due(std::chrono::steady_clock::time_point now) const;

    std::optional<NextEpochBuilds> builds_;
    const bool prune_;
    const std::chrono::steady_clock::duration build_delay_;
    // The first hashes on the loaded epoch since its load: the delay's start.
    std::optional<std::chrono::steady_clock::time_point> hashing_since_;
    std::atomic<bool> stopped_{false};
    std::optional<uint64_t> job_epoch_;
    std::chrono::steady_clock::time_point first_job_at_{};
    std::optional<uint64_t> loaded_;
    std::set<uint64_t> built_;  // by this run, and not let go yet
};

}  // namespace orvtool::mine
