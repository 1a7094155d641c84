// Every request to stop takes one path: SIGINT, SIGTERM and SIGHUP sent to a
// command while it builds an epoch 0 DAG file (`dags build`, `load`, `mine`),
// each run in a home of its own with the real library and stopped soon
// after the file is begun: the exit status, the line said, and no
// unfinished DAG file left.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mine_run.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace orvtool::testing {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;
using std::chrono::seconds;

const std::string kFile = "/.tindleharrow/vesparin_0000_0000000000000000.dat";

struct SignalCase {
    int signal;
    const char* name;
    int cut_short_status;  // of a command the stop cuts short
    const char* words;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase kSignals[] = {
    {SIGINT, "SIGINT", 130, "interrupted"},
    {SIGTERM, "SIGTERM", 143, "interrupted by SIGTERM"},
    {SIGHUP, "SIGHUP", 129, "interrupted by SIGHUP"},
};

std::vector<std::string> dat_files(const std::string& home) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home + "/.tindleharrow", ec))
        if (entry.path().extension() == ".dat") names.push_back(entry.path().filename().string());
    return names;
}

std::vector<std::string> lines_with(const RunResult& r, const std::string& part) {
    std::vector<std::string> lines;
    for (const std::string& line : r.err_lines())
        if (line.find(part) != std::string::npos) lines.push_back(line);
    return lines;
}

class EverySignal : public ::testing::TestWithParam<SignalCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        if (home_.free_bytes() < (uint64_t{2} << 30)) GTEST_SKIP() << "needs 2 GiB free for an epoch 0 file";
    }
    TempDir home_;
};

// Cut short in the middle of the items: the signal's status, one line
// naming it, nothing loaded, no file.
TEST_P(EverySignal, CutsABuildShortAndLeavesNoFile) {
    const SignalCase& c = GetParam();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"dags", "build", "--epoch", "0", "--threads", "2"},
          std::vector<std::string>{"load", "--epoch", "0"}}) {
        SCOPED_TRACE(command[0]);
        RunningTool tool(command, in_home(home_.path()));
        ASSERT_TRUE(tool.wait_for_err("epoch 0 DAG: computing", seconds(300)))
            << tool.finish(seconds(5)).err;
        ASSERT_TRUE(fs::exists(home_.path() + kFile)) << "no file to leave unfinished";
        tool.send(c.signal);
        const RunResult r = tool.finish(seconds(60));
        EXPECT_EQ(r.exit_status, c.cut_short_status) << r.err;
        const std::vector<std::string> said = lines_with(r, "interrupted");
        ASSERT_EQ(said.size(), 1u) << r.err;
        EXPECT_EQ(said[0], std::string("orvandelix: ") + c.words + "; no unfinished DAG file is left behind");
        EXPECT_EQ(r.out.find("loaded"), std::string::npos) << r.out;
        EXPECT_EQ(dat_files(home_.path()), std::vector<std::string>{});
    }
}

// mine stops its first build and ends as at Ctrl-C: the stop is its end.
TEST_P(EverySignal, StopsMinesFirstBuildAndEndsTheRunAsCtrlCDoes) {
    const SignalCase& c = GetParam();
    TestPool pool;
    pool.send_job(job_of("s0", true));
    RunOptions env = in_home(home_.path());
    env.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});
    RunningTool tool(mine_args_for({pool.url()}, {"--json"}), env);
    ASSERT_TRUE(tool.wait_for_err("epoch 0 DAG: computing", kShareWait)) << output_of(tool);
    ASSERT_TRUE(fs::exists(home_.path() + kFile)) << "no file to leave unfinished";
    tool.send(c.signal);
    const bool stopping = tool.wait_for_err("orvandelix: stopping", kStopWait);
    const RunResult r = tool.finish(kStopWait);
    EXPECT_TRUE(stopping) << last_lines(r);
    EXPECT_EQ(r.exit_status, 0) << last_lines(r);
    EXPECT_NE(r.out.find("summary"), std::string::npos) << last_lines(r);
    EXPECT_EQ(lines_with(r, "orvandelix: the build of epoch 0 was stopped; no unfinished DAG file is left").size(), 1u)
        << r.err;
    EXPECT_EQ(dat_files(home_.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(StopSignals, EverySignal, ::testing::ValuesIn(kSignals),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// How the tool was started decides what an ignored signal stays: a SIGHUP
// ignored at the start (nohup) stays ignored and the build goes on past
// it; a SIGINT ignored at the start (a script's background job, which the
// scripts that start it so stop with `kill -INT`) still stops it. Either
// way a Ctrl-C ends the build as it always does.
TEST(StopSignals, AnIgnoreTheToolWasStartedWithHoldsForSighupAlone) {
    struct Case {
        const char* name;
        std::string executable;
        std::vector<std::string> before_tool;
        std::optional<int> ignored;  // sent first, and the build must go on
    };
    const Case cases[] = {
        {"nohup: SIGHUP stays ignored", "/usr/bin/nohup", {}, SIGHUP},
        {"started ignoring SIGINT: SIGINT still stops it", "/usr/bin/env", {"--ignore-signal=INT"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ASSERT_TRUE(home.ok());
        if (home.free_bytes() < (uint64_t{2} << 30)) GTEST_SKIP() << "needs 2 GiB free for an epoch 0 file";
        if (!fs::exists(c.executable)) GTEST_SKIP() << "no " << c.executable;
        RunOptions options = in_home(home.path());
        options.executable = c.executable;
        std::vector<std::string> args = c.before_tool;
        for (const char* a : {ORVANDELIX_TOOL_PATH, "dags", "build", "--epoch", "0", "--threads", "2"})
            args.push_back(a);
        RunningTool tool(args, options);
        ASSERT_TRUE(tool.wait_for_err("DAG: 10%", seconds(300))) << tool.finish(seconds(5)).err;
        if (c.ignored) {
            tool.send(*c.ignored);
            EXPECT_TRUE(tool.wait_for_err("DAG: 20%", seconds(300))) << "the build ended at the ignored signal";
        }
        tool.send(SIGINT);
        const RunResult r = tool.finish(seconds(60));
        EXPECT_EQ(r.exit_status, 130) << r.err;
        EXPECT_EQ(lines_with(r, "interrupted"),
                  std::vector<std::string>{"orvandelix: interrupted; no unfinished DAG file is left behind"});
        EXPECT_EQ(dat_files(home.path()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace orvtool::testing
