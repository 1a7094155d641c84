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

    // Waits for a line the tool says once its raise is done (the kernel
    // grows the reserve a page at a time meanwhile), checks the raise, then
    // adds another process's pages to the reserve.
    void once_raised(RunningTool& tool, const std::string& line, bool on_out) {
        const bool seen = on_out ? tool.wait_for_out(line, kShareWait) : tool.wait_for_err(line, kShareWait);
        if (!seen) {
            const RunResult r = tool.finish(seconds(60));
            if (r.err.find("cannot raise") != std::string::npos)
                GTEST_SKIP() << "the kernel did not grant an epoch's pages: " << r.err;
            FAIL() << "no \"" << line << "\"; " << last_lines(r);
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
    RunningTool tool(search_args("3"), env(false));
    once_raised(tool, "searching with", false);
    if (IsSkipped() || HasFatalFailure()) return;
    const RunResult r = tool.finish(seconds(60));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\"hashes\""), std::string::npos) << r.out;
    expect_given_back();
}

// With --preload-next the first load makes room for the next epoch too.
TEST_F(ReserveGivenBack, ForTwoEpochsByMineWithPreloadNext) {
    TestPool pool;
    pool.send_job(job_of("p0", true));
    RunningTool tool(
        mine_args(pool, {"--lib", kRecordingLibrary, "--json", "--preload-next", "--reserve-huge-pages"}), env(false));
    once_raised(tool, "\"event\":\"first_hashes\"", true);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_GT(reserve(), kOthers + kOthersLater + 1000) << "epochs 0 and 1 need some 1,040 pages";
    const RunResult r = interrupt(tool);
    EXPECT_EQ(r.exit_status, 0) << last_lines(r);
    expect_given_back();
}

class ReserveGivenBackAtEverySignal : public ReserveGivenBack, public ::testing::WithParamInterface<SignalCase> {};

// Stopped while hashing the search ends as its time would.
TEST_P(ReserveGivenBackAtEverySignal, BySearchWhileHashing) {
    const SignalCase& c = GetParam();
    RunningTool tool(search_args("120"), env(false));
    once_raised(tool, "searching with", false);
    if (IsSkipped() || HasFatalFailure()) return;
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
    once_raised(tool, "computing", false);
    if (IsSkipped() || HasFatalFailure()) return;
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
        // The stand-in's slow load stays at 41.5 %.
        once_raised(tool, slow_load ? "\"percent\":41.5" : "\"event\":\"first_hashes\"", true);
        if (IsSkipped() || HasFatalFailure()) return;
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
