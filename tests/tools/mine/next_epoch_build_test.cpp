// The background build of the next epoch's DAG file, on small files in a
// DAG directory of the test's own: one build at a time under the epoch's
// lock, on a low-priority thread, outcomes reported once, and an end of the
// object that does not wait for a build.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/epoch_params.h"
#include "mine/epoch_change.h"
#include "mine/next_epoch_build.h"
#include "platform/platform.h"
#include "session.h"
#include "host_support/host_support.h"
#include "storage/dag_file.h"
#include "storage/dag_file_place.h"
#include "support/temp_dir.h"
#include "tool_os.h"

namespace orvtool::mine {
namespace {

using namespace std::chrono_literals;
using orv::testing::ScopedEnv;
using orv::testing::TempDir;

// The epoch's own light cache (the build always makes that one) and a
// dataset of 8198 items: a file of about 17 MiB.
uint64_t cache_bytes(uint64_t epoch) { return orv::cache_size_of_block(epoch * orv::EPOCH_LENGTH); }
constexpr uint64_t D = 128 * 4099;
// Long enough for anything here on a loaded machine; only reached on a fault.
constexpr auto kPatience = 60s;
// Real builds here run at the test's own priority: at the lowest, beside
// busy tests, even these small files would take minutes. The priority is
// checked on a build that writes nothing.
constexpr BuildThreadPriority kTestPriority = BuildThreadPriority::unchanged;

orv::DagFileState small_file_state(uint64_t epoch) { return orv::dag_file_state_sized(epoch, cache_bytes(epoch), D, nullptr); }

int this_thread_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

// What the builds did, seen from inside them; optionally holds each build
// at its start until released.
struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool lie_invalid = false;  // is_valid says no even for a valid file
    std::string fail_with;     // the build fails with this instead of building
    bool pretend = false;      // the build succeeds without writing anything
    bool hold_inside = false;  // a real build, held at its first progress (the lock then taken)
    std::string short_of_disk;  // what the room check says
    bool until_raised = false;  // the build ends only once asked for normal priority
    int builds = 0;
    int returned = 0;
    int nice = -100;
    unsigned computing_at_start = 0;
    bool normal_at_start = false;
    unsigned computing_when_raised = 0;
    bool was_raised = false;

    void enter(const orv::DagBuildControl* control = nullptr) {
        std::unique_lock lock(mutex);
        ++builds;
        nice = this_thread_nice();
        if (control != nullptr) {
            computing_at_start = control->computing.load();
            normal_at_start = control->normal_priority.load();
        }
        changed.notify_all();
        changed.wait(lock, [this] { return !hold; });
        if (!until_raised || control == nullptr) return;
        lock.unlock();
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!control->normal_priority.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        lock.lock();
        was_raised = control->normal_priority.load();
        computing_when_raised = control->computing.load();
    }
    bool raised() {
        std::lock_guard lock(mutex);
        return was_raised;
    }
    void leave() {
        std::lock_guard lock(mutex);
        ++returned;
        changed.notify_all();
    }
    bool wait_builds(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return builds >= n; });
    }
    bool wait_returned(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return returned >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    int build_count() {
        std::lock_guard lock(mutex);
        return builds;
    }
};

// The probe a build running inside the library enters at its first progress.
std::atomic<Probe*> g_entered_inside{nullptr};
void enter_at_first_progress(float) {
    if (Probe* probe = g_entered_inside.exchange(nullptr)) probe->enter();
}

EpochFileOps small_ops(const std::shared_ptr<Probe>& probe) {
    EpochFileOps ops;
    ops.is_valid = [probe](uint64_t epoch) {
        return !probe->lie_invalid && small_file_state(epoch) == orv::DagFileState::valid;
    };
    ops.room = [probe](uint64_t) { return probe->short_of_disk; };
    ops.build = [probe](uint64_t epoch, bool* was_valid, const EpochFileOps::Creating& creating,
                        orv::DagBuildControl& control) -> std::string {
        std::string path;
        if (orv::dag_file_state_sized(epoch, cache_bytes(epoch), D, &path) == orv::DagFileState::absent) creating(path);
        if (probe->hold_inside) {
            g_entered_inside = probe.get();
            const int32_t status =
                orv::dag_file_build_sized(epoch, cache_bytes(epoch), D, 1, enter_at_first_progress, was_valid, &control);
            probe->leave();
            return status == STORAGE_OK ? "" : storage_status_text(status);
        }
        probe->enter(&control);
        std::string error = probe->fail_with;
        if (error.empty() && !probe->pretend) {
            const int32_t status =
                orv::dag_file_build_sized(epoch, cache_bytes(epoch), D, 1, nullptr, was_valid, &control);
            if (status != STORAGE_OK) error = storage_status_text(status);
        }
        probe->leave();
        return error;
    };
    return ops;
}

