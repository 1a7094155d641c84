// The library's calls at an epoch change, a lost connection and a stop, as
// the recording stand-in for the library writes them down: no dataset needed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "mine_run.h"
#include "recorded_calls.h"

namespace orvtool::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A home of its own for the DAG directory's lock files and the calls,
// removed however the test ends.
struct ScratchHome {
    ScratchHome() {
        char name[] = "/tmp/orvandelix-mine-calls-XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
    }
    ~ScratchHome() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::string path;
};

// A scratch home, the file of recorded calls in it, and the environment of a
// mining run over the recording stand-in.
class MineEpochChange : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch_.path.empty()); }

    RunOptions env(const Env& extra = {}) const {
        RunOptions options = in_home(scratch_.path);
        options.env.push_back({"ORVANDELIX_FAKE_CALLS", calls_path_});
        options.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});
        options.env.insert(options.env.end(), extra.begin(), extra.end());
        return options;
    }

    // Logs in and mines a first job of epoch 0; the position after its calls.
    size_t mine_epoch0(TestPool& pool, RunningTool& tool) const {
        EXPECT_TRUE(logged_in(pool, tool));
        pool.send_job(job_of("e0", true, 0));
        const size_t at = calls.wait_for({"storage_load 0", "update 1 0", "set_threads 2"}, 0, tool);
        EXPECT_NE(at, 0u) << ::testing::PrintToString(calls.lines()) << output_of(tool);
        return at;
    }

    const ScratchHome scratch_;
    const std::string calls_path_ = scratch_.path + "/calls.txt";
    const RecordedCalls calls{calls_path_};
};

TEST_F(MineEpochChange, LoadNewStopReleaseOldPublishRestart) {
    {
        TestPool pool;
        RunningTool tool(mine_args(pool, {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--batch", "512"}), env());
        size_t at = mine_epoch0(pool, tool);
        ASSERT_NE(at, 0u);

        // The recording library's seed of epoch 1 starts with 01.
        pool.send_job(job_of("e1", true, 1));
        at = calls.wait_for(
            {"storage_load 1", "set_threads 0", "storage_done 0 workers=0", "update 2 1", "set_threads 2"}, at, tool);
        ASSERT_NE(at, 0u) << ::testing::PrintToString(calls.lines()) << output_of(tool);

        // A lost connection stops the workers; the first job after the
        // reconnect starts them again, on the storage already loaded.
        pool.drop_connection();
        at = calls.wait_for({"set_threads 0"}, at, tool);
        ASSERT_NE(at, 0u) << ::testing::PrintToString(calls.lines()) << output_of(tool);
        ASSERT_TRUE(logged_in(pool, tool));
        pool.send_job(job_of("e2", true, 1));
        const size_t resumed = calls.wait_for({"set_threads 2"}, at, tool);
        ASSERT_NE(resumed, 0u) << ::testing::PrintToString(calls.lines()) << output_of(tool);
        const std::vector<std::string> snapshot = calls.lines();
        const std::vector<std::string> after_drop(snapshot.begin() + static_cast<std::ptrdiff_t>(at),
                                                  snapshot.begin() + static_cast<std::ptrdiff_t>(resumed));
        ASSERT_GE(after_drop.size(), 2u);
        EXPECT_EQ(after_drop[after_drop.size() - 2].rfind("update ", 0), 0u) << ::testing::PrintToString(after_drop);
        EXPECT_EQ(after_drop[after_drop.size() - 2].substr(after_drop[after_drop.size() - 2].size() - 2), " 1");

        const RunResult r = interrupt(tool);
        EXPECT_NE(r.out.find("summary: "), std::string::npos) << r.out;
        EXPECT_NE(calls.wait_for({"set_threads 0", "thread_done", "storage_done 1 workers=0"}, resumed, tool), 0u)
            << ::testing::PrintToString(calls.lines()) << output_of(tool);
    }

    const std::vector<std::string> all = calls.lines();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "thread_init 512");
    EXPECT_EQ(std::count(all.begin(), all.end(), "storage_load 1"), 1);  // kept across the reconnect
    for (const std::string& line : all) {
        if (line.rfind("storage_done", 0) == 0) {
            EXPECT_EQ(line.substr(line.size() - 10), " workers=0") << line;
        }
    }
}

// Ctrl-C while the next epoch is still loading (a generation can take
// minutes): the stop does not wait for the load. The workers stop, the
// summary is printed, the old storage is released, and the process leaves.
TEST_F(MineEpochChange, AStopDuringALoadDoesNotWaitForIt) {
    TestPool pool;
    RunningTool tool(mine_args(pool, {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--json"}),
                     env({{"ORVANDELIX_FAKE_SLOW_LOAD_EPOCH", "1"}}));
    size_t at = mine_epoch0(pool, tool);
    ASSERT_NE(at, 0u);
    pool.send_job(job_of("e1", true, 1));
    at = calls.wait_for({"storage_load 1"}, at, tool);
    ASSERT_NE(at, 0u) << ::testing::PrintToString(calls.lines()) << output_of(tool);

    const auto asked = std::chrono::steady_clock::now();
    const RunResult r = interrupt(tool);
    // A stop takes under a second; the load, ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(60)) << "the stop waited for the load";
    EXPECT_NE(r.out.find("\"event\":\"summary\""), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("stopped during the load of epoch 1; a DAG file it leaves incomplete is regenerated by "
                         "the next load"),
              std::string::npos)
        << r.err;
    EXPECT_NE(calls.wait_for({"set_threads 0", "thread_done", "storage_done 0 workers=0"}, at, tool), 0u)
        << ::testing::PrintToString(calls.lines());
}

}  // namespace
}  // namespace orvtool::testing
