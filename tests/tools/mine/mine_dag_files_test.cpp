// `orvandelix mine` and the disk: a pool whose epoch's DAG file does not fit
// is left for the next one, the next epoch's build waits until its file fits
// beside the current one and until the current one has been mined for the
// delay, a stop removes the files the run began and did not finish, and a
// step to the next epoch removes those it built two epochs back, each with
// its lock file. Over the recording stand-in for the library (its loads write
// nothing, the tool's own background build writes for real), and a real
// generation stopped early; each in a home of its own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "core/epoch_params.h"
#include "dag_home.h"
#include "mine_run.h"
#include "platform/platform.h"
#include "recorded_calls.h"
#include "held_lock.h"
#include "storage/dag_build_lock.h"
#include "storage/dag_file.h"
#include "support/temp_dir.h"

namespace orvtool::testing {
namespace {

namespace fs = std::filesystem;
using orv::testing::ScopedEnv;
using orv::testing::TempDir;
using std::chrono::seconds;

constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t MiB = uint64_t{1} << 20;

std::string event_text(const std::string& name, const std::string& rest) {
    return "\"event\":\"" + name + "\"," + rest;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(what) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Until the path exists, reading the tool's output meanwhile.
bool wait_for_file(RunningTool& tool, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kShareWait;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        tool.wait_for_out("\x01", seconds(0));
    }
    return true;
}

RunOptions mine_env(const std::string& home, const std::string& calls) {
    RunOptions options = in_home(home);
    options.env.push_back({"ORVANDELIX_FAKE_CALLS", calls});
    options.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});
    return options;
}

