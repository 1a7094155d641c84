/*
 * Turns the run's events into background builds and lists of files to prune. A job sets the clock
 * of its epoch, a load records the epoch in loaded_ and clears the delay's start, and the first
 * hashes set that start again. A load, a delay that ran out and a build that ended each ask
 * build_due and then start_next, so a build held back by one event gets another chance at the
 * next. These fields have no lock; stopped_ is atomic, so stop() can end a wait in
 * wait_before_load from another thread.
 */
#include "epoch_change.h"

#include "orvandelix.h"

namespace orvtool::mine {

std::vector<uint64_t> epochs_to_prune(std::optional<uint64_t> from, uint64_t to, const std::set<uint64_t>& built) {
    // An epoch of 0 returns early because *from - 1 would wrap. For a step from 5 to 6 with {2, 3,
    // 4, 5} built, lower_bound(4) ends the range after 3, so 2 and 3 go and 4 and 5 stay.
    if (!from || to != *from + 1 || *from == 0) return {};
    return {built.begin(), built.lower_bound(*from - 1)};
}

EpochChanges::EpochChanges(bool build_next, bool prune, NextEpochBuilds::Finished finished, EpochFileOps ops,
                           std::chrono::steady_clock::duration build_delay)
    : prune_(prune), build_delay_(build_delay) {
    // Left empty without build_next; the other methods test builds_ rather than keep a flag.
    if (build_next) builds_.emplace(std::move(finished), std::move(ops));
}

void EpochChanges::on_job(uint64_t epoch, std::chrono::steady_clock::time_point now) {
    // Jobs of epochs 5, 5, 6, 5 set the clock at the first, third and fourth.
    if (job_epoch_ == epoch) return;
    job_epoch_ = epoch;
    first_job_at_ = now;
}

EpochChanges::Loaded EpochChanges::on_loaded(uint64_t epoch, bool wrote_file) {
    Loaded loaded;
    if (wrote_file) built_.insert(epoch);
    if (prune_) {
        // Asked before loaded_ takes the new epoch, since the step is judged from the old one.
        // Epochs handed out leave built_, so a later step does not list them again.
        loaded.prune = epochs_to_prune(loaded_, epoch, built_);
        for (const uint64_t gone : loaded.prune) built_.erase(gone);
    }
    loaded_ = epoch;
    // Cleared before build_due is asked: with a delay set, the load itself then starts no build,
    // and hashes on the previous epoch do not count towards it.
    hashing_since_.reset();
    if (build_due(std::chrono::steady_clock::now())) loaded.next = start_next();
    return loaded;
}

std::optional<std::chrono::steady_clock::time_point> EpochChanges::on_first_hashes(
    uint64_t epoch, std::chrono::steady_clock::time_point now) {
    // Later hashes must not move the start, or the delay would never run out.
    if (loaded_ != epoch || hashing_since_) return std::nullopt;
    hashing_since_ = now;
    if (!builds_ || build_delay_ == std::chrono::steady_clock::duration::zero()) return std::nullopt;
    return now + build_delay_;
}

EpochChanges::Started EpochChanges::on_build_due(std::chrono::steady_clock::time_point now) {
    if (!build_due(now)) return {};
    return start_next();
}

EpochChanges::Started EpochChanges::on_build_finished(const EpochBuildOutcome& outcome,
                                                      std::chrono::steady_clock::time_point now) {
    // A file found valid already is not added, so it is not pruned as one of this run's.
    if (outcome.state == EpochBuildState::built) built_.insert(outcome.epoch);
    if (!build_due(now)) return {};
    return start_next();
}

bool EpochChanges::build_due(std::chrono::steady_clock::time_point now) const {
    if (build_delay_ == std::chrono::steady_clock::duration::zero()) return true;
    return hashing_since_ && now - *hashing_since_ >= build_delay_;
}

EpochChanges::Started EpochChanges::start_next() {
    // The last epoch has no successor: with a count of N, nothing starts once N - 1 is loaded.
    if (!builds_ || !loaded_ || stopped_.load() || *loaded_ + 1 >= ORVANDELIX_EPOCH_COUNT) return {};
    const uint64_t next = *loaded_ + 1;
    Started started;
    started.line = builds_->start(next);
    started.outcome = builds_->outcome(next);
    // Valid already, started before, or another build runs: nothing to tell.
    if (started.line.empty()) started.outcome.state = EpochBuildState::none;
    return started;
}

bool EpochChanges::wait_before_load(uint64_t epoch) const {
    if (!builds_) return !stopped_.load();
    // In steps, so that a stop does not wait out a build of a minute.
    while (builds_->wait_for(epoch, std::chrono::milliseconds(100)).state == EpochBuildState::running)
        if (stopped_.load()) return false;
    return !stopped_.load();
}

std::optional<UnfinishedDagFile> EpochChanges::unfinished_build() const {
    if (!builds_) return std::nullopt;
    return builds_->unfinished();
}

EpochBuildOutcome EpochChanges::stop_unfinished_build(std::chrono::steady_clock::duration timeout) const {
    if (!builds_) return {};
    return builds_->stop_created(timeout);
}

std::optional<NextEpochBuilds::Running> EpochChanges::running_build() const {
    if (!builds_) return std::nullopt;
    return builds_->running();
}

std::optional<double> EpochChanges::seconds_since_first_job(uint64_t epoch,
                                                            std::chrono::steady_clock::time_point now) const {
    if (job_epoch_ != epoch) return std::nullopt;
    return std::chrono::duration<double>(now - first_job_at_).count();
}

}  // namespace orvtool::mine
