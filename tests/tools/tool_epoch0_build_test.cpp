// `dags build` and the epoch lock over the test run's real epoch 0 DAG file,
// which the library's load generated (fixture epoch0_dag): the reference.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "storage/dag_build_lock.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace orvtool::testing {
namespace {

namespace fs = std::filesystem;
using orv::testing::ScopedEnv;
using orv::testing::TempDir;

const std::string kFile = "/.tindleharrow/vesparin_0000_0000000000000000.dat";

// Whole files compared a block at a time.
bool same_contents(const std::string& a, const std::string& b) {
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    if (!in_a || !in_b || fs::file_size(a) != fs::file_size(b)) return false;
    std::vector<char> block_a(1 << 20), block_b(1 << 20);
    while (in_a && in_b) {
        in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
        in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
        if (in_a.gcount() != in_b.gcount() ||
            std::memcmp(block_a.data(), block_b.data(), static_cast<size_t>(in_a.gcount())) != 0)
            return false;
    }
    return true;
}

// Interrupted by Ctrl-C, the build stops and removes its unfinished file
// (a file whose header is not valid yet would only take disk); built again,
// with several threads, the file is the library load's byte for byte, and
// a load takes it as it is.
TEST(Epoch0Build, InterruptedThenBuiltWithSeveralThreadsEqualsTheLoadsFile) {
    TempDir home;
    if (home.free_bytes() < (uint64_t{3} << 30)) GTEST_SKIP() << "needs 3 GiB free for a second epoch 0 file";
    const std::string built = home.path() + kFile;
    {
        RunningTool tool({"dags", "build", "--epoch", "0", "--threads", "2"}, in_home(home.path()));
        ASSERT_TRUE(tool.wait_for_err("DAG: 10%", std::chrono::seconds(300)));
        tool.send(SIGINT);
        const RunResult r = tool.finish(std::chrono::seconds(60));
        EXPECT_EQ(r.exit_status, 130) << r.err;
        EXPECT_NE(r.err.find("orvandelix: interrupted; no unfinished DAG file is left behind"), std::string::npos)
            << r.err;
        const RunResult list = run_tool({"dags", "list", "--json"}, in_home(home.path()));
        EXPECT_EQ(list.exit_status, 0) << list.err;
        EXPECT_EQ(list.out, "") << "a file is listed";
    }
    const RunResult r = run_tool({"dags", "build", "--epoch", "0", "--threads", "4"}, in_home(home.path()));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("building the epoch 0 DAG file (1.02 GiB, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" on 4 processors) in "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("epoch 0: DAG file built in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("with 4 threads"), std::string::npos) << r.out;
    EXPECT_TRUE(same_contents(built, std::string(ORVANDELIX_EPOCH0_HOME) + kFile));

    const RunResult load = run_tool({"load", "--epoch", "0", "--json"}, in_home(home.path()));
    ASSERT_EQ(load.exit_status, 0) << load.err;
    EXPECT_EQ(json_field(load.out, "generated"), "false");
    const RunResult again = run_tool({"dags", "build", "--epoch", "0"}, in_home(home.path()));
    EXPECT_NE(again.out.find("already valid, kept"), std::string::npos) << again.out;

    // --next takes the epoch after the newest valid file (stopped once it starts).
    RunningTool next({"dags", "build", "--next", "--threads", "1"}, in_home(home.path()));
    EXPECT_TRUE(next.wait_for_err("building the epoch 1 DAG file", std::chrono::seconds(120)));
    next.send(SIGKILL);
    next.finish(std::chrono::seconds(30));
}

// A second process waits for the one building the epoch, then reuses its
// file instead of building it again. The one building is this test: it
// holds the lock over a home without a valid file and puts the run's epoch
// 0 file in place before it lets go. (A valid file is loaded without the
// lock, so only a load that must build waits.)
TEST(Epoch0Build, ASecondLoadWaitsForTheFirstThenReusesTheFile) {
    TempDir home;
    if (home.free_bytes() < (uint64_t{2} << 30)) GTEST_SKIP() << "needs 2 GiB free for a copy of the epoch 0 file";
    int fd = -1;
    {
        const ScopedEnv profile("USERPROFILE", home.path().c_str());
        ASSERT_EQ(orv::dag_lock_take(0, orv::DagLockWait{}, &fd), STORAGE_OK);
    }
    RunningTool tool({"load", "--epoch", "0", "--json"}, in_home(home.path()));
    EXPECT_TRUE(tool.wait_for_err("another process is building epoch 0; waiting for it to finish",
                                  std::chrono::seconds(60)));
    EXPECT_FALSE(tool.wait_for_out("}", std::chrono::seconds(2))) << "the load did not wait";
    std::error_code ec;
    fs::copy_file(std::string(ORVANDELIX_EPOCH0_HOME) + kFile, home.path() + kFile, ec);
    EXPECT_FALSE(ec) << ec.message();
    orv::dag_lock_release(fd);
    const RunResult r = tool.finish(std::chrono::seconds(300));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(json_field(r.out, "generated"), "false") << r.out;
    EXPECT_EQ(r.err.find("generating"), std::string::npos) << r.err;
}

// The processors a command that loads builds on when not told: all this
// process may run on, at most 64.
unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::clamp(CPU_COUNT(&set), 1, 64));
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    return names;
}

// A load that finds no file builds it as `dags build` does, on every usable
// processor, with the same progress; Ctrl-C during that build ends the
// command with the interrupt's status and one line, and the unfinished file
// is gone (the lock file, which names no data, may stay).
TEST(Epoch0Build, ALoadWithoutTheFileBuildsOnAllProcessorsAndCtrlCLeavesNoFile) {
    TempDir home;
    if (home.free_bytes() < (uint64_t{2} << 30)) GTEST_SKIP() << "needs 2 GiB free for an epoch 0 file";
    RunningTool tool({"load", "--epoch", "0"}, in_home(home.path()));
    const unsigned processors = usable_processors();
    const std::string announced = "generating the epoch 0 DAG file (1.02 GiB, ";
    ASSERT_TRUE(tool.wait_for_err(announced, std::chrono::seconds(120))) << tool.finish(std::chrono::seconds(5)).err;
    // Items are being computed and written: the file is there, unfinished.
    ASSERT_TRUE(tool.wait_for_err("epoch 0 DAG: computing 16,777,186 items", std::chrono::seconds(300)))
        << tool.finish(std::chrono::seconds(5)).err;
    EXPECT_TRUE(fs::exists(home.path() + kFile));
    tool.send(SIGINT);
    const RunResult r = tool.finish(std::chrono::seconds(60));

    const std::string on = " on " + std::to_string(processors) + (processors == 1 ? " processor)" : " processors)");
    const size_t line = r.err.find(announced);
    ASSERT_NE(line, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(line, r.err.find('\n', line) - line).find(on), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_status, 130) << r.err;
    std::vector<std::string> interrupted;
    for (const std::string& l : r.err_lines())
        if (l.find("interrupted") != std::string::npos) interrupted.push_back(l);
    ASSERT_EQ(interrupted.size(), 1u) << r.err;
    EXPECT_EQ(interrupted[0], "orvandelix: interrupted; no unfinished DAG file is left behind");
    EXPECT_EQ(r.out.find("loaded"), std::string::npos) << r.out;
    for (const std::string& name : files_in(home.path() + "/.tindleharrow"))
        EXPECT_EQ(name.find(".dat"), std::string::npos) << name << " left behind";
}

}  // namespace
}  // namespace orvtool::testing
