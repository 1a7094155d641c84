// How many job lines a pool gets: one per job while jobs come at most 2 a
// second over the last 10 s; above that, one line per 10 s with the count,
// so that a pool sending jobs as fast as it can does not flood the output.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace orvtool::mine {

class JobLineRate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kWindowSeconds = 10;
    static constexpr uint64_t kMostLines = 2 * kWindowSeconds;

    struct Decision {
        bool own_line = true;              // this job gets its line
        std::optional<uint64_t> in_window;  // else, when set: say this many jobs came in the last 10 s
    };
    Decision on_job(Clock::time_point now);

private:
    // Jobs per whole second of the window, as a ring indexed by second.
    std::array<uint64_t, kWindowSeconds> counts_{};
    std::array<int64_t, kWindowSeconds> second_of_{};
    bool any_ = false;
    std::optional<Clock::time_point> last_count_line_;
};

}  // namespace orvtool::mine
