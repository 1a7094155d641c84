#include "session.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host_support/host_support.h"
#include "dag_directory.h"
#include "hex.h"
#include "large_page_reserve.h"
#include "progress_bar.h"
#include "stop_request.h"
#include "tool_os.h"

namespace orvtool {
namespace {

std::unique_ptr<Library> g_library;

std::string lock_file_text(uint64_t epoch) {
    return "the lock file of epoch " + std::to_string(epoch) + " in " + dag_directory();
}

}  // namespace

void say_waiting_for_build(void* epoch) {
    std::fprintf(stderr, "orvandelix: another process is building epoch %llu; waiting for it to finish\n",
                 static_cast<unsigned long long>(*static_cast<const uint64_t*>(epoch)));
    std::fflush(stderr);
}

EpochBuildLock::EpochBuildLock(uint64_t epoch) : epoch_(epoch) {
    orv::DagLockWait how;
    how.waiting = on_waiting;
    how.waiting_arg = this;
    std::string why;
    if (orv::dag_lock_take(epoch, how, &fd_, &why) != STORAGE_OK)
        throw ToolError("cannot lock " + lock_file_text(epoch) + ": " + why);
    held_ = true;
}

void EpochBuildLock::on_waiting(void* self) {
    auto* lock = static_cast<EpochBuildLock*>(self);
    lock->waited_ = true;
    say_waiting_for_build(&lock->epoch_);
}

EpochBuildLock::EpochBuildLock(uint64_t epoch, NoWait) : epoch_(epoch) {
    orv::DagLockWait how;
    how.wait = false;
    std::string why;
    const int32_t status = orv::dag_lock_take(epoch, how, &fd_, &why);
    if (status == orv::STORAGE_LOCK_BUSY) return;
    if (status != STORAGE_OK) throw ToolError("cannot lock " + lock_file_text(epoch) + ": " + why);
    held_ = true;
}

bool EpochBuildLock::remove_file(std::string* why) {
    if (!held_) {
        *why = "the lock is not held";
        return false;
    }
    held_ = false;
    return orv::dag_lock_remove(epoch_, std::exchange(fd_, -1), why) == STORAGE_OK;
}

bool epoch_lock_file_exists(uint64_t epoch) {
    Hash256 seed;
    orv::seed_hash_of_block(epoch * orv::EPOCH_LENGTH, &seed);
    std::error_code ec;
    const std::filesystem::path lock = std::filesystem::path(dag_directory()) / orv::dag_lock_file_name(epoch, seed);
    return std::filesystem::exists(std::filesystem::symlink_status(lock, ec));
}

PruneStep prune_dag_file(const DagFile& file, bool dry_run, std::string* error) {
    if (dry_run) {
        // Looks only: a lock file that is not there cannot be held.
        if (!epoch_lock_file_exists(file.epoch)) return PruneStep::removed;
        return EpochBuildLock(file.epoch, EpochBuildLock::NoWait{}).held() ? PruneStep::removed : PruneStep::locked;
    }
    // Taken even where no lock file was: a build that begins meanwhile waits
    // for the prune instead of writing a file the prune removes.
    std::optional<EpochBuildLock> lock;
    try {
        lock.emplace(file.epoch, EpochBuildLock::NoWait{});
    } catch (const ToolError& e) {
        *error = e.what();
        return PruneStep::failed;
    }
    if (!lock->held()) return PruneStep::locked;
    std::error_code ec;
    std::filesystem::remove(file.path, ec);
    if (ec) {
        *error = ec.message();
        return PruneStep::failed;
    }
    // The epoch's lock file goes with its DAG file, removed while held: a
    // process that waits on it meanwhile finds the name gone and takes a new one.
    if (std::string why; !lock->remove_file(&why)) {
        *error = "its lock file: " + why;
        return PruneStep::failed;
    }
    return PruneStep::removed;
}

UnfinishedRemoval remove_unfinished_dag_file(const UnfinishedDagFile& file, std::string* error) {
    const std::optional<DagFile> now = find_dag_file(file.epoch);
    // Another path: the directory is no longer the one the build began in.
    if (!now || now->path != file.path) return UnfinishedRemoval::absent;
    if (now->state == DagState::valid) return UnfinishedRemoval::whole;
    std::error_code ec;
    if (std::filesystem::remove(file.path, ec)) return UnfinishedRemoval::removed;
    if (!ec) return UnfinishedRemoval::absent;
    *error = ec.message();
    return UnfinishedRemoval::failed;
}

EpochBuildLock::~EpochBuildLock() {
    if (held_) orv::dag_lock_release(fd_);
}

std::string generation_estimate(uint64_t epoch, uint64_t file_bytes, unsigned threads) {
    // The rates behind the figure were measured on a quiet machine; beside
    // other work builds took up to 3.6 times as long.
    const double quiet = std::max(1.0, expected_build_seconds(epoch, threads));
    return human_bytes(file_bytes) + ", " + format_duration(quiet) + " to " + format_duration(4 * quiet) + " on " +
           std::to_string(threads) + (threads == 1 ? " processor" : " processors");
}

void refuse_unsupported_processor() {
    const std::string problem = orv::processor_problem();
    if (!problem.empty()) throw ToolError(problem);
}

const Library& open_library(const GlobalOptions& options) {
    if (g_library) return *g_library;
    refuse_unsupported_processor();
    auto library = std::make_unique<Library>();
    std::string error;
    if (!load_library(options.library_path, library.get(), &error)) throw ToolError(error);
    if (const int compat = library->fn.compat(); compat == 0)
        throw ToolError("this processor cannot run " + library->path + ": " + library_processor_need(compat));
    g_library = std::move(library);
    return *g_library;
}

#ifndef ORVANDELIX_VERSION
#define ORVANDELIX_VERSION "unknown"
#endif

std::string library_processor_need(int compat) {
    return "the library needs an Intel or AMD processor with AVX2 (orvandelix_compat: " + std::to_string(compat) + ")";
}

std::string processor_support_text(int compat) {
    if (compat < 0) return "unknown (the library did not load)";
    if (compat == 1) return "supported (orvandelix_compat: 1)";
    return "NOT supported: " + library_processor_need(compat);
}

std::string version_text(const GlobalOptions& options) {
    const std::string version = "orvandelix " ORVANDELIX_VERSION "\n";
    // Not open_library: the library's refusal is what is to be shown.
    Library library;
    std::string error;
    if (!load_library(options.library_path, &library, &error))
        return version + "library      not loaded: " + error + "\nprocessor    " + processor_support_text(-1);
    const std::string soname = library_soname(library.path);
    return version + "library      " + library.path + (soname.empty() ? " (no SONAME)" : " (SONAME " + soname + ")") +
           "\nprocessor    " + processor_support_text(library.fn.compat());
}

namespace {

// The stop of the build a stop request ends: all a handler may touch.
std::atomic<std::atomic<bool>*> g_stoppable_build{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void on_stop_during_build(StopSignal) {
    if (std::atomic<bool>* stop = g_stoppable_build.load()) stop->store(true);
}

// A load that only copies a valid file leaves nothing behind when cut short.
void on_stop_during_copy(StopSignal signal) { end_cut_short_now(signal, nullptr); }

// The library's own generation cannot be stopped from outside: a stop ends
// the process at once. The file's header is written last, so the next load
// regenerates it.
void on_stop_during_generation(StopSignal signal) {
    end_cut_short_now(signal, "the DAG file is incomplete and the next load regenerates it");
}

// Whether the library names the epochs by the seeds this tool computes, so
// that a file the tool builds is one its load takes. Epoch 1 is asked too:
// epoch 0's seed is all zeros, which an empty table matches.
bool names_epochs_as_we_do(const Library& library, uint64_t epoch) {
    std::vector<Hash256> seeds(ORVANDELIX_EPOCH_COUNT);
    library.fn.get_all_seedhashes(seeds.data());
    for (const uint64_t e : {epoch, uint64_t{1}}) {
        Hash256 ours;
        orv::seed_hash_of_block(e * orv::EPOCH_LENGTH, &ours);
        if (std::memcmp(ours.bytes, seeds[e].bytes, sizeof ours.bytes) != 0) return false;
    }
    return true;
}

void plan_or_throw(uint64_t epoch, LoadPlan* plan, uint64_t disk_margin) {
    std::string error;
    if (plan_load(epoch, plan, &error, disk_margin)) return;
    if (plan->short_of_disk) throw DiskSpaceError(error);
    throw ToolError(error);
}

}  // namespace

LoadedEpoch::LoadedEpoch(const Library& library, uint64_t epoch, const Options& options)
    : library_(library), epoch_(epoch) {
    const OnInterrupt on_interrupt = options.on_interrupt;
    LoadPlan plan;
    plan_or_throw(epoch, &plan, options.disk_margin);
    path_ = plan.path;

    {
        // The library takes the epoch's lock itself whenever it writes the
        // file, and would wait for another process's build without a word.
        // Waiting here first says so, and the plan then sees the file the
        // other process left; the lock is let go before the library takes it.
        if (!plan.reuse && EpochBuildLock(epoch).waited()) plan_or_throw(epoch, &plan, options.disk_margin);
        if (options.before_library && !options.before_library(plan))
            throw ToolError("the load of epoch " + std::to_string(epoch) + " was abandoned");
        wrote_file_ = !plan.reuse;
        const std::string label = "epoch " + std::to_string(epoch) + " DAG";
        // Nothing is mined or searched before the file exists: every core is
        // free for its build.
        const bool build_here = !plan.reuse && names_epochs_as_we_do(library, epoch);
        const unsigned threads =
            !build_here ? 1 : options.build_threads != 0 ? options.build_threads : default_worker_count();
        if (!plan.reuse)
            std::fprintf(stderr, "generating the epoch %llu DAG file (%s) in %s\n",
                         static_cast<unsigned long long>(epoch),
                         generation_estimate(epoch, plan.file_bytes, threads).c_str(), dag_directory().c_str());
        progress_start(label, dataset_bytes(epoch) / 64);

        const auto start = std::chrono::steady_clock::now();
        if (build_here) build_file(plan, threads, options);
        std::optional<StopRequestScope> stop;
        if (on_interrupt == OnInterrupt::exit_process)
            stop.emplace(plan.reuse || build_here ? on_stop_during_copy : on_stop_during_generation);
        storage_ = library.fn.storage_load(epoch, progress_report);
        seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    if (storage_ == nullptr) throw ToolError("loading epoch " + std::to_string(epoch) + " failed: out of memory");
    if (!library.fn.storage_is_ok(storage_)) {
        const int32_t status = orvandelix_storage_status(storage_);
        library.fn.storage_done(storage_);
        std::free(storage_);
        storage_ = nullptr;
        throw ToolError("loading epoch " + std::to_string(epoch) + " failed: " + storage_status_text(status) + " (" +
                        path_ + ")");
    }
    generated_ = progress_seen();
    hugetlb_ = library.fn.storage_is_hugetlb(storage_) != 0;
}

int32_t build_dag_file(uint64_t epoch, unsigned threads, bool* was_valid, orv::DagBuildControl& control,
                       bool exit_on_interrupt) {
    uint64_t waited_epoch = epoch;
    control.waiting = say_waiting_for_build;
    control.waiting_arg = &waited_epoch;
    int32_t status = 0;
    {
        std::optional<StopRequestScope> stop;
        if (exit_on_interrupt) {
            g_stoppable_build.store(&control.stop);
            stop.emplace(on_stop_during_build);
        }
        status = orv::dag_file_build(epoch, threads, progress_report, was_valid, &control);
    }
    g_stoppable_build.store(nullptr);
    control.waiting = nullptr;
    control.waiting_arg = nullptr;
    if (status == orv::STORAGE_PROCESSOR_REFUSED) throw ToolError(orv::processor_problem());
    if (status == orv::STORAGE_STOPPED && exit_on_interrupt) {
        // As after any stop that cuts a command short: one line, the signal's status.
        const StopSignal signal = first_stop_signal();
        std::fflush(stdout);
        std::fprintf(stderr, "\norvandelix: %s; no unfinished DAG file is left behind\n",
                     interrupted_text(signal).c_str());
        std::fflush(stderr);
        give_back_lent_pages_now();
        std::_Exit(cut_short_status(signal));
    }
    return status;
}

void LoadedEpoch::build_file(const LoadPlan& plan, unsigned threads, const Options& options) {
    orv::DagBuildControl own;
    orv::DagBuildControl& control = options.build_control != nullptr ? *options.build_control : own;
    bool was_valid = false;
    const int32_t status =
        build_dag_file(epoch_, threads, &was_valid, control, options.on_interrupt == OnInterrupt::exit_process);
    if (status == orv::STORAGE_STOPPED)
        throw ToolError("the build of epoch " + std::to_string(epoch_) + " was stopped; no unfinished DAG file is left");
    if (status != STORAGE_OK)
        throw ToolError("loading epoch " + std::to_string(epoch_) + " failed: " + storage_status_text(status) + " (" +
                        plan.path + ")");
    if (was_valid) wrote_file_ = false;  // another process built it meanwhile
}

LoadedEpoch::~LoadedEpoch() {
    if (storage_ == nullptr) return;
    library_.fn.storage_done(storage_);
    std::free(storage_);
}

std::string LoadedEpoch::summary() const {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f s", seconds_);
    return "epoch " + std::to_string(epoch_) + ": DAG " + (generated_ ? "generated and loaded" : "loaded") + " in " +
           text + ", on " + (hugetlb_ ? "2 MiB large pages" : "ordinary pages");
}

unsigned default_worker_count() {
    return static_cast<unsigned>(std::min<uint64_t>(usable_processors(), ORVANDELIX_MAX_THREADS));
}

std::string check_epoch(const std::string& text) {
    std::string error;
    const std::optional<uint64_t> epoch = parse_u64(text, &error);
    if (!epoch) return error;
    if (*epoch >= ORVANDELIX_EPOCH_COUNT)
        return "epoch " + text + " does not exist: epochs are 0 to " + std::to_string(ORVANDELIX_EPOCH_COUNT - 1);
    return {};
}

}  // namespace orvtool
