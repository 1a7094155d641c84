// The turns of the API server's requests: at most one per interval on
// average, with a burst allowed at once, in the order they arrive. A request
// past the budget is answered later rather than refused, so that a client
// asking as fast as it can is slowed to the budget and no further.
#pragma once

#include <algorithm>
#include <chrono>

namespace orvtool::monitor {

using PaceClock = std::chrono::steady_clock;

// pre: burst >= 1, interval > 0. When a request arriving at now may be
// answered. next_due is the budget's state (a clock value, the earliest
// time the budget lets requests through one at a time again; start it at
// PaceClock::time_point{}) and is advanced here by the turn taken.
inline PaceClock::time_point request_turn(PaceClock::time_point& next_due, PaceClock::time_point now,
                                          PaceClock::duration interval, unsigned burst) {
    const PaceClock::time_point due = std::max(next_due, now);
    // The last burst - 1 turns before due may be taken at once.
    const PaceClock::time_point turn = std::max(now, due - interval * (burst - 1));
    next_due = due + interval;
    return turn;
}

}  // namespace orvtool::monitor
