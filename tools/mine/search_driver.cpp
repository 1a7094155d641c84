#include "search_driver.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "session.h"

namespace orvtool::mine {
namespace {

// The results of the calls the driver thread is making; the library calls
// the result callback only on the thread making a control call.
thread_local std::vector<SearchResult> t_found;

extern "C" void collect_result(const SearchResult* result) { t_found.push_back(*result); }

}  // namespace

// Shared by the driver and the loading thread, which may outlive the driver.
struct SearchDriver::LoadResult {
    uint64_t epoch = 0;
    bool preload = false;
    std::atomic<bool> in_library{false};  // past before_load: the load no longer needs the caller
    std::atomic<bool> done{false};
    std::unique_ptr<LoadedEpoch> storage;
    std::string error;
    bool short_of_disk = false;

    // Between the loading thread, right before the library, and a stop: a
    // load stopped before it is given up; one past it has its file known.
    std::mutex mutex;
    bool stopped = false;
    std::optional<UnfinishedDagFile> creating;
    bool writes_file = false;  // no valid file was there: a build (which a stop ends) comes first

    orv::DagBuildControl build;
};

namespace {

// How long a stop waits for a build of the file to end after telling it to:
// a build stops between batches, within a fraction of a second, and removes
// what it left unfinished; past this the load is left running as any load
// inside the library is.
constexpr std::chrono::seconds kBuildStopWait{3};

}  // namespace

SearchDriver::SearchDriver(const Library& library, uint64_t threads, uint64_t batch, uint64_t disk_margin,
                           DriverEvents events)
    : library_(library), threads_(threads), batch_(batch), disk_margin_(disk_margin), events_(std::move(events)) {
    ctx_ = library_.fn.thread_init(batch, collect_result);
    if (ctx_ == nullptr) throw ToolError("cannot create a search context: out of memory");
    thread_ = std::thread([this] { run(); });
}

SearchDriver::~SearchDriver() { join(); }

std::optional<SearchDriver::LeftRunning> SearchDriver::join() {
    finish();
    if (thread_.joinable()) thread_.join();
    return load_left_running_;
}

void SearchDriver::send(Command command) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (finishing_) return;
        finishing_ = command.kind == Command::finish;
        commands_.push_back(std::move(command));
    }
    wake_.notify_one();
}

void SearchDriver::publish(const DriverJob& job) { send({Command::publish, job}); }
void SearchDriver::pause() { send({Command::pause, {}}); }
void SearchDriver::preload(uint64_t epoch) {
    Command command{Command::preload, {}};
    command.job.epoch = epoch;
    send(command);
}

std::optional<LoadUnderWay> SearchDriver::load_under_way() const {
    const uint64_t state = load_under_way_.load(std::memory_order_relaxed);
    if (state == 0) return std::nullopt;
    return LoadUnderWay{state / 2 - 1, (state & 1) != 0};
}
std::optional<uint64_t> SearchDriver::epoch_kept_aside() const {
    const uint64_t kept = kept_aside_.load(std::memory_order_relaxed);
    if (kept == 0) return std::nullopt;
    return kept - 1;
}
void SearchDriver::finish() { send({Command::finish, {}}); }

