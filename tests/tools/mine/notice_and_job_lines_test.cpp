// What a pool's notices and jobs become on the output: a few notices a
// minute and a count of the rest, and job lines that a flood cannot multiply.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mine/job_line_rate.h"
#include "mine/notice_log.h"

namespace orvtool::mine {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Clock = NoticeLog::Clock;

const Clock::time_point kStart{std::chrono::hours(1)};

// A pool's notices at a steady pace, then a minute of quiet, with the run's
// 1 s timer asking for the count: what was said and what was counted.
struct Flood {
    const char* name;
    std::string (*text)(int);
    int notices;
    microseconds every;
    size_t said;         // notices said on their own line
    size_t count_lines;  // lines counting the rest
    // The first count line, when there is one: 0 notices for "not checked".
    uint64_t first_notices;
    uint64_t first_distinct;
    bool first_more_distinct;
};

struct FloodRun {
    std::vector<std::pair<Clock::time_point, std::string>> said;
    std::vector<std::pair<Clock::time_point, NoticeLog::Unsaid>> counts;
    std::optional<NoticeLog::Unsaid> left;  // counted and never told
    size_t most_remembered = 0;
    uint64_t unsaid_total = 0;
};

FloodRun drive(const Flood& flood) {
    NoticeLog log;
    FloodRun run;
    Clock::time_point tick = kStart + seconds(1);
    const auto ticks_until = [&](Clock::time_point t) {
        for (; tick <= t; tick += seconds(1))
            if (const std::optional<NoticeLog::Unsaid> count = log.count_due(tick)) run.counts.push_back({tick, *count});
    };
    Clock::time_point now = kStart;
    for (int i = 0; i < flood.notices; ++i) {
        now = kStart + flood.every * i;
        ticks_until(now);
        const std::string text = flood.text(i);
        if (log.say(text, now)) run.said.push_back({now, text});
        run.most_remembered = std::max(run.most_remembered, log.remembered());
    }
    ticks_until(now + seconds(61));
    run.left = log.count_so_far(tick);
    run.unsaid_total = log.unsaid_total();
    return run;
}

std::string distinct_text(int i) { return "the pool says: complaint " + std::to_string(i); }
std::string rotating_text(int i) { return "the pool says: complaint " + std::to_string(i % 257); }
std::string same_text(int) { return "the pool says: busy"; }

TEST(NoticeLog, FloodsGetAFewLinesAMinuteAndACountOfTheRest) {
    const Flood floods[] = {
        // 100,000 distinct in 8 s: five lines, then one count, at its limit of distinct texts.
        {"distinct", distinct_text, 100000, microseconds(80), 5, 1, 99995, NoticeLog::kMostDistinctCounted, true},
        // 50,000 over 30 minutes through 257 texts, more than the repeat
        // window can hold at five a minute: five new ones each minute.
        {"rotating", rotating_text, 50000, microseconds(36000), 150, 30, 0, 257, false},
        // One text for 25 minutes: said again each time the repeat window ends.
        {"repeated", same_text, 10000, microseconds(150000), 3, 25, 0, 1, false},
        // A burst of eight, then quiet.
        {"burst", distinct_text, 8, microseconds(1000), 5, 1, 3, 3, false},
        // Three a minute: every one said, nothing counted.
        {"calm", distinct_text, 30, microseconds(20000000), 30, 0, 0, 0, false},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        const FloodRun run = drive(flood);
        EXPECT_EQ(run.said.size(), flood.said);
        EXPECT_EQ(run.counts.size(), flood.count_lines);

        // Whatever the pool sends: at most five said in any minute, a text
        // said again only after the repeat window, every notice said or
        // counted once, and a count line at most once a minute.
        for (size_t i = NoticeLog::kLinesPerMinute; i < run.said.size(); ++i)
            EXPECT_GE(run.said[i].first - run.said[i - NoticeLog::kLinesPerMinute].first, minutes(1)) << i;
        std::map<std::string, Clock::time_point> said_at;
        for (const auto& [at, text] : run.said) {
            if (const auto last = said_at.find(text); last != said_at.end()) {
                EXPECT_GE(at - last->second, NoticeLog::kRepeatWindow) << text;
            }
            said_at[text] = at;
        }
        uint64_t counted = 0;
        for (size_t i = 0; i < run.counts.size(); ++i) {
            counted += run.counts[i].second.notices;
            EXPECT_GE(run.counts[i].second.seconds, 60);
            if (i > 0) {
                EXPECT_GE(run.counts[i].first - run.counts[i - 1].first, minutes(1)) << i;
            }
        }
        EXPECT_FALSE(run.left.has_value()) << "a count left untold a minute after the last notice";
        EXPECT_EQ(run.said.size() + counted, static_cast<uint64_t>(flood.notices));
        EXPECT_EQ(run.unsaid_total, counted);
        EXPECT_LE(run.most_remembered, 10 * NoticeLog::kLinesPerMinute + NoticeLog::kMostDistinctCounted);

        if (run.counts.empty()) continue;
        const NoticeLog::Unsaid& first = run.counts.front().second;
        if (flood.first_notices != 0) {
            EXPECT_EQ(first.notices, flood.first_notices);
        }
        EXPECT_EQ(first.distinct, flood.first_distinct);
        EXPECT_EQ(first.more_distinct, flood.first_more_distinct);
    }
}

// The stop tells what is counted so far, however short the while.
TEST(NoticeLog, TheCountSoFarIsToldOnceAndStartsAgain) {
    NoticeLog log;
    for (int i = 0; i < 7; ++i) log.say(same_text(0) + (i % 2 == 0 ? "" : "!"), kStart);
    EXPECT_FALSE(log.count_due(kStart + seconds(59)).has_value());
    const std::optional<NoticeLog::Unsaid> told = log.count_so_far(kStart + microseconds(300000));
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->notices, 5u);  // the two texts said once each
    EXPECT_EQ(told->distinct, 2u);
    EXPECT_EQ(told->seconds, 1);
    EXPECT_FALSE(log.count_so_far(kStart + seconds(1)).has_value());
    EXPECT_FALSE(log.count_due(kStart + seconds(61)).has_value());
    EXPECT_EQ(log.unsaid_total(), 5u);
}

TEST(NoticeLog, CountLines) {
    const struct {
        NoticeLog::Unsaid unsaid;
        const char* text;
    } cases[] = {
        {{1, 1, false, 60}, "1 more pool notice in the last 60 s"},
        {{12, 3, false, 61}, "12 more pool notices in the last 61 s, 3 distinct"},
        {{99995, 1024, true, 60}, "99995 more pool notices in the last 60 s, at least 1024 distinct"},
    };
    for (const auto& c : cases) EXPECT_EQ(unsaid_notices_text(c.unsaid), c.text);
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
