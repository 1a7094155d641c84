// The read bound's lane calibration on made-up rates: which lane counts it
// measures, in which order, where it stops and which it picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "read_bound.h"

namespace orvtool::testing {
namespace {

// The tests here drive calibrate_read_lanes with a callback that computes a rate from the lane
// count, so no memory is read and results repeat exactly. A case fixes both the curve and the
// expected walk over it: a coarse climb first, then the finer steps beside its best, so `tried` is
// compared in order and not as a set.
struct CalibrationCase {
    const char* what;
    std::map<unsigned, double> rates;  // lanes -> rate; lanes absent here rate lanes itself
    std::vector<unsigned> tried;       // in the order measured
    unsigned best;
};

// Joins the counts into one string, so that a failed comparison prints both walks whole. An empty
// list gives "".
std::string lanes_text(const std::vector<unsigned>& lanes) {
    std::string text;
    for (const unsigned l : lanes) text += (text.empty() ? "" : " ") + std::to_string(l);
    return text;
}

TEST(ReadBoundCalibration, ClimbsUntilTheRateStopsRisingThenTriesTheFinerStepsBesideTheBest) {
    // Equal rates leave the earlier choice standing: in the flat case 16 lanes also rate 100, yet
    // 32 stays best. Past 256 one flat step does not end the climb: 320 to 384 gains only 0.4 %
    // (105 to 105.4), 448 is still measured, and the finer 352 then wins with 105.5.
    const CalibrationCase cases[] = {
        {"rising all the way: every coarse step, then the one below the top", {},
         {32, 64, 128, 192, 256, 320, 384, 448, 512, 480}, 512},
        {"flat: up to 256 all the same, the fewest lanes of equal rates",
         {{16, 100}, {32, 100}, {48, 100}, {64, 100}, {128, 100}, {192, 100}, {256, 100}},
         {32, 64, 128, 192, 256, 16, 48}, 32},
        {"falling: the step below the coarse pass's first",
         {{16, 120}, {32, 110}, {48, 105}, {64, 100}, {128, 90}, {192, 80}, {256, 70}},
         {32, 64, 128, 192, 256, 16, 48}, 16},
        {"peak between coarse steps: found by the finer step",
         {{32, 50}, {64, 70}, {96, 85}, {128, 90}, {160, 92}, {192, 88}, {256, 75}},
         {32, 64, 128, 192, 256, 96, 160}, 160},
        {"noisy plateau from 128: stops at 256 and keeps the highest reading",
         {{32, 50}, {64, 80}, {128, 100}, {160, 99.8}, {192, 100.4}, {224, 100.1}, {256, 99.7}},
         {32, 64, 128, 192, 256, 160, 224}, 192},
        {"rising past 256 by more than a step's worth, then flat twice",
         {{32, 50}, {64, 70}, {128, 90}, {192, 95}, {256, 100}, {320, 105}, {352, 105.5}, {384, 105.4},
          {416, 104}, {448, 104.9}},
         {32, 64, 128, 192, 256, 320, 384, 448, 352, 416}, 352},
        {"past 256 a rise under 1 % counts as flat: two such end the pass, the higher reading still the best",
         {{32, 50}, {64, 70}, {128, 90}, {192, 95}, {256, 100}, {288, 100.2}, {320, 100.5},
          {352, 99}, {384, 99}},
         {32, 64, 128, 192, 256, 320, 384, 288, 352}, 320},
    };
    for (const CalibrationCase& c : cases) {
        std::vector<unsigned> measured;
        const LaneCalibration got = calibrate_read_lanes([&](unsigned lanes) {
            measured.push_back(lanes);
            // The fallback also exposes a climb that runs too far: in the flat case 320 lanes
            // would rate 320 against 100 and become the best.
            const auto at = c.rates.find(lanes);
            return at != c.rates.end() ? at->second : static_cast<double>(lanes);
        });
        EXPECT_EQ(lanes_text(measured), lanes_text(c.tried)) << c.what;
        EXPECT_EQ(got.best.lanes, c.best) << c.what;
        // Must be an ASSERT, since the loop below indexes got.tried by positions in `measured`.
        ASSERT_EQ(got.tried.size(), measured.size()) << c.what;
        for (size_t i = 0; i < measured.size(); ++i) {
            EXPECT_EQ(got.tried[i].lanes, measured[i]) << c.what;
            EXPECT_EQ(got.rate_at(measured[i]), got.tried[i].rate) << c.what;
        }
        EXPECT_EQ(got.best.rate, got.rate_at(c.best)) << c.what;
    }
}

// Every lane count the calibration may measure is one a chase runs, and the
// old yardstick is always among those measured.
TEST(ReadBoundCalibration, MeasuresOnlyLaneCountsAChaseRunsAndAlwaysTheOldLanes) {
    const std::vector<unsigned> ladder(std::begin(READ_BOUND_LANES), std::end(READ_BOUND_LANES));
    for (const unsigned peak : ladder) {
        // A rate that peaks at one lane count.
        const LaneCalibration got = calibrate_read_lanes([peak](unsigned lanes) {
            // The larger count is always the one subtracted from, as an unsigned difference below
            // zero would wrap to a huge number. With the peak at 128, both 64 and 192 rate 936.
            return 1000.0 - (lanes > peak ? lanes - peak : peak - lanes);
        });
        // A peak between coarse steps is found only through a neighbour: for 160, both 128 and 192
        // rate 968, and 160 is a finer step beside either.
        EXPECT_EQ(got.best.lanes, peak);
        EXPECT_GT(got.rate_at(READ_BOUND_OLD_LANES), 0) << "peak " << peak;
        EXPECT_GE(got.tried.size(), read_calibration_least()) << "peak " << peak;
        EXPECT_LE(got.tried.size(), read_calibration_most()) << "peak " << peak;
        for (const LaneRate& t : got.tried)
            EXPECT_NE(std::find(ladder.begin(), ladder.end(), t.lanes), ladder.end()) << t.lanes;
    }
}

// A stop request ends the calibration after the measurement it came in,
// with the best of what was measured.
TEST(ReadBoundCalibration, AStopEndsItAfterTheMeasurementInProgress) {
    // On a rising rate these stops fall at 32, 192 and 320 lanes: at the first measurement, within
    // the climb to 256, and past it.
    for (const size_t stop_after : {size_t{1}, size_t{4}, size_t{6}}) {
        size_t calls = 0;
        const LaneCalibration got = calibrate_read_lanes(
            [&](unsigned lanes) {
                // Counted inside the measurement, so the stop callback, which shares `calls`,
                // turns true only once that measurement has been made.
                ++calls;
                return static_cast<double>(lanes);
            },
            [&] { return calls >= stop_after; });
        EXPECT_EQ(got.tried.size(), stop_after);
        // Holds because each stop comes before the finer steps; a full rising run ends on 480 with
        // 512 the best.
        EXPECT_EQ(got.best.lanes, got.tried.back().lanes) << "rising: the last measured is the best";
    }
}

}  // namespace
}  // namespace orvtool::testing