void SearchDriver::run() {
    for (;;) {
        std::vector<Command> commands;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!running_ && commands_.empty())
                wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !commands_.empty(); });
            commands.swap(commands_);
        }
        bool finish = false;
        for (const Command& command : commands) {
            if (command.kind == Command::finish) finish = true;
            if (!finish) apply(command);
        }
        if (finish) break;
        take_load();
        publish_wanted();
        start_preload();
        if (running_) {
            check_republish();
            library_.fn.thread_loop(ctx_);  // sleeps 16 ms when nothing came
        } else {
            hashes_.store(library_.fn.thread_get_hashes(ctx_), std::memory_order_relaxed);
        }
        deliver_hits();
    }

    // Stopping delivers what the workers hold; the counter is final once
    // they have exited.
    set_workers(false);
    deliver_hits();
    if (loader_.joinable()) {
        // A wait before the load was abandoned with the stop and ends soon,
        // as does a build of the file, told to stop; a load inside the
        // library is not waited for.
        load_->build.stop.store(true);
        while (!load_->done.load() && !load_->in_library.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bool building = false;
        {
            const std::lock_guard lock(load_->mutex);
            building = load_->writes_file;
        }
        const auto build_deadline = std::chrono::steady_clock::now() + kBuildStopWait;
        while (building && !load_->done.load() && std::chrono::steady_clock::now() < build_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (load_->done.load()) {
            loader_.join();
            if (building && !load_->storage) stopped_load_ = load_->error;
        } else {
            const std::lock_guard lock(load_->mutex);
            load_->stopped = true;
            load_left_running_ = LeftRunning{load_->epoch, load_->creating};
            loader_.detach();
        }
    }
    load_.reset();
    load_under_way_.store(0, std::memory_order_relaxed);
    hashes_.store(library_.fn.thread_get_hashes(ctx_), std::memory_order_relaxed);
    library_.fn.thread_done(ctx_);
    deliver_hits();
    std::free(ctx_);
    ctx_ = nullptr;
    keep_aside(nullptr);
    storage_.reset();
    events_.finished();
}

void SearchDriver::apply(const Command& command) {
    switch (command.kind) {
        case Command::pause:
            set_workers(false);
            wanted_.reset();
            current_.reset();
            return;
        case Command::preload: preload_wanted_ = command.job.epoch; return;
        case Command::publish:
            wanted_ = command.job;
            // Its storage must load first, and the pool takes nothing of the
            // old work any more: every hit found meanwhile would be stale.
            if (command.job.clean && (!storage_ || storage_->epoch() != command.job.epoch)) {
                set_workers(false);
                current_.reset();
            }
            return;
        case Command::finish: return;
    }
}

void SearchDriver::start_load(uint64_t epoch, bool preload) {
    load_ = std::make_shared<LoadResult>();
    load_->epoch = epoch;
    load_->preload = preload;
    load_under_way_.store((epoch + 1) * 2 + (preload ? 1 : 0), std::memory_order_relaxed);
    // Past before_load the thread uses nothing of the driver's, so that a
    // stop can leave it inside the library; the driver's loop sees it done.
    LoadedEpoch::Options options;
    options.on_interrupt = LoadedEpoch::OnInterrupt::left_to_caller;
    options.disk_margin = disk_margin_;
    // A missing file is built on the threads that will mine it: nothing is
    // mined on it before it exists.
    options.build_threads = static_cast<unsigned>(threads_);
    options.build_control = &load_->build;
    options.before_library = [result = load_, epoch](const LoadPlan& plan) {
        const std::lock_guard lock(result->mutex);
        if (result->stopped) return false;
        if (plan.creates) result->creating = UnfinishedDagFile{epoch, plan.path};
        result->writes_file = !plan.reuse;
        return true;
    };
    loader_ = std::thread([this, result = load_, epoch, preload, options = std::move(options)] {
        const Library& library = library_;
        try {
            if (events_.before_load && !events_.before_load(epoch, preload)) {
                result->error = "the load of epoch " + std::to_string(epoch) + " was abandoned";
            } else {
                result->in_library.store(true);
                result->storage = std::make_unique<LoadedEpoch>(library, epoch, options);
            }
        } catch (const DiskSpaceError& e) {
            result->error = e.what();
            result->short_of_disk = true;
        } catch (const std::exception& e) {
            result->error = e.what();
        }
        result->done.store(true);
    });
}

void SearchDriver::take_load() {
    if (!load_ || !load_->done.load()) return;
    loader_.join();
    load_under_way_.store(0, std::memory_order_relaxed);
    const std::shared_ptr<LoadResult> result = std::move(load_);
    if (!result->error.empty() && result->preload) {
        // Not fatal: the change loads the epoch in the usual way.
        if (events_.preloaded) events_.preloaded(result->epoch, "", result->error);
        return;
    }
    if (!result->error.empty()) {
        // A job of another epoch that came meanwhile starts its own load.
        if (wanted_ && wanted_->epoch == result->epoch) wanted_.reset();
        if (result->short_of_disk)
            events_.load_refused(result->epoch, result->error);
        else
            events_.failed(result->error);
        return;
    }
    // Kept when it is asked for, or when nothing is (a reconnect will most
    // likely want it); a preload is kept aside for its epoch's first job.
    // Released here when another epoch is wanted now or the workers still
    // search the old one.
    const bool asked = wanted_ ? wanted_->epoch == result->epoch : !running_ && !result->preload;
    if (asked) {
        const std::string summary = result->storage->summary();
        return switch_to(std::move(result->storage), summary, false);
    }
    if (!result->preload || wanted_) return;
    keep_aside(std::move(result->storage));
    if (events_.preloaded) events_.preloaded(result->epoch, preloaded_->summary(), "");
}

void SearchDriver::switch_to(std::unique_ptr<LoadedEpoch> storage, const std::string& summary, bool keep_previous) {
    set_workers(false);
    current_.reset();
    std::unique_ptr<LoadedEpoch> previous = std::exchange(storage_, std::move(storage));
    // The preload had room for two epochs beside each other; the one left
    // keeps that room until another preload needs it.
    if (keep_previous && previous) keep_aside(std::move(previous));
    previous.reset();  // else released now, with no worker on it
    awaiting_first_hashes_ = true;
    events_.epoch_loaded(storage_->epoch(), summary, storage_->wrote_file());
}

void SearchDriver::publish_wanted() {
    if (!wanted_) return;
    if (!storage_ || storage_->epoch() != wanted_->epoch) {
        if (preloaded_ && preloaded_->epoch() == wanted_->epoch) {
            const std::string summary = preloaded_->summary() + ", preloaded";
            std::unique_ptr<LoadedEpoch> preloaded = std::move(preloaded_);
            keep_aside(nullptr);
            switch_to(std::move(preloaded), summary, true);
        } else {
            // Not the epoch the pool wants: its memory goes to the one it does.
            keep_aside(nullptr);
            if (!load_) start_load(wanted_->epoch, false);
            return;
        }
    }
    const DriverJob& job = *wanted_;
    library_.fn.thread_update(ctx_, storage_->storage(), job.library_id, 0, job.header, job.target, job.start);
    current_ = job;
    wanted_.reset();
    current_published_at_ = library_.fn.thread_get_hashes(ctx_);
    last_hashes_ = current_published_at_;
    set_workers(true);
}

void SearchDriver::start_preload() {
    if (!preload_wanted_ || load_ || wanted_) return;  // a job's load goes first
    const uint64_t epoch = *preload_wanted_;
    preload_wanted_.reset();
    if ((storage_ && storage_->epoch() == epoch) || (preloaded_ && preloaded_->epoch() == epoch)) return;
    keep_aside(nullptr);  // an epoch left behind gives its room to the next one
    start_load(epoch, true);
}

void SearchDriver::keep_aside(std::unique_ptr<LoadedEpoch> storage) {
    kept_aside_.store(storage ? storage->epoch() + 1 : 0, std::memory_order_relaxed);
    preloaded_ = std::move(storage);
}

void SearchDriver::check_republish() {
    const uint64_t now = library_.fn.thread_get_hashes(ctx_);
    const uint64_t since_last = now - last_hashes_;
    last_hashes_ = now;
    hashes_.store(now, std::memory_order_relaxed);
    if (!current_) return;
    if (awaiting_first_hashes_ && since_last != 0) {
        awaiting_first_hashes_ = false;
        if (events_.first_hashes) events_.first_hashes(current_->epoch, current_->library_id);
    }
    const uint64_t margin = republish_margin(threads_, batch_, since_last);
    if (!should_republish(current_->range, current_->start, now - current_published_at_, margin)) return;
    current_->start = current_->range.first;
    const DriverJob& job = *current_;
    library_.fn.thread_update(ctx_, storage_->storage(), job.library_id, 0, job.header, job.target, job.start);
    current_published_at_ = now;
    events_.republished(job.library_id);
}

void SearchDriver::set_workers(bool running) {
    if (running == running_) return;
    library_.fn.thread_set_threads(ctx_, running ? threads_ : 0);
    running_ = running;
}

void SearchDriver::deliver_hits() {
    if (t_found.empty()) return;
    std::vector<SearchResult> hits;
    hits.swap(t_found);
    events_.hits(std::move(hits));
}

}  // namespace orvtool::mine
