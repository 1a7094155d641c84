// --reserve-huge-pages gives back what it added on every way out but
// SIGKILL: the end of a search, and SIGINT, SIGTERM and SIGHUP to `search`
// and `mine` while they hash or while their load is under way (the
// recording stand-in, whose load of ORVANDELIX_FAKE_SLOW_LOAD_EPOCH waits).
// As root only: they change the kernel's reserve, and restore it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "mine_run.h"
#include "support/huge_pages.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace orvtool::testing {
namespace {

using orv::testing::HugePageReserve;
using orv::testing::TempDir;
using std::chrono::seconds;

const std::string kRecordingLibrary = ORVANDELIX_RECORDING_LIBRARY;
const std::string kHeader = "0x" + std::string(64, '1');

// Pages "another process" holds in the reserve before the run, and adds
// while it runs: both must still be there after it.
constexpr uint64_t kOthers = 3;
constexpr uint64_t kOthersLater = 2;

uint64_t reserve() {
    uint64_t pages = 0;
    std::ifstream("/proc/sys/vm/nr_hugepages") >> pages;
    return pages;
}

void set_reserve(uint64_t pages) { std::ofstream("/proc/sys/vm/nr_hugepages") << pages; }

struct SignalCase {
    const char* name;
    int signal;
    int cut_short_status;  // of a command the stop cuts short
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase kSignals[] = {
    {"SIGINT", SIGINT, 130},
    {"SIGTERM", SIGTERM, 143},
    {"SIGHUP", SIGHUP, 129},
};

class ReserveGivenBack : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = HugePageReserve::unavailable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(home_.ok());
        others_.emplace(kOthers);
        ASSERT_EQ(others_->pages(), kOthers);
    }

    RunOptions env(bool slow_load) const {
        RunOptions options = in_home(home_.path());
        options.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});
        if (slow_load) options.env.push_back({"ORVANDELIX_FAKE_SLOW_LOAD_EPOCH", "0"});
        return options;
    }

    // Waits until the tool has raised the reserve (or said it could not),
    // then adds another process's pages to it.
    void while_raised(RunningTool& tool) {
        const auto deadline = std::chrono::steady_clock::now() + seconds(120);
        while (reserve() == kOthers && std::chrono::steady_clock::now() < deadline) {
            if (tool.wait_for_err("cannot raise", seconds(0))) {
                const RunResult r = tool.finish(seconds(60));
                GTEST_SKIP() << "the kernel did not grant an epoch's pages: " << r.err;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const uint64_t raised = reserve();
        ASSERT_GT(raised, kOthers + 500) << "an epoch 0 load needs some 520 pages";
        set_reserve(raised + kOthersLater);
    }

    void expect_given_back() const { EXPECT_EQ(reserve(), kOthers + kOthersLater); }

    TempDir home_;
    std::optional<HugePageReserve> others_;
};

std::vector<std::string> search_args(const char* seconds_limit) {
    return {"--lib", kRecordingLibrary, "search", "--epoch", "0", "--header", kHeader, "--difficulty", "1",
            "--threads", "1", "--seconds", seconds_limit, "--reserve-huge-pages"};
}

TEST_F(ReserveGivenBack, BySearchAtItsEnd) {
    RunningTool tool(search_args("0.5"), env(false));
    while_raised(tool);
    if (IsSkipped() || HasFatalFailure()) return;
    const RunResult r = tool.finish(seconds(60));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\"hashes\""), std::string::npos) << r.out;
    expect_given_back();
}

class ReserveGivenBackAtEverySignal : public ReserveGivenBack, public ::testing::WithParamInterface<SignalCase> {};

// Stopped while hashing the search ends as its time would.
TEST_P(ReserveGivenBackAtEverySignal, BySearchWhileHashing) {
    const SignalCase& c = GetParam();
    RunningTool tool(search_args("120"), env(false));
    while_raised(tool);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(tool.wait_for_err("searching with", seconds(60))) << tool.finish(seconds(5)).err;
    tool.send(c.signal);
    const RunResult r = tool.finish(seconds(60));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\"hashes\""), std::string::npos) << r.out;
    expect_given_back();
}

// A stop in the load ends the search from the handler, with the signal's status.
TEST_P(ReserveGivenBackAtEverySignal, BySearchCutShortInItsLoad) {
    const SignalCase& c = GetParam();
    RunningTool tool(search_args("120"), env(true));
    while_raised(tool);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(tool.wait_for_err("computing", seconds(60))) << tool.finish(seconds(5)).err;
    tool.send(c.signal);
    const RunResult r = tool.finish(seconds(60));
    EXPECT_EQ(r.exit_status, c.cut_short_status) << r.err;
    expect_given_back();
}

// mine ends at a stop (it runs until one), while mining or in its load (which it leaves
// running, ending without the exit-time cleanup).
TEST_P(ReserveGivenBackAtEverySignal, ByMine) {
    const SignalCase& c = GetParam();
    for (const bool slow_load : {false, true}) {
        SCOPED_TRACE(slow_load ? "in its load" : "while mining");
        TestPool pool;
        pool.send_job(job_of("g0", true));
        RunningTool tool(mine_args(pool, {"--lib", kRecordingLibrary, "--json", "--reserve-huge-pages"}),
                         env(slow_load));
        while_raised(tool);
        if (IsSkipped() || HasFatalFailure()) return;
        if (slow_load) {
            ASSERT_TRUE(tool.wait_for_out("\"loading\"", kShareWait)) << output_of(tool);
        } else {
            ASSERT_TRUE(tool.wait_for_out("\"event\":\"first_hashes\"", kShareWait)) << output_of(tool);
        }
        tool.send(c.signal);
        const RunResult r = tool.finish(kStopWait);
        EXPECT_EQ(r.exit_status, 0) << last_lines(r);
        if (slow_load) {
            EXPECT_NE(r.err.find("stopped during the load of epoch 0"), std::string::npos) << r.err;
        }
        expect_given_back();
        set_reserve(kOthers);
    }
}

INSTANTIATE_TEST_SUITE_P(, ReserveGivenBackAtEverySignal, ::testing::ValuesIn(kSignals),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvtool::testing