// The outcomes the builds reported, in order.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EpochBuildOutcome> outcomes;

    NextEpochBuilds::Finished callback() {
        return [this](const EpochBuildOutcome& outcome) {
            std::lock_guard lock(mutex);
            outcomes.push_back(outcome);
            changed.notify_all();
        };
    }
    bool wait_count(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return outcomes.size() >= n; });
    }
    std::vector<EpochBuildOutcome> taken() {
        std::lock_guard lock(mutex);
        return outcomes;
    }
};

bool lock_is_free(uint64_t epoch) { return EpochBuildLock(epoch, EpochBuildLock::NoWait{}).held(); }

class NextEpochBuild : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        profile_.emplace("USERPROFILE", home_.path().c_str());
    }
    std::string dag_path(uint64_t epoch) const {
        std::string path;
        orv::dag_file_state_sized(epoch, cache_bytes(epoch), D, &path);
        return path;
    }
    // An incomplete file of the epoch's size, as a stopped build leaves it.
    void plant_incomplete(uint64_t epoch) const {
        std::filesystem::create_directories(std::filesystem::path(dag_path(epoch)).parent_path());
        std::ofstream(dag_path(epoch), std::ios::binary);
        std::filesystem::resize_file(dag_path(epoch), orv::dag_file_size(cache_bytes(epoch), D));
    }

    TempDir home_;
    std::optional<ScopedEnv> profile_;
    std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

TEST_F(NextEpochBuild, StartBuildsTheFileAndWaitReturnsOnceItIsValidAndUnlocked) {
    NextEpochBuilds builds(reports_->callback(), small_ops(probe_), kTestPriority);
    ASSERT_EQ(small_file_state(1), orv::DagFileState::absent);

    const std::string line = builds.start(1);
    EXPECT_EQ(line.rfind("building the epoch 1 DAG in the background", 0), 0u) << line;
    const EpochBuildOutcome outcome = builds.wait(1);
    EXPECT_EQ(outcome.state, EpochBuildState::built) << outcome.error;
    EXPECT_EQ(outcome.epoch, 1u);
    // A load right after the wait finds the file whole and the lock free.
    EXPECT_EQ(small_file_state(1), orv::DagFileState::valid);
    EXPECT_TRUE(lock_is_free(1));

    ASSERT_TRUE(reports_->wait_count(1));
    const EpochBuildOutcome reported = reports_->taken().at(0);
    EXPECT_EQ(reported.state, EpochBuildState::built);
    EXPECT_EQ(epoch_build_text(reported).rfind("epoch 1 DAG built in the background in ", 0), 0u)
        << epoch_build_text(reported);

    // Built once: starting it again does nothing.
    EXPECT_EQ(builds.start(1), "");
    EXPECT_EQ(probe_->build_count(), 1);
}

TEST_F(NextEpochBuild, WhileItRunsAtTheLowestPriorityNoOtherBuildStarts) {
    const int nice_before = this_thread_nice();
    probe_->hold = true;
    probe_->pretend = true;
    NextEpochBuilds builds(reports_->callback(), small_ops(probe_));
    ASSERT_NE(builds.start(1), "");
    ASSERT_TRUE(probe_->wait_builds(1));

    EXPECT_EQ(builds.outcome(1).state, EpochBuildState::running);
    EXPECT_EQ(builds.start(1), "") << "a second build of the same epoch";
    EXPECT_EQ(builds.start(2), "") << "a second build thread";
    EXPECT_EQ(builds.outcome(2).state, EpochBuildState::none);
    EXPECT_EQ(builds.wait_for(1, 20ms).state, EpochBuildState::running);
    EXPECT_EQ(probe_->nice, 19) << "the build runs at the lowest priority";
    EXPECT_EQ(this_thread_nice(), nice_before) << "and the caller's thread keeps its own";

    probe_->release();
    EXPECT_EQ(builds.wait(1).state, EpochBuildState::built);
    EXPECT_EQ(probe_->build_count(), 1);
    EXPECT_TRUE(lock_is_free(1));

    // One at a time, not one ever: the next epoch can follow.
    ASSERT_NE(builds.start(2), "");
    EXPECT_EQ(builds.wait(2).state, EpochBuildState::built);
    EXPECT_EQ(probe_->build_count(), 2);
}

