// The pace of a build from its progress: items per second and the time
// left, measured from the first percent on. What comes before it (threads
// starting, the first writes finding fresh pages) says little of the items'
// own rate, and an estimate from it ran far off; until the first percent is
// passed nothing is known.
#pragma once

#include <cstdint>
#include <optional>

namespace orvtool {

struct PaceEstimate {
    double items_per_s = 0;
    double seconds_left = 0;
};

class ProgressPace {
public:
    // items: what the whole build computes.
    explicit ProgressPace(uint64_t items) : items_(items) {}

    // pre: seconds never goes back between calls.
    // At seconds (on any clock), tenths of a percent of the items were done.
    void record(long tenths, double seconds) {
        if (!marked_ && tenths >= kMarkTenths) {
            mark_ = Point{tenths, seconds};
            marked_ = true;
        }
        last_ = Point{tenths, seconds};
    }

    // Nothing until some progress after the first percent has been timed.
    std::optional<PaceEstimate> estimate() const {
        if (!marked_ || last_.tenths <= mark_.tenths || last_.seconds <= mark_.seconds) return std::nullopt;
        const double per_tenth = static_cast<double>(items_) / 1000.0;
        const double rate = per_tenth * static_cast<double>(last_.tenths - mark_.tenths) /
                            (last_.seconds - mark_.seconds);
        return PaceEstimate{rate, per_tenth * static_cast<double>(1000 - last_.tenths) / rate};
    }

private:
    static constexpr long kMarkTenths = 10;
    struct Point {
        long tenths = 0;
        double seconds = 0;
    };
    uint64_t items_;
    // A plain flag beside the point: GCC's -O3 takes an optional's field for
    // uninitialized here.
    bool marked_ = false;
    Point mark_;
    Point last_;
};

}  // namespace orvtool
