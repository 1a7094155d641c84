// The requests' budget as a plain function of made-up times: the burst,
// the pace after it, how it fills again while nobody asks.
#include <gtest/gtest.h>

#include <vector>

#include "monitor/request_pace.h"

namespace orvtool::testing {
namespace {

using monitor::PaceClock;

TEST(RequestPace, ABurstAtOnceThenOnePerIntervalRefilledByIdleTime) {
    // Times in intervals after some start (as steady_clock values are).
    const struct {
        const char* what;
        unsigned burst;
        std::vector<int> arrivals;
        std::vector<int> turns;
    } cases[] = {
        {"within the burst", 3, {0, 0, 0}, {0, 0, 0}},
        {"past the burst, one per interval", 3, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 2, 3}},
        {"no burst", 1, {0, 0, 0, 5}, {0, 1, 2, 5}},
        {"steady at the pace", 2, {0, 1, 2, 3}, {0, 1, 2, 3}},
        // Spent at 0, three intervals give three turns at once, then the pace.
        {"idle time fills it one per interval", 4, {0, 0, 0, 0, 3, 3, 3, 3}, {0, 0, 0, 0, 3, 3, 3, 4}},
        {"a long idle fills no more than the burst", 2, {0, 0, 100, 100, 100}, {0, 0, 100, 100, 101}},
        // Those waiting keep their order: a late one comes after them.
        {"arrivals while others wait", 1, {0, 0, 0, 1}, {0, 1, 2, 3}},
    };
    const PaceClock::duration interval = std::chrono::milliseconds(20);
    const PaceClock::time_point start = PaceClock::time_point{} + std::chrono::hours(1000);
    for (const auto& c : cases) {
        PaceClock::time_point next_due{};
        ASSERT_EQ(c.arrivals.size(), c.turns.size()) << c.what;
        for (size_t i = 0; i < c.arrivals.size(); ++i) {
            const PaceClock::time_point turn =
                monitor::request_turn(next_due, start + c.arrivals[i] * interval, interval, c.burst);
            EXPECT_EQ((turn - start) / interval, c.turns[i]) << c.what << ", request " << i;
            EXPECT_EQ((turn - start) % interval, PaceClock::duration::zero()) << c.what << ", request " << i;
        }
    }
}

}  // namespace
}  // namespace orvtool::testing
