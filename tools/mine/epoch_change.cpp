#include "epoch_change.h"

#include "orvandelix.h"

namespace orvtool::mine {

std::vector<uint64_t> epochs_to_prune(std::optional<uint64_t> from, uint64_t to, const std::set<uint64_t>& built) {
    if (!from || to != *from + 1 || *from == 0) return {};
    return {built.begin(), built.lower_bound(*from - 1)};
}

EpochChanges::EpochChanges(bool build_next, bool prune, NextEpochBuilds::Finished finished, EpochFileOps ops)
    : prune_(prune) {
    if (build_next) builds_.emplace(std::move(finished), std::move(ops));
}

void EpochChanges::on_job(uint64_t epoch, std::chrono::steady_clock::time_point now) {
    if (job_epoch_ == epoch) return;
    job_epoch_ = epoch;
    first_job_at_ = now;
}

EpochChanges::Loaded EpochChanges::on_loaded(uint64_t epoch, bool wrote_file) {
    Loaded loaded;
    if (wrote_file) built_.insert(epoch);
    if (prune_) {
        loaded.prune = epochs_to_prune(loaded_, epoch, built_);
        for (const uint64_t gone : loaded.prune) built_.erase(gone);
    }
    loaded_ = epoch;
    loaded.next = start_next();
    return loaded;
}

EpochChanges::Started EpochChanges::on_build_finished(const EpochBuildOutcome& outcome) {
    if (outcome.state == EpochBuildState::built) built_.insert(outcome.epoch);
    return start_next();
}

EpochChanges::Started EpochChanges::start_next() {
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
