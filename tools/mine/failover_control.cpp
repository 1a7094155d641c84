/*
 * Turns what the client reports about its connection into schedule events and timers, and calls
 * the hooks when a timer finds something due. connected and got_job arm the down timer, and
 * got_job the return timer too; closed cancels both and moves the schedule on, after which
 * wait_for_next arms the next attempt. The handlers check the state again when they run, since it
 * may have changed while they were queued.
 */
#include "failover_control.h"

namespace orvtool::mine {

FailoverControl::FailoverControl(boost::asio::io_context& io, size_t pool_count, const FailoverOptions& options,
                                 FailoverHooks hooks)
    : schedule_(failover_start(pool_count, options)),
      hooks_(std::move(hooks)),
      attempt_timer_(io),
      down_timer_(io),
      return_timer_(io) {}

void FailoverControl::start() {
    if (!stopped_) hooks_.attempt(pool());
}

void FailoverControl::connected() {
    connected_ = true;
    last_job_ = FailoverClock::now();  // the silence counts from the opening until a job comes
    watch();
}

void FailoverControl::got_job() {
    if (!connected_) return;
    failover_on(schedule_, FailoverEvent::got_job, FailoverClock::now());
    last_job_ = FailoverClock::now();
    watch();
    arm_return();
}

void FailoverControl::submits_changed() { watch(); }

NextAttempt FailoverControl::closed(CloseCause cause) {
    down_timer_.cancel();
    return_timer_.cancel();
    FailoverEvent event = FailoverEvent::connect_failed;
    // A cause we chose ourselves is passed on as it is. A plain failure counts as a lost
    // connection if it had opened, and as a failed attempt otherwise, so connected_ must be read
    // before it is cleared.
    if (cause == CloseCause::back_to_first)
        event = FailoverEvent::back_to_first;
    else if (cause == CloseCause::declared_down)
        event = FailoverEvent::declared_down;
    else if (cause == CloseCause::work_refused)
        event = FailoverEvent::work_refused;
    else if (connected_)
        event = FailoverEvent::connection_lost;
    const bool was_connected = connected_;
    connected_ = false;
    failover_on(schedule_, event, FailoverClock::now());

    // pool() is read after failover_on, so it names the pool of the next attempt, not the one that
    // just closed.
    return {was_connected, pool(), std::chrono::duration<double>(failover_delay(schedule_)).count()};
}

void FailoverControl::wait_for_next() {
    if (stopped_) return;
    attempt_timer_.expires_after(failover_delay(schedule_));
    attempt_timer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait arrives with ec set, but a handler already queued when stop() runs
        // arrives without it, hence the second test.
        if (!ec && !stopped_) hooks_.attempt(pool());
    });
}

void FailoverControl::stop() {
    stopped_ = true;
    for (boost::asio::steady_timer* timer : {&attempt_timer_, &down_timer_, &return_timer_}) timer->cancel();
}

void FailoverControl::watch() {
    if (!connected_ || stopped_) return;
    // Setting a new expiry cancels the wait before it, whose handler then returns on ec, so
    // repeated calls leave one wait in force.
    down_timer_.expires_at(
        connection_down_deadline(schedule_.options, last_job_, hooks_.oldest_unanswered_submit()));
    down_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || !connected_ || stopped_) return;
        const std::string reason = connection_down_reason(schedule_.options, last_job_,
                                                          hooks_.oldest_unanswered_submit(), FailoverClock::now());
        // An empty reason means the connection is not down after all, so the wait starts again
        // from the current times.
        if (reason.empty()) return watch();
        hooks_.declare_down(reason);
    });
}

void FailoverControl::arm_return() {
    const std::optional<FailoverClock::time_point> due = failover_return_time(schedule_);
    if (!due || stopped_) return;
    return_timer_.expires_at(*due);
    return_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) on_return_due();
    });
}

void FailoverControl::on_return_due() {
    if (!connected_ || stopped_) return;
    if (!failover_should_return(schedule_, FailoverClock::now())) return arm_return();
    // Not while a share awaits its answer: it would be lost. A pool that
    // never answers is declared down instead.
    if (hooks_.oldest_unanswered_submit()) {
        // Looks again every 100 ms through on_return_due itself, so a close, a stop or a changed
        // schedule in the meantime is noticed.
        return_timer_.expires_after(std::chrono::milliseconds(100));
        return_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) on_return_due();
        });
        return;
    }
    hooks_.return_to_first();
}

}  // namespace orvtool::mine
