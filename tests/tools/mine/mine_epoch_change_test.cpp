// The library's calls at an epoch change, a lost connection and a stop, as
// the recording stand-in for the library writes them down: no dataset needed.
// The status while a load runs, and the next epoch preloaded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "available_memory.h"
#include "dag_home.h"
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

TEST_F(MineEpochChange, StopLoadNewReleaseOldPublishRestart) {
    {
        TestPool pool;
        RunningTool tool(mine_args(pool, {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--batch", "512"}), env());
        size_t at = mine_epoch0(pool, tool);
        ASSERT_NE(at, 0u);

        // The recording library's seed of epoch 1 starts with 01.
        pool.send_job(job_of("e1", true, 1));
        at = calls.wait_for(
            {"set_threads 0", "storage_load 1", "storage_done 0 workers=0", "update 2 1", "set_threads 2"}, at, tool);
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

// While the new epoch loads, the workers search the old job only as long as
// the pool still takes it: a clean job stops them before the load (every
// hit would be stale), one that keeps the old jobs leaves them on it until
// the new storage is there.
TEST_F(MineEpochChange, TheOldJobIsSearchedDuringTheLoadOnlyWhileThePoolTakesIt) {
    struct Case {
        const char* name;
        bool clean;
        std::vector<std::string> calls;  // from the new epoch's job on
    };
    const Case cases[] = {
        {"clean: nothing hashed until the new job is published",
         true,
         {"set_threads 0", "storage_load 1", "storage_done 0 workers=0", "update 2 1", "set_threads 2"}},
        {"old jobs still taken: the old job searched until the switch",
         false,
         {"storage_load 1", "set_threads 0", "storage_done 0 workers=0", "update 2 1", "set_threads 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(calls_path_);
        TestPool pool;
        RunningTool tool(mine_args(pool, {"--lib", ORVANDELIX_RECORDING_LIBRARY}), env());
        size_t at = mine_epoch0(pool, tool);
        ASSERT_NE(at, 0u);
        pool.send_job(job_of("e1", c.clean, 1));
        at = calls.wait_for(c.calls, at, tool);
        EXPECT_NE(at, 0u) << ::testing::PrintToString(calls.lines()) << output_of(tool);
        interrupt(tool);
    }
}

// The status line names a load while it runs, with how far its file is
// built (the recording stand-in's load of the slow epoch stays at 41.5 % for
// ten minutes): the first one, and the next epoch's beside the one loaded;
// the JSON status carries the same.
TEST_F(MineEpochChange, TheStatusSaysWhichEpochIsLoading) {
    struct Case {
        const char* name;
        const char* slow_epoch;
        bool json;
        const char* status;  // text: part of the status line; JSON: the epoch and loading fields
    };
    const Case cases[] = {
        {"the first load, text", "0", false, "; loading epoch 0 (41.5 %); uptime"},
        {"the first load, JSON", "0", true, R"("epoch":null,"loading":{"epoch":0,"preload":false,"percent":41.5})"},
        {"a change, text", "1", false, "; epoch 0, loading epoch 1 (41.5 %); uptime"},
        {"a change, JSON", "1", true, R"("epoch":0,"loading":{"epoch":1,"preload":false,"percent":41.5})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(calls_path_);
        TestPool pool;
        std::vector<std::string> extra = {"--lib", ORVANDELIX_RECORDING_LIBRARY};
        if (c.json) extra.push_back("--json");
        RunningTool tool(mine_args(pool, extra), env({{"ORVANDELIX_FAKE_SLOW_LOAD_EPOCH", c.slow_epoch}}));
        ASSERT_TRUE(logged_in(pool, tool));
        pool.send_job(job_of("e0", true, 0));
        if (std::string(c.slow_epoch) == "1") {
            ASSERT_NE(calls.wait_for({"update 1 0"}, 0, tool), 0u) << output_of(tool);
            pool.send_job(job_of("e1", true, 1));
        }
        ASSERT_NE(calls.wait_for({"storage_load " + std::string(c.slow_epoch)}, 0, tool), 0u) << output_of(tool);
        EXPECT_TRUE(tool.wait_for_out(c.status, kShareWait)) << output_of(tool);
        interrupt(tool);
    }
}

// Ctrl-C while the next epoch is still loading (a generation can take
// minutes): the stop does not wait for the load. The context is done, the
// summary is printed, the old storage is released, and the process leaves.
TEST_F(MineEpochChange, AStopDuringALoadDoesNotWaitForIt) {
    TestPool pool;
    RunningTool tool(mine_args(pool, {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--json"}),
                     env({{"ORVANDELIX_FAKE_SLOW_LOAD_EPOCH", "1"}}));
    size_t at = mine_epoch0(pool, tool);
    ASSERT_NE(at, 0u);
    // The clean job stopped the workers before the load.
    pool.send_job(job_of("e1", true, 1));
    at = calls.wait_for({"set_threads 0", "storage_load 1"}, at, tool);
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
    EXPECT_NE(calls.wait_for({"thread_done", "storage_done 0 workers=0"}, at, tool), 0u)
        << ::testing::PrintToString(calls.lines());
}

constexpr uint64_t kGiB = uint64_t{1} << 30;


// With --preload-next and both files valid, the next epoch is loaded while
// the workers search the current one, and the change to it is then only
// stop, publish, restart: no load between the new job and the restart. The
// epoch left stays beside it, so a pool going back to it costs no load
// either; both are released at the end.
TEST_F(MineEpochChange, APreloadedEpochIsSwitchedToWithoutALoadAndSoIsTheOneLeft) {
    if (available_memory() < orv::dag_file_size_of_epoch(1) + 2 * kGiB)
        GTEST_SKIP() << "too little memory available for the tool to preload epoch 1";
    const DagHome home(scratch_.path);
    home.plant_valid(0);
    home.plant_valid(1);
    TestPool pool;
    RunningTool tool(mine_args(pool, {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--json", "--preload-next"}), env());
    size_t at = mine_epoch0(pool, tool);
    ASSERT_NE(at, 0u);
    at = calls.wait_for({"storage_load 1"}, at, tool);
    ASSERT_NE(at, 0u) << ::testing::PrintToString(calls.lines()) << output_of(tool);
    ASSERT_TRUE(tool.wait_for_out(R"("event":"preloaded","epoch":1)", kShareWait)) << output_of(tool);

    pool.send_job(recorded_job("e1", 1));
    at = calls.wait_for({"set_threads 0", "update 2 1", "set_threads 2"}, at, tool);
    EXPECT_NE(at, 0u) << ::testing::PrintToString(calls.lines()) << output_of(tool);
    EXPECT_TRUE(tool.wait_for_out(R"("event":"first_hashes","epoch":1)", kShareWait)) << output_of(tool);
    pool.send_job(recorded_job("back0", 0));
    EXPECT_NE(calls.wait_for({"set_threads 0", "update 3 0", "set_threads 2"}, at, tool), 0u)
        << ::testing::PrintToString(calls.lines()) << output_of(tool);
    EXPECT_TRUE(tool.wait_for_out(R"("event":"first_hashes","epoch":0,"job":"back0")", kShareWait)) << output_of(tool);
    const RunResult r = interrupt(tool);
    const std::vector<std::string> all = calls.lines();
    for (const char* load : {"storage_load 0", "storage_load 1"})
        EXPECT_EQ(std::count(all.begin(), all.end(), load), 1) << load << ::testing::PrintToString(all);
    for (const char* release : {"storage_done 0", "storage_done 1"})
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.rfind(release, 0) == 0; }), 1)
            << release << ::testing::PrintToString(all);
    const std::vector<nlohmann::json> hashing = events_of(json_lines(r.out), "first_hashes");
    ASSERT_EQ(hashing.size(), 3u) << r.out;
    EXPECT_EQ(hashing[1]["epoch"], 1);
    EXPECT_EQ(hashing[2]["epoch"], 0);
}

// Where the memory left beside the loaded epoch cannot hold the next one and
// the margin, the preload is not made: said once, and the change loads the
// epoch as without the option. The address-space limit leaves room for one
// epoch 0 DAG (the stand-in's loads take no memory, the tool's checks count
// the file sizes) but not for epoch 1's beside it plus the margin.
TEST_F(MineEpochChange, APreloadWithoutRoomIsSaidOnceAndLeftOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
    const DagHome home(scratch_.path);
    home.plant_valid(0);
    home.plant_valid(1);
    TestPool pool;
    RunOptions options = env();
    options.address_space_limit = orv::dag_file_size_of_epoch(1) + kGiB / 2 + kGiB / 4;
    RunningTool tool(mine_args(pool, {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--preload-next"}), options);
    size_t at = mine_epoch0(pool, tool);
    ASSERT_NE(at, 0u) << output_of(tool);
    const std::string refusal = "warning: not preloading epoch 1: it takes ";
    ASSERT_TRUE(tool.wait_for_err(refusal, kShareWait)) << output_of(tool);
    // Every status line looks again for a file to preload: let a few go by.
    const size_t statuses = count_lines(tool.out(), "status: ");
    const auto deadline = std::chrono::steady_clock::now() + kShareWait;
    while (count_lines(tool.out(), "status: ") < statuses + 3 && std::chrono::steady_clock::now() < deadline)
        tool.wait_for_out("\x01", seconds(1));

    pool.send_job(recorded_job("e1", 1));
    EXPECT_NE(calls.wait_for({"set_threads 0", "storage_load 1", "storage_done 0 workers=0", "update 2 1",
                              "set_threads 2"},
                             at, tool),
              0u)
        << ::testing::PrintToString(calls.lines()) << output_of(tool);
    const RunResult r = interrupt(tool);
    EXPECT_EQ(count_lines(r.err, refusal), 1u) << r.err;
    EXPECT_NE(r.err.find("kept free beside epoch 0's"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvtool::testing
