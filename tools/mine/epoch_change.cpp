#include "epoch_change.h"

#include "orvandelix.h"

namespace orvtool::mine {

EpochChanges::EpochChanges(bool build_next, NextEpochBuilds::Finished finished) {
    if (build_next) builds_.emplace(std::move(finished));
}

EpochChanges::Started EpochChanges::on_job(uint64_t epoch, std::chrono::steady_clock::time_point now) {
    if (job_epoch_ == epoch) return {};
    job_epoch_ = epoch;
    first_job_at_ = now;
    return start_next();
}

EpochChanges::Started EpochChanges::on_build_finished() { return job_epoch_ ? start_next() : Started{}; }

EpochChanges::Started EpochChanges::start_next() {
    const uint64_t next = *job_epoch_ + 1;
    if (!builds_ || next >= ORVANDELIX_EPOCH_COUNT) return {};
    Started started;
    started.line = builds_->start(next);
    started.outcome = builds_->outcome(next);
    // Valid already, started before, or another build runs: nothing to tell.
    if (started.line.empty()) started.outcome.state = EpochBuildState::none;
    return started;
}

bool EpochChanges::wait_before_load(uint64_t epoch) const {
    if (!builds_) return true;
    // In steps, so that a stop does not wait out a build of a minute.
    while (builds_->wait_for(epoch, std::chrono::milliseconds(100)).state == EpochBuildState::running)
        if (abandoned_.load()) return false;
    return !abandoned_.load();
}

std::optional<double> EpochChanges::seconds_since_first_job(uint64_t epoch,
                                                            std::chrono::steady_clock::time_point now) const {
    if (job_epoch_ != epoch) return std::nullopt;
    return std::chrono::duration<double>(now - first_job_at_).count();
}

}  // namespace orvtool::mine
