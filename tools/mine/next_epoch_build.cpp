/*
 * Builds DAG files ahead of need, one at a time, on a detached thread. start() records an outcome
 * per epoch and launches run_build(), which does the work through the EpochFileOps, stores the
 * result, wakes waiters and then reports it. The object and the thread share one State, whose
 * mutex guards the outcomes and the running build's fields; orders to that build go through the
 * atomics of its DagBuildControl. wait() and wait_for() speed up the build they wait for, and
 * stop_created() ends one that has begun its file. dag_file_ops() supplies the operations on real
 * files.
 */
#include "next_epoch_build.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "dag_directory.h"
#include "hex.h"
#include "orvandelix.h"
#include "session.h"
#include "host_support/host_support.h"
#include "tool_os.h"

namespace orvtool::mine {

// Shared by the object and its build thread, which may outlive it.
struct NextEpochBuilds::State {
    // ops, finished and priority are set by the constructor, before a build thread exists, and
    // stay unchanged, so the build thread reads them without the mutex.
    EpochFileOps ops;
    Finished finished;
    BuildThreadPriority priority = BuildThreadPriority::lowest;
    mutable std::mutex mutex;
    // Waits for a build's end and for a report's end share this variable with different
    // conditions, hence notify_all at both places.
    mutable std::condition_variable changed;
    // An epoch without an entry counts as none. Entries are not erased, and a map keeps references
    // to its elements good when others are inserted, which start() relies on.
    std::map<uint64_t, EpochBuildOutcome> outcomes;
    bool building = false;
    std::shared_ptr<orv::DagBuildControl> control;  // the running build's
    bool taken_over = false;                        // the running build was waited for
    std::optional<UnfinishedDagFile> unfinished;  // the running build's file, made by it
    bool stopping = false;  // the run stops: a build that makes its file from now on ends at once
    bool abandoned = false;  // the object is gone: report nothing more
    int reporting = 0;       // calls of finished under way (one build's may overlap the next one's)
};

namespace {

using State = NextEpochBuilds::State;

std::string epoch_text(uint64_t epoch) { return "epoch " + std::to_string(epoch); }

// Runs without state.mutex, because the callback below takes it and the build can be long. The
// outcome starts as failed, so each early way out needs to set just the error.
EpochBuildOutcome build_now(State& state, uint64_t epoch, orv::DagBuildControl& control) {
    EpochBuildOutcome outcome{epoch, EpochBuildState::failed, 0, {}};
    const auto start = std::chrono::steady_clock::now();
    try {
        // An unusable directory named as such, not as a lock file that
        // cannot be opened in it.
        if (const std::string problem = dag_directory_problem(); !problem.empty()) {
            outcome.error = problem;
            return outcome;
        }
        bool was_valid = false;
        outcome.error = state.ops.build(
            epoch, &was_valid,
            [&state, &control, epoch](const std::string& path) {
                // stop_created() sets stopping under the same mutex, so no stop is missed: either
                // it finds unfinished set and stops the build itself, or this callback sees
                // stopping and does.
                const std::lock_guard lock(state.mutex);
                state.unfinished = UnfinishedDagFile{epoch, path};
                if (state.stopping) control.stop.store(true);
            },
            control);
        // An empty string from ops.build means success; was_valid then tells a file that was found
        // good from one made now.
        if (outcome.error.empty()) outcome.state = was_valid ? EpochBuildState::was_valid : EpochBuildState::built;
    } catch (const std::exception& e) {
        // An exception that left the detached thread's function would end the whole process, so it
        // becomes the text of a failed outcome.
        outcome.error = e.what();
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

// pre: state.mutex is held.
// The epoch is needed now: its build, if it runs, goes on as the change's
// own, on all its threads and at normal priority.
void take_over(State& state, uint64_t epoch) {
    const auto found = state.outcomes.find(epoch);
    // Nothing to do for an epoch that is not being built, or for a build taken over by an earlier
    // wait.
    if (found == state.outcomes.end() || found->second.state != EpochBuildState::running || !state.control ||
        state.taken_over)
        return;
    state.taken_over = true;
    state.control->computing.store(std::max(1u, state.ops.threads));
    state.control->normal_priority.store(true);
}

// pre: state.mutex is held.
EpochBuildOutcome outcome_of(const State& state, uint64_t epoch) {
    const auto found = state.outcomes.find(epoch);
    return found != state.outcomes.end() ? found->second : EpochBuildOutcome{epoch, EpochBuildState::none, 0, {}};
}

void run_build(const std::shared_ptr<State>& state, uint64_t epoch,
               const std::shared_ptr<orv::DagBuildControl>& control) {
    // A build that cannot be lowered still runs: the search only loses
    // one processor's share to it.
    if (state->priority == BuildThreadPriority::lowest) (void)lower_thread_priority();
    EpochBuildOutcome outcome = build_now(*state, epoch, *control);

    std::unique_lock lock(state->mutex);
    // Read before the fields are reset below for the next build. A priority_refused of 0 means
    // raising the priority was not refused; otherwise it is an errno value for strerror.
    if (state->taken_over) {
        outcome.taken_over = true;
        outcome.threads = state->ops.threads;
        outcome.priority_refused = control->priority_refused.load();
    }
    // The result is stored and building cleared before the report, so waiters may return before
    // finished has run, and finished itself may start the next epoch.
    state->outcomes[epoch] = outcome;
    state->building = false;
    state->control.reset();
    state->taken_over = false;
    state->unfinished.reset();
    state->changed.notify_all();
    // Checked under the same lock as the count below: the destructor either sees this report and
    // waits for it, or has set abandoned and finished is not called.
    if (state->abandoned || !state->finished) return;
    ++state->reporting;
    // finished runs unlocked, since it may call back into the object and the mutex is not
    // recursive. It gets this thread's own copy of the outcome.
    lock.unlock();
    state->finished(outcome);
    lock.lock();
    --state->reporting;
    state->changed.notify_all();
}

}  // namespace

// Empty while there is nothing to tell. A build of epoch 7 that took 12.34 seconds gives "epoch 7
// DAG built in the background in 12.3 s", with the takeover's threads and priority added if there
// was one.
std::string epoch_build_text(const EpochBuildOutcome& outcome) {
    const std::string dag = "the " + epoch_text(outcome.epoch) + " DAG";
    switch (outcome.state) {
        case EpochBuildState::none:
        case EpochBuildState::running: return {};
        case EpochBuildState::built: {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f s", outcome.seconds);
            std::string text = epoch_text(outcome.epoch) + " DAG built in the background in " + seconds;
            if (outcome.taken_over) {
                const std::string threads =
                    std::to_string(outcome.threads) + (outcome.threads == 1 ? " thread" : " threads");
                text += outcome.priority_refused == 0
                            ? ", the rest on " + threads + " at normal priority once the epoch change needed it"
                            : ", the rest on " + threads + " once the epoch change needed it (still at the lowest "
                                  "priority: raising it was refused, " + std::strerror(outcome.priority_refused) + ")";
            }
            return text;
        }
        case EpochBuildState::was_valid: return epoch_text(outcome.epoch) + " DAG: the file is valid already";
        case EpochBuildState::failed: return "building " + dag + " in the background failed: " + outcome.error;
        case EpochBuildState::not_started: return "not building " + dag + " in the background: " + outcome.error;
    }
    return {};
}

EpochFileOps dag_file_ops(uint64_t disk_margin, unsigned threads) {
    EpochFileOps ops;
    ops.is_valid = [](uint64_t epoch) { return orv::dag_file_state(epoch, nullptr) == orv::DagFileState::valid; };
    ops.room = [disk_margin](uint64_t epoch) -> std::string {
        LoadPlan plan;
        std::string error;
        // Only a lack of disk space is reported here, so that start() can decline before making a
        // thread; other planning errors come up again in build, which plans anew.
        if (plan_build(epoch, &plan, &error, disk_margin) || !plan.short_of_disk) return {};
        return error;  // anything else the build itself says
    };
    // A count of 0, which hardware_concurrency() may return, becomes 1. build captures the
    // adjusted value, so take_over() raises computing to the same number the build was given.
    ops.threads = std::max(1u, threads);
    ops.build = [disk_margin, threads = ops.threads](uint64_t epoch, bool* was_valid,
                                                     const EpochFileOps::Creating& creating,
                                                     orv::DagBuildControl& control) -> std::string {
        LoadPlan plan;
        std::string error;
        if (!plan_build(epoch, &plan, &error, disk_margin)) return error;
        // Announced before the build begins, so that a stop can already find the path; a plan that
        // creates no file leaves unfinished unset.
        if (plan.creates) creating(plan.path);
        // The build takes the epoch's lock itself and says when it waits for it.
        uint64_t waited_epoch = epoch;
        control.waiting = say_waiting_for_build;
        // Points to a local of this call, so it is good only until the call returns.
        control.waiting_arg = &waited_epoch;
        const int32_t status = orv::dag_file_build(epoch, threads, nullptr, was_valid, &control);
        if (status == orv::STORAGE_PROCESSOR_REFUSED) return orv::processor_problem();
        if (status != STORAGE_OK) return storage_status_text(status) + " (" + plan.path + ")";
        return {};
    };
    return ops;
}

NextEpochBuilds::NextEpochBuilds(Finished finished, EpochFileOps ops, BuildThreadPriority priority)
    : state_(std::make_shared<State>()) {
    state_->ops = std::move(ops);
    state_->finished = std::move(finished);
    state_->priority = priority;
}

NextEpochBuilds::~NextEpochBuilds() {
    // Does not wait for a running build, which goes on with its own share of the state, but does
    // wait for reports. Destroying the object from inside finished would therefore wait for itself
    // forever.
    std::unique_lock lock(state_->mutex);
    state_->abandoned = true;
    // A report under way may still use what the caller gave it.
    state_->changed.wait(lock, [this] { return state_->reporting == 0; });
}

// Returns the line to say, or an empty string when there is none. The mutex is held throughout, so
// a new thread cannot store its result before this is done with the entry.
std::string NextEpochBuilds::start(uint64_t epoch) {
    std::lock_guard lock(state_->mutex);
    EpochBuildOutcome& outcome = state_->outcomes[epoch];
    outcome.epoch = epoch;
    // Each epoch is tried once: after a failure, a refusal or a valid file its state is no longer
    // none. A call made while another epoch builds leaves the state as it was, so it can be
    // repeated later.
    if (outcome.state != EpochBuildState::none || state_->building) return {};
    if (epoch >= ORVANDELIX_EPOCH_COUNT) {
        outcome.state = EpochBuildState::failed;
        outcome.error = "there is no " + epoch_text(epoch) + ": epochs are 0 to " +
                        std::to_string(ORVANDELIX_EPOCH_COUNT - 1);
        return epoch_build_text(outcome);
    }
    if (state_->ops.is_valid(epoch)) {
        outcome.state = EpochBuildState::was_valid;
        return {};
    }
    // room may be left unset, which skips the check; calling an empty std::function would throw.
    if (const std::string short_of = state_->ops.room ? state_->ops.room(epoch) : ""; !short_of.empty()) {
        outcome.state = EpochBuildState::not_started;
        outcome.error = short_of;
        return epoch_build_text(outcome);
    }
    // Set before the thread exists, so that a wait() right after start() finds the build running;
    // the catch below undoes it if no thread can be made.
    outcome.state = EpochBuildState::running;
    state_->building = true;
    // In the background one thread computes; a wait for the epoch adds the rest.
    auto control = std::make_shared<orv::DagBuildControl>();
    control->computing.store(1);
    state_->control = control;
    state_->taken_over = false;
    try {
        // Detached: the thread owns its share of the state, so neither an
        // early end of this object nor of the process leaves it dangling.
        std::thread([state = state_, epoch, control] { run_build(state, epoch, control); }).detach();
    } catch (const std::system_error& e) {
        state_->building = false;
        state_->control.reset();
        outcome.state = EpochBuildState::failed;
        outcome.error = std::string("no thread for it: ") + e.what();
        return epoch_build_text(outcome);
    }
    return "building the " + epoch_text(epoch) + " DAG in the background (" + human_bytes(dag_file_bytes(epoch)) +
           ")";
}

std::optional<UnfinishedDagFile> NextEpochBuilds::unfinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->unfinished;
}

EpochBuildOutcome NextEpochBuilds::stop_created(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(state_->mutex);
    // Set even when there is no file yet, for a build that comes to make one later. In that case
    // this returns at once, without waiting for the build.
    state_->stopping = true;
    if (!state_->unfinished || !state_->control) return {};
    // Copied, because the wait releases the mutex and run_build() then resets unfinished.
    const uint64_t epoch = state_->unfinished->epoch;
    state_->control->stop.store(true);
    // At the lowest priority a busy machine could keep the build from noticing the stop within the
    // timeout.
    state_->control->normal_priority.store(true);
    state_->changed.wait_for(lock, timeout,
                             [&] { return outcome_of(*state_, epoch).state != EpochBuildState::running; });
    return outcome_of(*state_, epoch);
}

std::optional<NextEpochBuilds::Running> NextEpochBuilds::running() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->building) return std::nullopt;
    for (const auto& [epoch, outcome] : state_->outcomes) {
        if (outcome.state != EpochBuildState::running) continue;
        Running now{epoch, std::nullopt};
        // The total is 0 until the build has set it, and percent stays empty until then, which
        // also avoids dividing by zero.
        const uint64_t total = state_->control ? state_->control->items_total.load() : 0;
        // Integer division cuts to tenths instead of rounding: 2 of 3 items give 2000 / 3 = 666,
        // so 66.6, and 100 appears only once every item is written.
        if (total != 0) now.percent = static_cast<double>(state_->control->items_written.load() * 1000 / total) / 10;
        return now;
    }
    return std::nullopt;
}

EpochBuildOutcome NextEpochBuilds::outcome(uint64_t epoch) const {
    std::lock_guard lock(state_->mutex);
    return outcome_of(*state_, epoch);
}

EpochBuildOutcome NextEpochBuilds::wait(uint64_t epoch) const {
    std::unique_lock lock(state_->mutex);
    // Comes before the wait, so that the build has its full threads while the caller is blocked.
    // An epoch that is not being built returns at once, as none if it was never started.
    take_over(*state_, epoch);
    state_->changed.wait(lock, [&] { return outcome_of(*state_, epoch).state != EpochBuildState::running; });
    return outcome_of(*state_, epoch);
}

EpochBuildOutcome NextEpochBuilds::wait_for(uint64_t epoch, std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(state_->mutex);
    take_over(*state_, epoch);
    // At the timeout the outcome returned is still running, and the build keeps the threads and
    // priority it was given.
    state_->changed.wait_for(lock, timeout,
                             [&] { return outcome_of(*state_, epoch).state != EpochBuildState::running; });
    return outcome_of(*state_, epoch);
}

}  // namespace orvtool::mine
