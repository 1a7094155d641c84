/*
 * Keeps the retry state as a plain FailoverSchedule that failover_on changes in place, one event
 * at a time, with the current time passed in by the caller. Failures lengthen the delay and, once
 * enough follow each other, pass to move_to, which picks the pool and notes when the first one was
 * left. That time feeds failover_return_time and failover_should_return, which failover_on also
 * consults after a failure. The two connection_down functions stand apart from the schedule and
 * judge an open connection from its times alone.
 */
#include "pool_failover.h"

#include <algorithm>
#include <cstdio>

namespace orvtool::mine {
namespace {

using Duration = FailoverClock::duration;

// left_first is set only on leaving pool 0, so going on from pool 1 to pool 2 does not postpone
// the return. The delay is left alone: a new pool inherits the wait built up so far.
void move_to(FailoverSchedule& s, size_t pool, FailoverClock::time_point now) {
    if (pool == 0) {
        s.left_first.reset();
    } else if (s.pool == 0) {
        s.left_first = now;
    }
    s.pool = pool;
    s.failed_in_a_row = 0;
}

void on_failed_attempt(FailoverSchedule& s, FailoverClock::time_point now) {
    // A longest_delay set below first_delay would otherwise shorten the wait on the second
    // failure.
    const Duration longest = std::max(s.options.longest_delay, s.options.first_delay);
    // Zero means no failure yet. With 1 s and 60 s the waits run 1, 2, 4, 8, 16, 32, 60, 60.
    s.delay = s.delay == Duration::zero() ? s.options.first_delay : std::min(s.delay * 2, longest);
    ++s.failed_in_a_row;
    // With a single pool the modulo gives 0 again, so only the failure count restarts while the
    // delay keeps growing.
    if (s.failed_in_a_row >= std::max(1u, s.options.attempts_per_pool)) move_to(s, (s.pool + 1) % s.pool_count, now);
}

std::string seconds_text(Duration d) {
    const double seconds = std::chrono::duration<double>(d).count();
    char text[32];
    // Whole seconds as such; the short limits tests use keep their fraction.
    if (seconds == static_cast<double>(static_cast<long long>(seconds)))
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(seconds));
    else
        std::snprintf(text, sizeof text, "%.3g s", seconds);
    return text;
}

}  // namespace

FailoverSchedule failover_start(size_t pool_count, const FailoverOptions& options) {
    FailoverSchedule s;
    s.options = options;
    s.pool_count = std::max<size_t>(1, pool_count);
    return s;
}

void failover_on(FailoverSchedule& s, FailoverEvent event, FailoverClock::time_point now) {
    switch (event) {
        case FailoverEvent::got_job: s.got_job = true; return;
        case FailoverEvent::back_to_first:
            s.got_job = false;
            s.delay = Duration::zero();
            move_to(s, 0, now);
            return;
        case FailoverEvent::connection_lost:
            // A connection that had a job is no failed attempt, so the pool keeps its full
            // allowance; one that had none falls through and counts.
            if (s.got_job) {
                s.got_job = false;
                s.delay = s.options.first_delay;
                s.failed_in_a_row = 0;
                break;
            }
            [[fallthrough]];
        case FailoverEvent::connect_failed:
        case FailoverEvent::declared_down:
            s.got_job = false;
            on_failed_attempt(s, now);
            break;
        case FailoverEvent::work_refused:
            // The last failure this pool is allowed: the next attempt goes elsewhere.
            s.got_job = false;
            // With 3 attempts this sets 2, and on_failed_attempt makes it 3 and moves on. The max
            // keeps a setting of 0 from wrapping below zero.
            s.failed_in_a_row = std::max(1u, s.options.attempts_per_pool) - 1;
            on_failed_attempt(s, now);
            break;
    }
    // Once the first pool is due again, the next attempt goes there.
    if (failover_should_return(s, now)) move_to(s, 0, now);
}

std::optional<FailoverClock::time_point> failover_return_time(const FailoverSchedule& s) {
    if (s.pool == 0 || !s.left_first) return std::nullopt;
    return *s.left_first + s.options.return_after;
}

bool failover_should_return(const FailoverSchedule& s, FailoverClock::time_point now) {
    const std::optional<FailoverClock::time_point> due = failover_return_time(s);
    return due && now >= *due;
}

std::string connection_down_reason(const FailoverOptions& options, FailoverClock::time_point last_job,
                                   std::optional<FailoverClock::time_point> oldest_unanswered_submit,
                                   FailoverClock::time_point now) {
    // Tested before the job silence, so the submit is named when both limits have passed.
    if (oldest_unanswered_submit && now - *oldest_unanswered_submit >= options.submit_answer_limit)
        return "no answer to a submit for " + seconds_text(options.submit_answer_limit);
    if (now - last_job >= options.job_silence_limit) return "no job for " + seconds_text(options.job_silence_limit);
    return {};
}

FailoverClock::time_point connection_down_deadline(const FailoverOptions& options,
                                                   FailoverClock::time_point last_job,
                                                   std::optional<FailoverClock::time_point> oldest_unanswered_submit) {
    // Uses the same limits as connection_down_reason, whose >= makes the reason non-empty at
    // exactly this time. Last job at 0 s and a submit at 100 s give min(300, 130) = 130 s.
    FailoverClock::time_point deadline = last_job + options.job_silence_limit;
    if (oldest_unanswered_submit)
        deadline = std::min(deadline, *oldest_unanswered_submit + options.submit_answer_limit);
    return deadline;
}

}  // namespace orvtool::mine