// A file system of the given size (tmpfs: only what is written takes memory).
class SmallDisk {
public:
    explicit SmallDisk(uint64_t bytes) {
        if (!dir_.ok()) return;
        const std::string size = "size=" + std::to_string(bytes);
        mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, size.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount(dir_.path().c_str());
    }
    bool mounted() const { return mounted_; }
    const std::string& path() const { return dir_.path(); }
    uint64_t free_bytes() const { return dir_.free_bytes(); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// The hostile pool's case: one job of a far epoch must neither reserve its
// file nor its successor's, nor end the run. The disk takes epoch 0's file
// with the 1 GiB margin and not epoch 1's (8 MiB more), so the next pool's
// epoch 0 is mined while its successor's build is not started.
TEST(MineDiskRoom, AnEpochTheDiskCannotTakeSendsTheMinerToTheNextPool) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const uint64_t file0 = orv::dag_file_size_of_epoch(0), file1 = orv::dag_file_size_of_epoch(1);
    ASSERT_GT(file1, file0 + 4 * MiB);
    const TempDir scratch;
    const SmallDisk disk(file0 + GiB + 4 * MiB);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
    ASSERT_GE(disk.free_bytes(), file0 + GiB);
    ASSERT_LT(disk.free_bytes(), file1 + GiB);
    const RecordedCalls calls(scratch.path() + "/calls.txt");

    TestPool far, near;
    far.send_job(recorded_job("f1", 1200));
    near.send_job(recorded_job("c1", 0));
    RunOptions env = mine_env(disk.path(), scratch.path() + "/calls.txt");
    RunningTool tool(
        mine_args_for({far.url(), near.url()}, {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--json"}, BackgroundBuild::on),
        env);
    ASSERT_TRUE(tool.wait_for_out(event_text("first_hashes", R"("epoch":0)"), kShareWait)) << output_of(tool);
    ASSERT_TRUE(tool.wait_for_out(event_text("background_build", R"("epoch":1,"state":"not_started")"), kShareWait))
        << output_of(tool);
    const RunResult r = interrupt(tool);

    EXPECT_EQ(far.connections(), 1) << "the pool whose work does not fit was left at once";
    EXPECT_EQ(near.connections(), 1);
    const std::vector<nlohmann::json> lines = json_lines(r.out);
    const std::vector<nlohmann::json> ends = events_of(lines, "disconnected");
    ASSERT_EQ(ends.size(), 1u) << r.out;
    EXPECT_EQ(ends[0]["pool"], "127.0.0.1:" + std::to_string(far.port()));
    EXPECT_EQ(ends[0]["next_pool"], "127.0.0.1:" + std::to_string(near.port()));
    const std::string reason = ends[0]["reason"];
    EXPECT_EQ(reason.rfind("taken for down: not enough disk space for epoch 1200 in " + disk.path() +
                               "/.tindleharrow: its DAG file needs ",
                           0),
              0u)
        << reason;
    EXPECT_NE(reason.find(" plus 1.00 GiB kept free, "), std::string::npos) << reason;
    EXPECT_EQ(lines_with(r.err, "epoch 1200").size(), 1u) << r.err;

    // Epoch 1's build was not started, and none for epoch 1201 ever.
    const std::vector<nlohmann::json> builds = events_of(lines, "background_build");
    ASSERT_EQ(builds.size(), 1u) << r.out;
    EXPECT_EQ(builds[0]["epoch"], 1);
    EXPECT_EQ(builds[0]["message"].get<std::string>().rfind(
                  "not building the epoch 1 DAG in the background: not enough disk space for epoch 1 in ", 0),
              0u)
        << builds[0];
    EXPECT_EQ(lines_with(r.err, "not building the epoch 1 DAG").size(), 1u) << r.err;

    const std::vector<std::string> made = calls.lines();
    EXPECT_NE(std::find(made.begin(), made.end(), "storage_load 0"), made.end());
    EXPECT_EQ(std::find(made.begin(), made.end(), "storage_load 1200"), made.end());
    EXPECT_TRUE(DagHome(disk.path()).dat_files().empty());
}

// Planted in every case: epoch 0's file of the wrong size (its load writes
// the file: this run built it), a valid epoch 1 file (reused, not this
// run's), and epoch 9's, never loaded.
struct PruneCase {
    const char* name;
    std::vector<uint64_t> epochs;  // loaded in turn
    std::vector<std::string> extra;
    bool lock_epoch0;  // held by another process once epoch 1 is loaded
    std::set<uint64_t> removed;
};

const PruneCase kPruneCases[] = {
    {"AStepRemovesWhatTheRunBuiltTwoEpochsBack", {0, 1, 2, 3, 4}, {}, false, {0}},
    {"AJumpRemovesNothing", {0, 1, 2, 5}, {}, false, {}},
    {"NoPruneKeepsEverything", {0, 1, 2, 3, 4}, {"--no-prune"}, false, {}},
    {"AFileAnotherProcessBuildsIsKept", {0, 1, 2, 3}, {}, true, {}},
};

void PrintTo(const PruneCase& c, std::ostream* os) { *os << c.name; }

class MinePrune : public ::testing::TestWithParam<PruneCase> {};

TEST_P(MinePrune, OldFilesAfterAStepToTheNextEpoch) {
    const PruneCase& c = GetParam();
    const TempDir scratch;
    ASSERT_TRUE(scratch.ok());
    if (scratch.free_bytes() < orv::dag_file_size_of_epoch(5) + 2 * GiB)
        GTEST_SKIP() << "each load's check needs its file's size and 1 GiB free";
    const DagHome home(scratch.path());
    home.plant_wrong_size(0);
    home.plant_valid(1);
    home.plant_wrong_size(9);

    TestPool pool;
    std::vector<std::string> extra = {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--json"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunningTool tool(mine_args_for({pool.url()}, extra), mine_env(home.path(), scratch.path() + "/calls.txt"));
    ASSERT_TRUE(logged_in(pool, tool));
    std::optional<HeldLock> lock;
    for (const uint64_t epoch : c.epochs) {
        pool.send_job(recorded_job("a" + std::to_string(epoch), epoch));
        ASSERT_TRUE(tool.wait_for_out(event_text("epoch", "\"epoch\":" + std::to_string(epoch) + ","), kShareWait))
            << output_of(tool);
        if (c.lock_epoch0 && epoch == 1) {
            lock.emplace(home.path(), 0);
            ASSERT_TRUE(lock->ok());
        }
    }
    const RunResult r = interrupt(tool);

    std::set<uint64_t> reported;
    for (const nlohmann::json& removed : events_of(json_lines(r.out), "dag_removed")) {
        EXPECT_EQ(removed["reason"], "pruned") << removed;
        EXPECT_EQ(removed["file"], home.file(removed["epoch"].get<uint64_t>())) << removed;
        reported.insert(removed["epoch"].get<uint64_t>());
    }
    EXPECT_EQ(reported, c.removed) << r.out;
    for (const uint64_t epoch : {0, 1, 9}) EXPECT_EQ(home.has(epoch), c.removed.count(epoch) == 0) << "epoch " << epoch;
    // Epoch 0's load, which rewrote its file, left its lock file: it goes
    // with the file, held while removed, and only then.
    EXPECT_EQ(home.has_lock(0), c.removed.count(0) == 0);
    if (c.lock_epoch0) {
        EXPECT_EQ(lines_with(r.err, "kept " + home.file(0) + " (epoch 0): another process is building it").size(), 1u)
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(MineDagFiles, MinePrune, ::testing::ValuesIn(kPruneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C while a file is being written: the one this run created goes, one
// that was there before (an incomplete file it went on with) stays.
struct StopCase {
    const char* name;
    bool there_before;
};
const StopCase kStopCases[] = {{"made by this run", false}, {"there before", true}};

// The background build of epoch 1, the tool's own code at work on a real
// file, beside epoch 0 loaded through the stand-in.
TEST(MineUnfinished, ABackgroundBuildsFileAtTheStop) {
    for (const StopCase& c : kStopCases) {
        SCOPED_TRACE(c.name);
        const TempDir scratch;
        ASSERT_TRUE(scratch.ok());
        if (scratch.free_bytes() < orv::dag_file_size_of_epoch(1) + 2 * GiB)
            GTEST_SKIP() << "epoch 1's build needs its file's size and 1 GiB free";
        const DagHome home(scratch.path());
        if (c.there_before) home.plant_incomplete(1);

        TestPool pool;
        RunningTool tool(mine_args_for({pool.url()}, {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--json"},
                                       BackgroundBuild::on),
                         mine_env(home.path(), scratch.path() + "/calls.txt"));
        ASSERT_TRUE(logged_in(pool, tool));
        pool.send_job(recorded_job("b0", 0));
        ASSERT_TRUE(tool.wait_for_out(event_text("background_build", R"("epoch":1,"state":"started")"), kShareWait))
            << output_of(tool);
        ASSERT_TRUE(wait_for_file(tool, home.file(1))) << output_of(tool);
        const RunResult r = interrupt(tool);

        const std::vector<nlohmann::json> removed = events_of(json_lines(r.out), "dag_removed");
        EXPECT_EQ(home.has(1), c.there_before) << r.out << r.err;
        // Stopped, the build that made its file removed it and its lock file.
        if (!c.there_before) {
            EXPECT_FALSE(home.has_lock(1));
        }
        ASSERT_EQ(removed.size(), c.there_before ? 0u : 1u) << r.out;
        if (!c.there_before) {
            EXPECT_EQ(removed[0]["epoch"], 1);
            EXPECT_EQ(removed[0]["reason"], "unfinished");
            EXPECT_EQ(removed[0]["file"], home.file(1));
        }
    }
}

// The next epoch's build waits for mining: it starts at the load with
// --next-build-delay 0, that many seconds after the first hashes with a
// delay, and not at all in a short run with the default ten minutes. The
// run's stop leaves no file of epoch 1 behind, nor its lock file.
TEST(MineNextBuildDelay, TheNextEpochsBuildStartsAfterTheDelayOfMining) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::optional<double> starts_after;  // seconds after the first hashes; nothing: no build in the run
    };
    const Case cases[] = {
        {"at the load", {"--next-build-delay", "0"}, 0.0},
        {"after a delay", {"--next-build-delay", "2"}, 2.0},
        {"the default, in a short run", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir scratch;
        ASSERT_TRUE(scratch.ok());
        if (scratch.free_bytes() < orv::dag_file_size_of_epoch(1) + 2 * GiB)
            GTEST_SKIP() << "epoch 1's build needs its file's size and 1 GiB free";
        const DagHome home(scratch.path());

        TestPool pool;
        std::vector<std::string> extra = {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--json"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        RunningTool tool(mine_args_for({pool.url()}, extra, BackgroundBuild::after_delay),
                         mine_env(home.path(), scratch.path() + "/calls.txt"));
        ASSERT_TRUE(logged_in(pool, tool));
        pool.send_job(recorded_job("n0", 0));
        ASSERT_TRUE(tool.wait_for_out(event_text("first_hashes", R"("epoch":0)"), kShareWait)) << output_of(tool);
        if (c.starts_after) {
            ASSERT_TRUE(
                tool.wait_for_out(event_text("background_build", R"("epoch":1,"state":"started")"), kShareWait))
                << output_of(tool);
            ASSERT_TRUE(wait_for_file(tool, home.file(1))) << output_of(tool);
        } else {
            // Longer than the short delay's case takes to start its build.
            tool.wait_for_out("\x01", seconds(4));
        }
        const RunResult r = interrupt(tool);

        const std::vector<nlohmann::json> lines = json_lines(r.out);
        const std::vector<nlohmann::json> hashing = events_of(lines, "first_hashes");
        const std::vector<nlohmann::json> builds = events_of(lines, "background_build");
        ASSERT_EQ(hashing.size(), 1u) << r.out;
        if (!c.starts_after) {
            EXPECT_TRUE(builds.empty()) << r.out;
        } else {
            ASSERT_EQ(builds.size(), 1u) << r.out;
            EXPECT_EQ(builds[0]["state"], "started");
            const double gap = builds[0]["timestamp"].get<double>() - hashing[0]["timestamp"].get<double>();
            if (*c.starts_after == 0)
                EXPECT_LE(gap, 0.0) << "started at the load, before the hashes";
            else
                EXPECT_GE(gap, *c.starts_after - 0.1) << r.out;
        }
        EXPECT_FALSE(home.has(1)) << r.out << r.err;
        EXPECT_FALSE(home.has_lock(1)) << r.out << r.err;
    }
}

// The build of the first DAG, which nothing is mined before, stopped while
// it writes: the stop ends it within moments rather than leaving it to run
// on, and nothing of the file is left, whether the run made it or found it
// incomplete. The run ends as any stop does.
TEST(MineUnfinished, TheFirstDagsBuildEndsWithTheStop) {
    for (const StopCase& c : kStopCases) {
        SCOPED_TRACE(c.name);
        const TempDir scratch;
        ASSERT_TRUE(scratch.ok());
        if (scratch.free_bytes() < orv::dag_file_size_of_epoch(0) + 2 * GiB)
            GTEST_SKIP() << "epoch 0's build needs its file's size and 1 GiB free";
        const DagHome home(scratch.path());
        if (c.there_before) home.plant_incomplete(0);

        TestPool pool;
        pool.send_job(job_of("d0", true));
        RunOptions env = in_home(home.path());
        env.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});
        RunningTool tool(mine_args_for({pool.url()}, {"--json"}), env);
        ASSERT_TRUE(tool.wait_for_err("generating the epoch 0 DAG file", kShareWait)) << output_of(tool);
        ASSERT_TRUE(wait_for_file(tool, home.file(0))) << output_of(tool);
        const RunResult r = interrupt(tool);

        EXPECT_FALSE(home.has(0)) << r.out << r.err;
        EXPECT_FALSE(home.has_lock(0));
        EXPECT_NE(r.err.find("orvandelix: the build of epoch 0 was stopped; no unfinished DAG file is left"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("stopped during the load"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace orvtool::testing
