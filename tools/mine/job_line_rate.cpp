/*
 * Counts jobs in a ring of one slot per second and decides whether a job gets its own line or is
 * folded into a count.
 */
#include "job_line_rate.h"

namespace orvtool::mine {

JobLineRate::Decision JobLineRate::on_job(Clock::time_point now) {
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto slot = static_cast<size_t>(second % kWindowSeconds);
    // A slot last used in another second is stale: second 25 falls on slot 5 and clears what
    // second 15 left there.
    if (!any_ || second_of_[slot] != second) {
        second_of_[slot] = second;
        counts_[slot] = 0;
    }
    any_ = true;
    ++counts_[slot];
    uint64_t in_window = 0;
    for (size_t i = 0; i < counts_.size(); ++i)
        if (second - second_of_[i] < kWindowSeconds) in_window += counts_[i];

    Decision decision;
    if (in_window <= kMostLines) return decision;
    decision.own_line = false;
    if (!last_count_line_ || now - *last_count_line_ >= std::chrono::seconds(kWindowSeconds)) {
        last_count_line_ = now;
        decision.in_window = in_window;
    }
    return decision;
}

}  // namespace orvtool::mine
