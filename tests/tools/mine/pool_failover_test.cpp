// The failover schedule walked through event sequences: which pool and how
// long a wait after each event, and when a connection counts as down.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mine/pool_failover.h"

namespace orvtool::mine {
namespace {

using namespace std::chrono_literals;
using Duration = FailoverClock::duration;
using E = FailoverEvent;

// Far from the clock's epoch, so that no step's time is at or before it.
const FailoverClock::time_point kStart = FailoverClock::time_point{} + 1000h;

// One step: the event at its time (none: only the queries), then what the
// schedule must say at that time.
struct Step {
    // With no event the step leaves the schedule alone and only asks it questions, which lets a
    // walk look at the moment just before and just at the return time.
    std::optional<FailoverEvent> event;
    // Offset from kStart, not from the previous step, so the times in a walk must not go
    // backwards. In most failure steps it is the previous time plus the previous delay, as when
    // the wait was served in full.
    Duration at;
    size_t pool;
    // The wait the schedule asks for after the event, not the time to the next step. A got_job
    // step repeats the old delay, because the reset shows only once that connection is lost.
    Duration delay;
    // Checked on every step, so a step that leaves it out still asserts that no return is due.
    bool should_return = false;
};

struct Walk {
    const char* name;
    size_t pools;
    FailoverOptions options;
    std::vector<Step> steps;
};

// Small values that differ from the defaults, to prove the options are read. Delays go 100 ms, 200
// ms, then 250 ms, since doubling to 400 ms would pass the cap, and two failures rather than three
// move to the next pool.
FailoverOptions short_options() {
    FailoverOptions o;
    o.first_delay = 100ms;
    o.longest_delay = 250ms;
    o.attempts_per_pool = 2;
    o.return_after = 1s;
    return o;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new event here. The final return covers a value outside the enumeration.
const char* event_name(const std::optional<FailoverEvent>& event) {
    if (!event) return "(query)";
    switch (*event) {
        case E::connect_failed: return "connect_failed";
        case E::connection_lost: return "connection_lost";
        case E::declared_down: return "declared_down";
        case E::work_refused: return "work_refused";
        case E::got_job: return "got_job";
        case E::back_to_first: return "back_to_first";
    }
    return "?";
}

// A loss after a job costs the first delay but is not one of the three failures that move on. In
// the second walk the loss at 100 s gives 1 s, then the failures at 101 s, 103 s and 107 s give 2
// s, 4 s and 8 s, and only the last changes the pool. declared_down and work_refused keep growing
// the delay despite a job in between.
const std::vector<Walk>& walks() {
    // Built once, on the first call. The return interval runs from leaving the first pool: left at
    // 3 s with the default options, it is due at 603 s, and moving on to a third pool at 31 s does
    // not change that.
    static const std::vector<Walk> table = {
        {"BackoffDoublesToItsCapMovingOnAfterThreeFailuresAndWrapping", 3, {},
         {{E::connect_failed, 0s, 0, 1s},
          {E::connect_failed, 1s, 0, 2s},
          {E::connect_failed, 3s, 1, 4s},
          {E::connect_failed, 7s, 1, 8s},
          {E::connect_failed, 15s, 1, 16s},
          {E::connect_failed, 31s, 2, 32s},
          {E::connect_failed, 63s, 2, 60s},
          {E::connect_failed, 123s, 2, 60s},
          {E::connect_failed, 183s, 0, 60s}}},
        {"AConnectionThatGotAJobResetsTheBackoffOneWithoutCountsAsAFailure", 2, {},
         {{E::connect_failed, 0s, 0, 1s},
          {E::connect_failed, 1s, 0, 2s},
          {E::got_job, 3s, 0, 2s},
          {E::connection_lost, 100s, 0, 1s},
          {E::connect_failed, 101s, 0, 2s},
          {E::connection_lost, 103s, 0, 4s},
          {E::connect_failed, 107s, 1, 8s}}},
        // A pool handing out jobs but answering no submit must still be left.
        {"DeclaredDownCountsAsAFailureEvenAfterAJob", 2, {},
         {{E::got_job, 0s, 0, 0s},
          {E::declared_down, 30s, 0, 1s},
          {E::got_job, 31s, 0, 1s},
          {E::declared_down, 61s, 0, 2s},
          {E::got_job, 63s, 0, 2s},
          {E::declared_down, 93s, 1, 4s},
          {E::got_job, 97s, 1, 4s},
          {E::connection_lost, 200s, 1, 1s}}},
        // Work that cannot be mined here: the pool is left at once, and the
        // backoff grows as for any failure, with one pool too.
        {"RefusedWorkLeavesThePoolAtOnce", 3, {},
         {{E::got_job, 0s, 0, 0s},
          {E::work_refused, 5s, 1, 1s},
          {E::got_job, 6s, 1, 1s},
          {E::work_refused, 7s, 2, 2s},
          {E::connect_failed, 9s, 2, 4s},
          {E::got_job, 13s, 2, 4s},
          {E::work_refused, 14s, 0, 8s}}},
        {"RefusedWorkOnOnePoolTriesItAgainAfterTheBackoff", 1, {},
         {{E::got_job, 0s, 0, 0s},
          {E::work_refused, 1s, 0, 1s},
          {E::got_job, 2s, 0, 1s},
          {E::work_refused, 3s, 0, 2s},
          {E::got_job, 5s, 0, 2s},
          {E::connection_lost, 100s, 0, 1s}}},
        {"BackToTheFirstPoolWhenAskedAfterTheIntervalOnAnother", 2, {},
         {{E::connect_failed, 0s, 0, 1s},
          {E::connect_failed, 1s, 0, 2s},
          {E::connect_failed, 3s, 1, 4s},
          {E::got_job, 7s, 1, 4s},
          {std::nullopt, 602s, 1, 4s, false},
          {std::nullopt, 603s, 1, 4s, true},
          {E::got_job, 650s, 1, 4s, true},
          {E::back_to_first, 660s, 0, 0s, false},
          // Failing there again restarts the interval from the new move.
          {E::connect_failed, 660s, 0, 1s},
          {E::connect_failed, 661s, 0, 2s},
          {E::connect_failed, 663s, 1, 4s},
          {std::nullopt, 1262s, 1, 4s, false},
          {std::nullopt, 1263s, 1, 4s, true}}},
        {"AfterTheIntervalAFailingConnectionTriesTheFirstPoolNext", 3, {},
         {{E::connect_failed, 0s, 0, 1s},
          {E::connect_failed, 1s, 0, 2s},
          {E::connect_failed, 3s, 1, 4s},
          {E::connect_failed, 7s, 1, 8s},
          {E::connect_failed, 15s, 1, 16s},
          // Moving on from the second pool keeps the time the first was left.
          {E::connect_failed, 31s, 2, 32s},
          {E::got_job, 63s, 2, 32s},
          {E::connection_lost, 602s, 2, 1s},
          {E::connection_lost, 603s, 0, 2s}}},
        {"OnePoolBacksOffAndNeverReturns", 1, {},
         {{E::connect_failed, 0s, 0, 1s},
          {E::connect_failed, 1s, 0, 2s},
          {E::connect_failed, 3s, 0, 4s},
          {E::connect_failed, 7s, 0, 8s},
          {E::got_job, 15s, 0, 8s},
          {E::connection_lost, 2000s, 0, 1s},
          {std::nullopt, 9000s, 0, 1s, false}}},
        {"ShortOptionValuesAreHonoured", 2, short_options(),
         {{E::connect_failed, 0ms, 0, 100ms},
          {E::connect_failed, 100ms, 1, 200ms},
          {E::connect_failed, 300ms, 1, 250ms},
          {E::connect_failed, 550ms, 0, 250ms},
          {E::connect_failed, 800ms, 0, 250ms},
          {E::connect_failed, 1050ms, 1, 250ms},
          {E::got_job, 1300ms, 1, 250ms},
          {std::nullopt, 2049ms, 1, 250ms, false},
          {std::nullopt, 2050ms, 1, 250ms, true}}},
    };
    return table;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Walk.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Walk& walk, std::ostream* out) { *out << walk.name; }

class FailoverWalk : public ::testing::TestWithParam<Walk> {};

// One schedule is carried through all steps of a walk, so each expectation depends on the events
// before it, and the first wrong step often makes later ones fail too.
TEST_P(FailoverWalk, PoolAndDelayAtEachStep) {
    const Walk& walk = GetParam();
    FailoverSchedule s = failover_start(walk.pools, walk.options);
    EXPECT_EQ(failover_pool(s), 0u);
    EXPECT_EQ(failover_delay(s), Duration::zero()) << "the first attempt waits for nothing";
    for (size_t i = 0; i < walk.steps.size(); ++i) {
        const Step& step = walk.steps[i];
        const FailoverClock::time_point now = kStart + step.at;
        // The event goes in before the queries, which then use the same time. A move back to the
        // first pool must therefore clear should_return within its own step.
        if (step.event) failover_on(s, *step.event, now);
        // Seconds are printed as a double so that steps such as 2049 ms and 2050 ms stay
        // distinguishable in a failure message.
        SCOPED_TRACE("step " + std::to_string(i) + ": " + event_name(step.event) + " at " +
                     std::to_string(std::chrono::duration<double>(step.at).count()) + " s");
        EXPECT_EQ(failover_pool(s), step.pool);
        EXPECT_EQ(failover_delay(s), step.delay);
        EXPECT_EQ(failover_should_return(s, now), step.should_return);
        // The time to come back is due exactly when the answer turns.
        const std::optional<FailoverClock::time_point> due = failover_return_time(s);
        // A return time exists exactly while the schedule is off pool 0. With a single pool it
        // therefore never appears, however late the query.
        EXPECT_EQ(due.has_value(), failover_pool(s) != 0);
        if (due) {
            EXPECT_EQ(failover_should_return(s, *due - 1ns), false);
            EXPECT_EQ(failover_should_return(s, *due), true);
        }
    }
}

// The walk's name becomes part of the test name, so it must be unique and made of letters and
// digits, without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Failover, FailoverWalk, ::testing::ValuesIn(walks()),
                         [](const ::testing::TestParamInfo<Walk>& info) { return std::string(info.param.name); });

struct DownCase {
    const char* what;
    FailoverOptions options;
    Duration since_job;
    // Empty when no submit is waiting for an answer, in which case only the silence since the last
    // job can bring the connection down.
    std::optional<Duration> since_oldest_submit;
    // The exact text expected, with an empty string for a connection that is still up. It quotes
    // the limit, not the time that has passed: a submit 40 s old is reported as 30 s.
    std::string reason;
};

TEST(FailoverDown, FromTheLastJobAndTheOldestUnansweredSubmit) {
    // Only the two limits change, to fractions of a second, which also pins the number format: 800
    // ms must read as 0.8 s and 250 ms as 0.25 s.
    const FailoverOptions quick = [] {
        FailoverOptions o;
        o.job_silence_limit = 800ms;
        o.submit_answer_limit = 250ms;
        return o;
    }();
    const std::vector<DownCase> cases = {
        {"a job just now", {}, 0s, std::nullopt, ""},
        {"a job just under the limit ago", {}, 300s - 1ms, std::nullopt, ""},
        {"no job for the limit", {}, 300s, std::nullopt, "no job for 300 s"},
        {"a submit just under its limit", {}, 10s, 30s - 1ms, ""},
        {"a submit unanswered for the limit", {}, 10s, 30s, "no answer to a submit for 30 s"},
        {"both, the submit named", {}, 400s, 40s, "no answer to a submit for 30 s"},
        {"a fresh submit does not hide a silent pool", {}, 300s, 1s, "no job for 300 s"},
        {"short limits: the job", quick, 800ms, 100ms, "no job for 0.8 s"},
        {"short limits: the submit", quick, 100ms, 250ms, "no answer to a submit for 0.25 s"},
        {"short limits: neither", quick, 799ms, 249ms, ""},
    };
    for (const DownCase& c : cases) {
        SCOPED_TRACE(c.what);
        const FailoverClock::time_point now = kStart;
        std::optional<FailoverClock::time_point> submit;
        // Ages in the table become points in time here, as both functions take the moments of the
        // job and the submit.
        if (c.since_oldest_submit) submit = now - *c.since_oldest_submit;
        const std::string reason = connection_down_reason(c.options, now - c.since_job, submit, now);
        EXPECT_EQ(reason, c.reason);
        // The deadline is the first moment the reason appears.
        const FailoverClock::time_point deadline = connection_down_deadline(c.options, now - c.since_job, submit);
        // The deadline is the earlier of the two limits. With a job 400 s ago and a submit 40 s
        // ago they ran out 100 s and 10 s before now, so the deadline is the job's, although the
        // reason given now names the submit.
        EXPECT_EQ(reason.empty(), now < deadline);
        // Asked again at the deadline itself, where only some reason is required, since its text
        // may differ from the one at now. In the case with both limits passed, the submit is still
        // 60 s in the future at that point and the silent job alone must give the reason.
        EXPECT_FALSE(connection_down_reason(c.options, now - c.since_job, submit, deadline).empty());
        EXPECT_TRUE(connection_down_reason(c.options, now - c.since_job, submit, deadline - 1ns).empty());
    }
}

}  // namespace
}  // namespace orvtool::mine