TEST_F(NextEpochBuild, AValidFileIsNotRebuilt) {
    struct Case {
        const char* what;
        bool lie_invalid;    // the build, not start, finds it valid (another process built it meanwhile)
        int builds;          // calls of the build
        size_t reports;
    };
    const Case cases[] = {
        {"valid when started", false, 0, 0},
        {"valid when the build looks", true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto probe = std::make_shared<Probe>();
        probe->lie_invalid = c.lie_invalid;
        auto reports = std::make_shared<Reports>();
        ASSERT_EQ(orv::dag_file_build_sized(1, cache_bytes(1), D, 1, nullptr, nullptr), STORAGE_OK);
        const auto written = std::filesystem::last_write_time(dag_path(1));
        {
            NextEpochBuilds builds(reports->callback(), small_ops(probe), kTestPriority);
            EXPECT_EQ(builds.start(1).empty(), !c.lie_invalid);
            EXPECT_EQ(builds.wait(1).state, EpochBuildState::was_valid);
            if (c.reports != 0) {
                ASSERT_TRUE(reports->wait_count(c.reports));
                EXPECT_EQ(epoch_build_text(reports->taken().at(0)), "epoch 1 DAG: the file is valid already");
            }
            ASSERT_TRUE(probe->wait_returned(c.builds));
        }
        EXPECT_EQ(probe->build_count(), c.builds);
        EXPECT_EQ(reports->taken().size(), c.reports);
        EXPECT_EQ(std::filesystem::last_write_time(dag_path(1)), written) << "the valid file was written again";
        std::filesystem::remove(dag_path(1));
    }
}

TEST_F(NextEpochBuild, AFailureIsReportedOnceWithItsReasonAndNotRetried) {
    const std::string not_a_directory = home_.path() + "/file";
    std::ofstream(not_a_directory) << "x";
    struct Case {
        const char* what;
        const char* profile;  // USERPROFILE, when not the test's directory
        std::string fail_with;
        uint64_t epoch;
        bool at_start;        // said by start itself, not through the report
        bool has_lock_file;
        std::string reason;
    };
    const Case cases[] = {
        {"the DAG directory cannot be made", not_a_directory.c_str(), "", 1, false, false, "is not a directory"},
        {"the build fails", nullptr, "STORAGE_WRITE_FAILED (7): writing the DAG file failed", 1, false,
         true, "STORAGE_WRITE_FAILED (7)"},
        {"no such epoch", nullptr, "", ORVANDELIX_EPOCH_COUNT, true, false, "there is no epoch 2048"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ScopedEnv> profile;
        if (c.profile != nullptr) profile.emplace("USERPROFILE", c.profile);
        auto probe = std::make_shared<Probe>();
        probe->fail_with = c.fail_with;
        auto reports = std::make_shared<Reports>();
        NextEpochBuilds builds(reports->callback(), small_ops(probe), kTestPriority);

        const std::string line = builds.start(c.epoch);
        const std::string failed = "building the epoch " + std::to_string(c.epoch) + " DAG in the background failed: ";
        const EpochBuildOutcome outcome = builds.wait(c.epoch);
        EXPECT_EQ(outcome.state, EpochBuildState::failed);
        EXPECT_NE(outcome.error.find(c.reason), std::string::npos) << outcome.error;
        if (c.at_start) {
            EXPECT_EQ(line, failed + outcome.error);
        } else {
            ASSERT_TRUE(reports->wait_count(1));
            EXPECT_EQ(epoch_build_text(reports->taken().at(0)), failed + outcome.error);
        }
        if (c.has_lock_file) {
            EXPECT_TRUE(lock_is_free(c.epoch)) << "a failed build kept the lock";
        }

        const int builds_before = probe->build_count();
        EXPECT_EQ(builds.start(c.epoch), "");
        EXPECT_EQ(builds.outcome(c.epoch).state, EpochBuildState::failed);
        EXPECT_EQ(probe->build_count(), builds_before);
        EXPECT_EQ(reports->taken().size(), c.at_start ? 0u : 1u);
    }
}

// Beside the current epoch's file, the next one's must leave the margin
// free: when it cannot, nothing is built, the line says why, and no later
// start tries again (the load at the change checks for itself).
TEST_F(NextEpochBuild, AFileTheDiskCannotTakeIsNotStarted) {
    probe_->short_of_disk = "not enough disk space for epoch 1 in /x: its DAG file needs 17.00 MiB plus 1.00 GiB kept "
                            "free, 900.00 MiB free";
    NextEpochBuilds builds(reports_->callback(), small_ops(probe_), kTestPriority);
    EXPECT_EQ(builds.start(1), "not building the epoch 1 DAG in the background: " + probe_->short_of_disk);
    EXPECT_EQ(builds.outcome(1).state, EpochBuildState::not_started);
    probe_->short_of_disk.clear();
    EXPECT_EQ(builds.start(1), "");
    EXPECT_EQ(builds.outcome(1).state, EpochBuildState::not_started);
    EXPECT_EQ(probe_->build_count(), 0);
    EXPECT_EQ(small_file_state(1), orv::DagFileState::absent);
    EXPECT_TRUE(reports_->taken().empty());

    // The real check asks for the margin beside the file, and only the
    // disk's refusal keeps a build from starting.
    EXPECT_EQ(dag_file_ops(0).room(1), "");
    const std::string refused = dag_file_ops(uint64_t{1} << 60).room(1);
    EXPECT_EQ(refused.rfind("not enough disk space for epoch 1 in " + home_.path() + "/.tindleharrow: ", 0), 0u)
        << refused;
    EXPECT_NE(refused.find(" plus 1048576.00 TiB kept free, "), std::string::npos) << refused;
    const ScopedEnv unusable("USERPROFILE", (home_.path() + "/absent/below").c_str());
    EXPECT_EQ(dag_file_ops(uint64_t{1} << 60).room(1), "") << "the build names that failure itself";
}

// The stop removes a file the running build made, never one that was
// there before it (an incomplete file the build goes on with). While it
// runs the build holds the epoch's lock, so no loader reads the file.
TEST_F(NextEpochBuild, WhileItRunsTheLockIsHeldAndItsFileIsKnownWhenItMadeIt) {
    for (const bool there_before : {false, true}) {
        SCOPED_TRACE(there_before ? "an incomplete file there before" : "no file before");
        if (there_before) {
            plant_incomplete(1);
            ASSERT_EQ(small_file_state(1), orv::DagFileState::incomplete);
        }
        auto probe = std::make_shared<Probe>();
        probe->hold = true;
        probe->hold_inside = true;
        NextEpochBuilds builds(reports_->callback(), small_ops(probe), kTestPriority);
        EXPECT_FALSE(builds.unfinished());
        ASSERT_NE(builds.start(1), "");
        ASSERT_TRUE(probe->wait_builds(1));
        EXPECT_FALSE(lock_is_free(1)) << "another loader could read the file being built";
        const std::optional<UnfinishedDagFile> unfinished = builds.unfinished();
        if (there_before) {
            EXPECT_FALSE(unfinished);
        } else {
            ASSERT_TRUE(unfinished);
            EXPECT_EQ(unfinished->epoch, 1u);
            EXPECT_EQ(unfinished->path, dag_path(1));
        }
        probe->release();
        EXPECT_EQ(builds.wait(1).state, EpochBuildState::built);
        EXPECT_FALSE(builds.unfinished()) << "a build that ended left nothing unfinished";
        EXPECT_TRUE(lock_is_free(1));
    }
}

// At the run's stop a build that made its file is stopped, and removes the
// file and the epoch's lock file; one that went on with a file there before
// is left to run, and finishes it.
TEST_F(NextEpochBuild, TheStopEndsABuildThatMadeItsFileWhichGoesWithItsLockFile) {
    for (const bool there_before : {false, true}) {
        SCOPED_TRACE(there_before ? "an incomplete file there before" : "no file before");
        if (there_before) {
            plant_incomplete(1);
        }
        const std::string lock_file = dag_path(1).substr(0, dag_path(1).size() - 4) + ".lock";
        auto probe = std::make_shared<Probe>();
        probe->hold = true;
        probe->hold_inside = true;
        NextEpochBuilds builds(reports_->callback(), small_ops(probe), kTestPriority);
        ASSERT_NE(builds.start(1), "");
        ASSERT_TRUE(probe->wait_builds(1));
        ASSERT_TRUE(std::filesystem::exists(lock_file));
        // Told to stop while held inside the build; it sees the stop once let go.
        const EpochBuildOutcome told = builds.stop_created(0s);
        EXPECT_EQ(told.state, there_before ? EpochBuildState::none : EpochBuildState::running);
        probe->release();
        const EpochBuildOutcome ended = builds.wait(1);
        EXPECT_EQ(ended.state, there_before ? EpochBuildState::built : EpochBuildState::failed) << ended.error;
        EXPECT_EQ(std::filesystem::exists(dag_path(1)), there_before);
        EXPECT_EQ(std::filesystem::exists(lock_file), there_before);
        EXPECT_TRUE(lock_is_free(1));
        std::filesystem::remove(dag_path(1));
    }
}

// One build's report may still run when the next build reports: the end of
// the object waits for both, since each may use what the caller gave it.
// Epoch 1's report holds until the test lets it go; the builds run at a low
// priority, so every step waits for what it needs rather than for a time.
TEST_F(NextEpochBuild, EndingTheObjectWaitsForEveryReportUnderWay) {
    auto started = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    const auto wait_until = [](const auto& condition) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return condition();
    };
    probe_->pretend = true;
    auto builds = std::make_unique<NextEpochBuilds>(
        [started, done, release](const EpochBuildOutcome& outcome) {
            ++*started;
            if (outcome.epoch == 1) {
                const auto limit = std::chrono::steady_clock::now() + 4 * kPatience;
                while (!release->load() && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(1ms);
            }
            ++*done;
        },
        small_ops(probe_), kTestPriority);
    struct LetGo {  // before the object ends, whatever way the test leaves
        std::shared_ptr<std::atomic<bool>> flag;
        ~LetGo() { flag->store(true); }
    } let_go{release};
    ASSERT_NE(builds->start(1), "");
    ASSERT_EQ(builds->wait(1).state, EpochBuildState::built);
    ASSERT_NE(builds->start(2), "");
    ASSERT_EQ(builds->wait(2).state, EpochBuildState::built);
    ASSERT_TRUE(wait_until([&] { return *started == 2 && *done == 1; }))
        << "epoch 2's report did not come while epoch 1's ran";

    auto ended = std::async(std::launch::async, [&] { builds.reset(); });
    EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout)
        << "the object ended while a report was still under way";
    release->store(true);
    ended.wait();
    EXPECT_EQ(*done, 2);
}

TEST_F(NextEpochBuild, EndingTheObjectLeavesARunningBuildToFinishAlone) {
    probe_->hold = true;
    auto builds = std::make_unique<NextEpochBuilds>(reports_->callback(), small_ops(probe_), kTestPriority);
    ASSERT_NE(builds->start(1), "");
    ASSERT_TRUE(probe_->wait_builds(1));

    auto ended = std::async(std::launch::async, [&] { builds.reset(); });
    const bool ended_at_once = ended.wait_for(kPatience) == std::future_status::ready;
    probe_->release();  // lets a destructor that waited finish too
    ended.wait();
    EXPECT_TRUE(ended_at_once) << "the end waited for the build";

    // The build goes on alone and completes the file, then says nothing.
    ASSERT_TRUE(probe_->wait_returned(1));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!lock_is_free(1) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(lock_is_free(1));
    EXPECT_EQ(small_file_state(1), orv::DagFileState::valid);
    EXPECT_TRUE(reports_->taken().empty());
}

// The epoch change needs the epoch while its background build runs: that
// build goes on, on the threads `mine` was given and at normal priority,
// the wait ends with it and nothing builds the file a second time; a look
// at the build (outcome, start) does not hurry it.
TEST_F(NextEpochBuild, AWaitTakesOverTheRunningBuild) {
    struct Case {
        const char* what;
        bool through_change;  // EpochChanges::wait_before_load, as the load at a change calls it
    };
    const Case cases[] = {{"waited for directly", false}, {"waited for by the epoch change", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto probe = std::make_shared<Probe>();
        probe->pretend = true;
        probe->until_raised = true;
        auto reports = std::make_shared<Reports>();
        EpochFileOps ops = small_ops(probe);
        ops.threads = 3;
        std::optional<NextEpochBuilds> builds;
        std::optional<EpochChanges> changes;
        if (c.through_change) {
            changes.emplace(true, false, reports->callback(), ops);
            ASSERT_NE(changes->on_loaded(0, false).next.line, "");
        } else {
            builds.emplace(reports->callback(), ops);
            ASSERT_NE(builds->start(1), "");
        }
        ASSERT_TRUE(probe->wait_builds(1));
        EXPECT_EQ(probe->computing_at_start, 1u) << "in the background one thread computes";
        EXPECT_FALSE(probe->normal_at_start);
        EXPECT_EQ(probe->nice, 19);
        if (builds) {
            EXPECT_EQ(builds->outcome(1).state, EpochBuildState::running);
            EXPECT_EQ(builds->start(1), "");
            EXPECT_FALSE(probe->raised()) << "only a wait hurries the build";
            EXPECT_EQ(builds->wait(1).state, EpochBuildState::built);
        } else {
            EXPECT_TRUE(changes->wait_before_load(1));
        }
        EXPECT_TRUE(probe->raised()) << "the wait did not raise the build";
        EXPECT_EQ(probe->computing_when_raised, 3u);
        EXPECT_EQ(probe->build_count(), 1) << "a second build started";

        ASSERT_TRUE(reports->wait_count(1));
        const std::string text = epoch_build_text(reports->taken().at(0));
        EXPECT_EQ(text.rfind("epoch 1 DAG built in the background in ", 0), 0u) << text;
        EXPECT_NE(text.find(", the rest on 3 threads at normal priority once the epoch change needed it"),
                  std::string::npos)
            << text;
    }
}

// What the system does with a thread's priority, for the test below: the
// nice value of each of this process's threads.
std::vector<int> thread_nices() {
    std::vector<int> nices;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(stat.substr(name_end + 2));
        std::string field;
        // After the name: state is field 3, nice field 19.
        for (int i = 3; i <= 19 && fields >> field; ++i)
            if (i == 19) nices.push_back(std::stoi(field));
    }
    return nices;
}

struct RaiseProbe {
    orv::DagBuildControl* control = nullptr;
    int calls = 0;
    bool left_lowest = false;  // every thread's nice was off 19 at some report after the raise
};
RaiseProbe g_raise;

// On the writer: the start of the items lowers it to the lowest priority
// (the workers, started next, take it over; the light cache before came at
// the test's own), the first report of items raises the build, and a later
// one waits (boundedly) until no thread of the process is at nice 19.
void raise_on_progress(float value) {
    if (value < 0) {
        EXPECT_TRUE(lower_thread_priority());
        return;
    }
    if (value > 100.5f) return;
    ++g_raise.calls;
    if (g_raise.calls == 1) {
        g_raise.control->computing.store(3);
        g_raise.control->normal_priority.store(true);
    } else if (g_raise.calls == 3 && g_raise.control->priority_refused.load() == 0) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<int> nices = thread_nices();
            if (std::find(nices.begin(), nices.end(), 19) == nices.end()) {
                g_raise.left_lowest = true;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
}

// The real build, started at the lowest priority with one thread computing,
// raised while it runs: its threads leave the lowest priority (where the
// system refuses that, it says why and the build still completes).
TEST_F(NextEpochBuild, ARaisedBuildsThreadsLeaveTheLowestPriority) {
    bool can_raise = false;
    std::thread([&] { can_raise = lower_thread_priority() && orv::platform::thread_priority_normal() == 0; }).join();
    // Raised, 48 batches of items leave most to do after the raise; refused,
    // a few, since they stay at the lowest priority beside busy tests.
    const uint64_t kDataset = can_raise ? 128 * 2048 * 48 : D;
    orv::DagBuildControl control;
    control.computing.store(1);
    g_raise = RaiseProbe{&control, 0, false};
    int32_t status = -1;
    std::thread([&] {
        status = orv::dag_file_build_sized(1, cache_bytes(1), kDataset, 3, raise_on_progress, nullptr, &control);
    }).join();
    EXPECT_EQ(status, STORAGE_OK);
    EXPECT_EQ(orv::dag_file_state_sized(1, cache_bytes(1), kDataset, nullptr), orv::DagFileState::valid);
    EXPECT_GE(g_raise.calls, 3);
    const int refused = control.priority_refused.load();
    EXPECT_EQ(refused != 0, !can_raise) << std::strerror(refused);
    if (refused != 0) {
        EXPECT_TRUE(refused == EACCES || refused == EPERM) << std::strerror(refused);
        std::printf("normal priority refused here (%s): the build went on at the lowest\n", std::strerror(refused));
    } else {
        EXPECT_TRUE(g_raise.left_lowest) << "a thread of the build stayed at nice 19";
    }
}

}  // namespace
}  // namespace orvtool::mine
