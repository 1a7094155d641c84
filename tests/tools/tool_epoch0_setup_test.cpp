// The shared epoch 0 DAG file of the tool's full-dataset tests, generated
// once by `orvandelix load` on a terminal, which draws the progress bar.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "tool_runner.h"

namespace orvtool::testing {
namespace {

namespace fs = std::filesystem;

TEST(Epoch0Setup, LoadGeneratesTheFileWithAProgressBar) {
    const std::string home = ORVANDELIX_TOOL_DAG_HOME;
    fs::remove_all(home);
    fs::create_directories(home);
    struct statvfs vfs;
    ASSERT_EQ(statvfs(home.c_str(), &vfs), 0);
    ASSERT_GE(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize, uint64_t{3} << 30)
        << "the epoch 0 DAG file needs about 1 GiB in " << home;

    RunOptions options;
    options.env = {{"USERPROFILE", home}};
    const RunResult r = run_tool_on_terminal({"load", "--epoch", "0"}, options);
    ASSERT_EQ(r.exit_status, 0) << r.out;
    // Redrawn in place: percent, rate and time left, up to the full bar.
    EXPECT_NE(r.out.find("\repoch 0 DAG ["), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find("items/s"), std::string::npos);
    EXPECT_NE(r.out.find(" left"), std::string::npos);
    EXPECT_NE(r.out.find(" 50.0%"), std::string::npos);
    EXPECT_NE(r.out.find(std::string("[") + std::string(10, '#')), std::string::npos);
    EXPECT_NE(r.out.find("100.0%"), std::string::npos);
    // The 10 % lines are for logs, not terminals.
    EXPECT_EQ(r.out.find("DAG: 10%"), std::string::npos);
    EXPECT_NE(r.out.find("epoch 0: DAG generated and loaded in"), std::string::npos);
    EXPECT_TRUE(fs::exists(home + "/.tindleharrow/vesparin_0000_0000000000000000.dat"));
}

}  // namespace
}  // namespace orvtool::testing
