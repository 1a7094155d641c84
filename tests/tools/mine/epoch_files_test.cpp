// What `mine` decides about DAG files on its own: whether the disk takes an
// epoch's file with the margin beside it, which files a change of epoch
// lets go, and when the next epoch's build starts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dag_directory.h"
#include "mine/epoch_change.h"
#include "support/temp_dir.h"

namespace orvtool::mine {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t MiB = uint64_t{1} << 20;

TEST(DiskRoom, TheFileAndTheMarginMustFitInWhatIsFreeOrGivenBack) {
    struct Case {
        const char* what;
        DiskRoom room;
        std::string refusal;  // "" when it fits
    };
    const Case cases[] = {
        {"exactly the file and the margin", {4 * GiB, 5 * GiB, 0, GiB}, ""},
        {"a byte short of the margin", {4 * GiB, 5 * GiB - 1, 0, GiB},
         "not enough disk space for epoch 400 in /d: its DAG file needs 4.00 GiB plus 1.00 GiB kept free, 5.00 GiB "
         "free"},
        {"the file fits, the margin does not", {4 * GiB, 4 * GiB + 512 * MiB, 0, GiB},
         "not enough disk space for epoch 400 in /d: its DAG file needs 4.00 GiB plus 1.00 GiB kept free, 4.50 GiB "
         "free"},
        {"less free than the file", {4 * GiB, 2 * GiB, 0, GiB},
         "not enough disk space for epoch 400 in /d: its DAG file needs 4.00 GiB plus 1.00 GiB kept free, 2.00 GiB "
         "free"},
        {"a replaced file's blocks count", {4 * GiB, 2 * GiB, 3 * GiB, GiB}, ""},
        {"a file rewritten in place needs only the margin", {4 * GiB, GiB, 4 * GiB, GiB}, ""},
        {"nor less", {4 * GiB, GiB - 1, 4 * GiB, GiB},
         "not enough disk space for epoch 400 in /d: its DAG file needs 4.00 GiB plus 1.00 GiB kept free, 5.00 GiB "
         "free"},
        {"no margin asked: the file alone", {4 * GiB, 4 * GiB, 0, 0}, ""},
        {"no margin asked, a byte short", {4 * GiB, 4 * GiB - 1, 0, 0},
         "not enough disk space for epoch 400 in /d: its DAG file needs 4.00 GiB, 4.00 GiB free"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(disk_shortage(400, "/d", c.room), c.refusal);
    }
}

TEST(EpochsToPrune, OnlyAStepToTheNextEpochLetsGoWhatThisRunBuiltBelowThePreviousOne) {
    struct Case {
        const char* what;
        std::optional<uint64_t> from;
        uint64_t to;
        std::set<uint64_t> built;
        std::vector<uint64_t> pruned;
    };
    const Case cases[] = {
        {"a step", 5, 6, {1, 3, 4, 5, 6, 9}, {1, 3}},
        {"the epoch before the previous one stays", 5, 6, {4, 5}, {}},
        {"files this run did not build are not its to remove", 5, 6, {}, {}},
        {"the first load", std::nullopt, 6, {1, 2}, {}},
        {"a jump", 5, 7, {1, 2, 3}, {}},
        {"a step back", 6, 5, {1, 2, 3}, {}},
        {"the same epoch again", 5, 5, {1, 2, 3}, {}},
        {"nothing lies below the first epochs", 0, 1, {0}, {}},
        {"nor below epoch 0", 1, 2, {0, 1}, {}},
        {"from epoch 2", 2, 3, {0, 1}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(epochs_to_prune(c.from, c.to, c.built), c.pruned);
    }
}

// Builds that succeed at once without writing, and the epochs they were
// asked for.
struct Builds {
    std::mutex mutex;
    std::vector<uint64_t> epochs;
};

EpochFileOps pretend_ops(const std::shared_ptr<Builds>& builds) {
    EpochFileOps ops;
    ops.is_valid = [](uint64_t) { return false; };
    ops.build = [builds](uint64_t epoch, bool* was_valid, const EpochFileOps::Creating&,
                         orv::DagBuildControl&) -> std::string {
        const std::lock_guard lock(builds->mutex);
        builds->epochs.push_back(epoch);
        *was_valid = false;
        return {};
    };
    return ops;
}

// A job of a new epoch alone starts no build: a pool naming a far epoch
// once must not reserve that epoch's successor. The loaded epoch's
// successor is built, and nothing more once the run stops.
TEST(EpochChangeBuilds, StartOnlyForTheEpochAfterTheLoadedOne) {
    // The build takes the epoch's lock in the DAG directory: one of the
    // test's own, never the user's (whose home may not even exist).
    const orv::testing::TempDir home;
    ASSERT_TRUE(home.ok());
    const orv::testing::ScopedEnv profile("USERPROFILE", home.path().c_str());
    auto builds = std::make_shared<Builds>();
    EpochChanges changes(true, true, nullptr, pretend_ops(builds));
    const auto now = std::chrono::steady_clock::now();

    changes.on_job(1200, now);
    changes.on_job(5, now);
    const EpochChanges::Loaded loaded = changes.on_loaded(5, true);
    EXPECT_EQ(loaded.next.outcome.epoch, 6u);
    EXPECT_EQ(loaded.next.outcome.state, EpochBuildState::running);
    EXPECT_EQ(loaded.next.line.rfind("building the epoch 6 DAG in the background", 0), 0u) << loaded.next.line;
    EXPECT_TRUE(loaded.prune.empty());
    EXPECT_TRUE(changes.wait_before_load(6));  // returns once the build has ended

    changes.stop();
    EXPECT_EQ(changes.on_loaded(9, false).next.outcome.state, EpochBuildState::none);
    EXPECT_FALSE(changes.wait_before_load(9));
    const std::lock_guard lock(builds->mutex);
    EXPECT_EQ(builds->epochs, std::vector<uint64_t>{6});
}

// With a delay, the next epoch's build waits for that long of mining the
// loaded epoch, counted from its first hashes since its load: a load alone,
// another epoch's hashes, a second report or a build that ends start
// nothing, and a new load starts the count again.
TEST(EpochChangeBuilds, WithADelayTheNextBuildWaitsForThatLongOfHashesOnTheLoadedEpoch) {
    const orv::testing::TempDir home;
    ASSERT_TRUE(home.ok());
    const orv::testing::ScopedEnv profile("USERPROFILE", home.path().c_str());
    auto builds = std::make_shared<Builds>();
    EpochChanges changes(true, true, nullptr, pretend_ops(builds), 10min);
    const auto t0 = std::chrono::steady_clock::now();

    EXPECT_EQ(changes.on_loaded(5, true).next.outcome.state, EpochBuildState::none);
    EXPECT_EQ(changes.on_build_due(t0 + 1h).outcome.state, EpochBuildState::none) << "no hashes yet";
    EXPECT_FALSE(changes.on_first_hashes(4, t0)) << "not the loaded epoch";
    EXPECT_EQ(changes.on_first_hashes(5, t0), t0 + 10min);
    EXPECT_FALSE(changes.on_first_hashes(5, t0 + 1s)) << "the count began already";
    EXPECT_EQ(changes.on_build_due(t0 + 10min - 1ms).outcome.state, EpochBuildState::none);
    EXPECT_EQ(changes.on_build_finished({9, EpochBuildState::built, 1.0, {}}, t0 + 5min).outcome.state,
              EpochBuildState::none);

    // Loaded again before its delay ran out: the count starts over.
    EXPECT_EQ(changes.on_loaded(5, false).next.outcome.state, EpochBuildState::none);
    EXPECT_EQ(changes.on_build_due(t0 + 10min).outcome.state, EpochBuildState::none);
    const auto t1 = t0 + 11min;
    EXPECT_EQ(changes.on_first_hashes(5, t1), t1 + 10min);
    const EpochChanges::Started started = changes.on_build_due(t1 + 10min);
    EXPECT_EQ(started.outcome.epoch, 6u);
    EXPECT_EQ(started.outcome.state, EpochBuildState::running);
    EXPECT_TRUE(changes.wait_before_load(6));
    EXPECT_EQ(changes.on_build_due(t1 + 20min).outcome.state, EpochBuildState::none) << "started once";
    const std::lock_guard lock(builds->mutex);
    EXPECT_EQ(builds->epochs, std::vector<uint64_t>{6});
}

// Files the background built count as this run's like those its loads
// wrote; a valid file found at a load does not.
TEST(EpochChangeBuilds, BackgroundBuiltFilesArePrunedLikeLoadedOnes) {
    struct Case {
        const char* what;
        bool prune;
        std::vector<uint64_t> pruned_at_4, pruned_at_5;
    };
    const Case cases[] = {{"pruning", true, {1}, {2}}, {"--no-prune", false, {}, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EpochChanges changes(false, c.prune, nullptr);
        EXPECT_TRUE(changes.on_loaded(0, false).prune.empty());  // there before: not this run's
        EXPECT_TRUE(changes.on_loaded(1, true).prune.empty());
        changes.on_build_finished({2, EpochBuildState::built, 1.0, {}});
        EXPECT_TRUE(changes.on_loaded(2, false).prune.empty());
        EXPECT_TRUE(changes.on_loaded(3, false).prune.empty()) << "epoch 0's file was there before";
        EXPECT_EQ(changes.on_loaded(4, false).prune, c.pruned_at_4);
        EXPECT_EQ(changes.on_loaded(5, false).prune, c.pruned_at_5);
        EXPECT_TRUE(changes.on_loaded(6, false).prune.empty()) << "each file is let go once";
    }
}

}  // namespace
}  // namespace orvtool::mine
