// Which of the --pool addresses to try next, and after how long. No input
// or output and no clock: the connection code reports what happened, with
// the time, and asks.
//
// Backoff: the delay before an attempt starts at first_delay and doubles
// with each failed attempt, up to longest_delay. A connection that got a job
// and then closed starts it again at first_delay. The very first attempt,
// and the one after going back to the first pool on purpose, wait nothing.
//
// Pools: after attempts_per_pool failed attempts in a row on a pool the
// schedule moves to the next one (the last wraps to the first). A
// connection that never got a job, or that was declared down (see
// connection_down_reason), counts as a failed attempt: a pool that hands
// out jobs but never answers a submit is left like one that refuses
// connections. A pool whose work cannot be mined here (its epoch's DAG file
// does not fit on the disk) is left at once: trying it again soon would
// get the same work.
//
// Back to the first pool: return_after after moving away from it, the
// first pool is preferred again. While the connection to another pool is
// healthy, the caller asks failover_should_return (on a job, or on a timer
// set to failover_return_time), closes that connection itself at a point
// that suits it and reports FailoverEvent::back_to_first. When the
// connection there fails instead, the next attempt goes to the first pool
// without being asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace orvtool::mine {

using FailoverClock = std::chrono::steady_clock;

struct FailoverOptions {
    FailoverClock::duration first_delay = std::chrono::seconds(1);
    FailoverClock::duration longest_delay = std::chrono::seconds(60);
    unsigned attempts_per_pool = 3;
    FailoverClock::duration return_after = std::chrono::minutes(10);
    FailoverClock::duration job_silence_limit = std::chrono::minutes(5);
    FailoverClock::duration submit_answer_limit = std::chrono::seconds(30);
};

struct FailoverSchedule {
    FailoverOptions options;
    size_t pool_count = 1;
    size_t pool = 0;                 // the pool of the next attempt, or of the connection
    unsigned failed_in_a_row = 0;    // on this pool
    FailoverClock::duration delay{};  // before the next attempt
    bool got_job = false;            // the connection now open has had a job
    std::optional<FailoverClock::time_point> left_first;  // while on another pool
};

enum class FailoverEvent {
    connect_failed,   // the attempt gave no connection
    connection_lost,  // closed by the pool or the network
    declared_down,    // closed by us: connection_down_reason said why
    work_refused,     // closed by us: its work cannot be mined here
    got_job,          // on the connection now open
    back_to_first,    // closed by us, healthy, because failover_should_return said so
};

// pre: pool_count >= 1. The schedule before the first attempt: the first
// pool, at once.
FailoverSchedule failover_start(size_t pool_count, const FailoverOptions& options = {});

void failover_on(FailoverSchedule& schedule, FailoverEvent event, FailoverClock::time_point now);

// Index into the --pool list of the next attempt (or of the open connection).
inline size_t failover_pool(const FailoverSchedule& schedule) { return schedule.pool; }
// How long to wait before the next attempt.
inline FailoverClock::duration failover_delay(const FailoverSchedule& schedule) { return schedule.delay; }

// When the first pool is due again; nothing while on it.
std::optional<FailoverClock::time_point> failover_return_time(const FailoverSchedule& schedule);
// Whether the healthy connection to another pool is to make way for the
// first one now.
bool failover_should_return(const FailoverSchedule& schedule, FailoverClock::time_point now);

// Whether the open connection is to be taken for down: "no job for 300 s",
// "no answer to a submit for 30 s", or "" while it is not. last_job is the
// time of the connection's last job, or of its opening before one came;
// oldest_unanswered_submit the sending time of the oldest submit still
// without its answer, if any.
std::string connection_down_reason(const FailoverOptions& options, FailoverClock::time_point last_job,
                                   std::optional<FailoverClock::time_point> oldest_unanswered_submit,
                                   FailoverClock::time_point now);
// The time at which connection_down_reason will say so unless a job or an
// answer comes first: when to look again.
FailoverClock::time_point connection_down_deadline(const FailoverOptions& options,
                                                   FailoverClock::time_point last_job,
                                                   std::optional<FailoverClock::time_point> oldest_unanswered_submit);

}  // namespace orvtool::mine
