// What `mine` keeps for short epoch changes: the next epoch's DAG file
// built in the background from the first job of each epoch on, a load of
// an epoch that waits for that epoch's build to end, and the time from an
// epoch's first job to the first hashes counted on it (the change's gap).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "next_epoch_build.h"

namespace orvtool::mine {

class EpochChanges {
public:
    // build_next false: no background builds (a host short of disk, or a
    // stand-in library); finished as for NextEpochBuilds.
    EpochChanges(bool build_next, NextEpochBuilds::Finished finished);
    EpochChanges(const EpochChanges&) = delete;
    EpochChanges& operator=(const EpochChanges&) = delete;

    // A job of the epoch arrived (network thread). The first one of a run
    // of its jobs starts the next epoch's build; returns what that start
    // did (state none when nothing was started) and its line, if any.
    struct Started {
        EpochBuildOutcome outcome;
        std::string line;
    };
    Started on_job(uint64_t epoch, std::chrono::steady_clock::time_point now);
    // A build ended (network thread): the one it kept from starting, for
    // the epoch after the jobs' one, starts now.
    Started on_build_finished();

    // Before the epoch's load (any thread): blocks while its background
    // build runs. False when abandon_waits() came first.
    bool wait_before_load(uint64_t epoch) const;
    void abandon_waits() { abandoned_.store(true); }

    // Seconds from the first job of the epoch's current run of jobs to
    // now; nothing when jobs of another epoch came since.
    std::optional<double> seconds_since_first_job(uint64_t epoch, std::chrono::steady_clock::time_point now) const;

private:
    Started start_next();

    std::optional<NextEpochBuilds> builds_;
    std::atomic<bool> abandoned_{false};
    std::optional<uint64_t> job_epoch_;
    std::chrono::steady_clock::time_point first_job_at_{};
};

}  // namespace orvtool::mine
