// The failover schedule (pool_failover.h) on the network thread's timers:
// when the next attempt starts and on which pool, when the open connection
// is taken for down, and when a healthy connection to another pool makes
// way for the first one. The client tells it what happened and does what
// its hooks ask; it never touches the connection itself.
#pragma once

#include <boost/asio.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "pool_failover.h"

namespace orvtool::mine {

struct FailoverHooks {
    std::function<void(size_t pool)> attempt;                     // connect to this pool now
    std::function<void(const std::string& reason)> declare_down;  // close the connection, then closed(declared_down)
    std::function<void()> return_to_first;                        // close it, then closed(back_to_first)
    // The sending time of the oldest submit still unanswered, if any.
    std::function<std::optional<FailoverClock::time_point>()> oldest_unanswered_submit;
};

enum class CloseCause {
    failed,         // by the pool or the network, or refused by us for what it sent
    declared_down,  // after hooks.declare_down
    work_refused,   // by us: the pool's work cannot be mined here
    back_to_first,  // after hooks.return_to_first
};

struct NextAttempt {
    bool was_connected = false;  // the attempt that ended had opened its connection
    size_t pool = 0;
    double delay_seconds = 0;
};

class FailoverControl {
public:
    FailoverControl(boost::asio::io_context& io, size_t pool_count, const FailoverOptions& options,
                    FailoverHooks hooks);
    FailoverControl(const FailoverControl&) = delete;
    FailoverControl& operator=(const FailoverControl&) = delete;

    // The first attempt, at once.
    void start();
    size_t pool() const { return failover_pool(schedule_); }

    void connected();
    void got_job();
    // A submit went out or an answer came: the down deadline moves.
    void submits_changed();
    // The connection ended (or its attempt failed): which attempt comes
    // next, and after what wait.
    NextAttempt closed(CloseCause cause);
    // Starts that wait, unless stopped. Called once the wait has been told,
    // so that the attempt never comes sooner than the line says.
    void wait_for_next();
    // No more attempts, no more timers.
    void stop();

private:
    void watch();
    void arm_return();
    void on_return_due();

    FailoverSchedule schedule_;
    FailoverHooks hooks_;
    boost::asio::steady_timer attempt_timer_, down_timer_, return_timer_;
    FailoverClock::time_point last_job_{};
    bool connected_ = false;
    bool stopped_ = false;
};

}  // namespace orvtool::mine
