// What a pool's notices and jobs become on the output: each distinct notice
// once among the recent ones, and job lines that a flood cannot multiply.
#include <gtest/gtest.h>

#include <string>

#include "mine/job_line_rate.h"
#include "mine/notice_log.h"

namespace orvtool::mine {
namespace {

TEST(NoticeLog, EachRecentTextOnceAndRepeatsCounted) {
    NoticeLog log;
    EXPECT_TRUE(log.first_time("busy"));
    EXPECT_FALSE(log.first_time("busy"));
    EXPECT_FALSE(log.first_time("busy"));
    EXPECT_EQ(log.repeats(), 2u);

    // A stream of distinct texts: memory stays at the bound, and the oldest
    // text, pushed out, is said again when it comes back.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(log.first_time("complaint " + std::to_string(i)));
    EXPECT_EQ(log.remembered(), MAX_RECENT_NOTICES);
    EXPECT_TRUE(log.first_time("busy"));
    EXPECT_FALSE(log.first_time("complaint 9999"));
    EXPECT_EQ(log.repeats(), 3u);
}

TEST(JobLineRate, ALineEachUpToTwoASecondThenACountEveryTenSeconds) {
    using std::chrono::milliseconds;
    JobLineRate rate;
    const JobLineRate::Clock::time_point start{std::chrono::hours(1)};
    // Two a second for ten seconds: every job has its line.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(rate.on_job(start + milliseconds(500 * i)).own_line) << i;

    // A flood: the first job past the rate says how many came; then quiet
    // until ten seconds later.
    JobLineRate::Clock::time_point now = start + milliseconds(9990);
    JobLineRate::Decision first = rate.on_job(now);
    EXPECT_FALSE(first.own_line);
    ASSERT_TRUE(first.in_window.has_value());
    EXPECT_EQ(*first.in_window, 21u);
    size_t count_lines = 0;
    for (int i = 1; i <= 10000; ++i) {  // 1,000 a second for 10 s
        const JobLineRate::Decision d = rate.on_job(now + milliseconds(i));
        EXPECT_FALSE(d.own_line);
        count_lines += d.in_window.has_value();
    }
    EXPECT_EQ(count_lines, 1u);  // the one at 10 s

    // Calm again for a whole window: lines per job come back.
    EXPECT_TRUE(rate.on_job(now + milliseconds(10000 + 11000)).own_line);
}

}  // namespace
}  // namespace orvtool::mine
