// Loads that cannot succeed: refused before the library is asked (the
// directory, the disk, memory), failed inside the library (its status
// named), and cut short by Ctrl-C.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "tool_runner.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVANDELIX_TOOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANDELIX_TOOL_ASAN 1
#endif
#endif

namespace orvtool::testing {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;

const std::string kEpoch0File = "vesparin_0000_0000000000000000.dat";

RunResult load(const std::string& home, const std::string& epoch = "0", RunOptions options = {}) {
    options.env.push_back({"USERPROFILE", home});
    return run_tool({"load", "--epoch", epoch}, options);
}

void expect_refused(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

// Root writes through permission bits, so the directories here are ones
// nobody can have: below a regular file, or a file in the directory's place.
TEST(LoadRefused, DirectoryBelowAFile) {
    TempDir tmp;
    std::ofstream(tmp.path() + "/file") << "x";
    expect_refused(load(tmp.path() + "/file/home"), "cannot create the DAG directory " + tmp.path() + "/file/home");
}

TEST(LoadRefused, FileWhereTheDirectoryBelongs) {
    TempDir home;
    std::ofstream(home.path() + "/.tindleharrow") << "x";
    expect_refused(load(home.path()), "DAG directory " + home.path() + "/.tindleharrow");
}

// A directory others can change: the library would refuse to work there, so
// the tool refuses first, with the library's reason, before any generation.
TEST(LoadRefused, DirectoryOthersCanChange) {
    TempDir home;
    const std::string dir = home.path() + "/.tindleharrow";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    const RunResult r = load(home.path());
    expect_refused(r, "DAG directory " + dir);
    EXPECT_NE(r.err.find("other users"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/" + kEpoch0File));
}

// A 64 MiB file system cannot take the 1 GiB epoch 0 file: refused before
// the light cache is built, and nothing is left there.
TEST(LoadRefused, TooLittleDisk) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir tmp;
    if (mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, "size=64m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
    const RunResult r = load(tmp.path());
    expect_refused(r, "not enough disk space for epoch 0");
    EXPECT_NE(r.err.find("needs 1.02 GiB"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp.path() + "/.tindleharrow/" + kEpoch0File));
    umount(tmp.path().c_str());
}

TEST(LoadRefused, TooLittleMemory) {
#ifdef ORVANDELIX_TOOL_ASAN
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
    TempDir home;
    RunOptions options;
    options.address_space_limit = uint64_t{512} << 20;
    const RunResult r = load(home.path(), "0", options);
    expect_refused(r, "not enough memory for epoch 0");
    EXPECT_NE(r.err.find("ulimit -v"), std::string::npos) << r.err;
}

// Past the checks, the library fails to create the file (a non-empty
// directory holds its name): the status is named. (hash answers from the
// light cache there, and dags build fails as the load does.)
TEST(LoadFails, NamesTheStatus) {
    TempDir home;
    fs::create_directories(home.path() + "/.tindleharrow/" + kEpoch0File + "/keep");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"load", "--epoch", "0"}, {"dags", "build", "--epoch", "0"}}) {
        const RunResult r = run_tool(command, in_home(home.path()));
        EXPECT_EQ(r.exit_status, 1) << command[0];
        EXPECT_EQ(r.out, "") << command[0];
        EXPECT_NE(r.err.find(std::string("orvandelix: error: ") + (command[0] == "load" ? "loading" : "building") +
                             " epoch 0 failed: STORAGE_CREATE_FAILED (2)"),
                  std::string::npos)
            << r.err;
    }
}

// The example host says which step failed, as the header names it.
TEST(LoadFails, ExampleHostNamesTheStatus) {
    TempDir home;
    std::ofstream(home.path() + "/.tindleharrow") << "x";
    RunOptions options = in_home(home.path());
    options.executable = ORVANDELIX_MINIMAL_HOST;
    const RunResult r = run_tool({"0", "1", "1"}, options, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "loading epoch 0 failed: STORAGE_CREATE_FAILED (2)\n");
}

// Ctrl-C while the items are computed ends the process at once; the file
// is left with an invalid header, which the next load regenerates.
TEST(LoadInterrupted, LeavesAnIncompleteFile) {
    TempDir home;
    if (home.free_bytes() < (uint64_t{3} << 30)) GTEST_SKIP() << "needs 3 GiB free for an epoch 1 file";
    RunningTool tool({"load", "--epoch", "1"}, in_home(home.path()));
    ASSERT_TRUE(tool.wait_for_err("computing", std::chrono::seconds(120)));
    tool.send(SIGINT);
    const RunResult r = tool.finish(std::chrono::seconds(60));
    EXPECT_EQ(r.exit_status, 130);
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("100%"), std::string::npos) << r.err;

    const RunResult list = run_tool({"dags", "list", "--json"}, in_home(home.path()));
    ASSERT_EQ(list.out_lines().size(), 1u) << list.out;
    EXPECT_EQ(json_field(list.out, "epoch"), "1");
    EXPECT_EQ(json_field(list.out, "state"), "incomplete");
}

}  // namespace
}  // namespace orvtool::testing
