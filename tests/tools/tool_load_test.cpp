// Loads that cannot succeed: refused before the library is asked (the
// directory, the disk, memory), failed inside the library (its status
// named), and cut short by Ctrl-C.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/child_process.h"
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
    expect_refused(load(tmp.path() + "/file/home"),
                   "the DAG directory " + tmp.path() + "/file/home/.tindleharrow cannot be made: ");
    EXPECT_TRUE(fs::is_regular_file(tmp.path() + "/file"));
}

// Every entry below root, links not followed: what a command left behind
// or changed.
std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        std::string what = std::to_string(static_cast<int>(st.type())) + " " +
                           std::to_string(static_cast<unsigned>(st.permissions()));
        if (fs::is_regular_file(st)) what += " " + std::to_string(fs::file_size(it->path(), ec));
        entries[it->path().string()] = what;
    }
    return entries;
}

// As root the tool runs as nobody, who must be able to reach the build: one
// below a directory only its owner may enter (a home at mode 0700, a
// mktemp -d) is out of nobody's reach, and these tests cannot run there.
bool nobody_reaches_the_tool() {
    static const bool reaches = [] {
        const orv::testing::ChildResult child = orv::testing::run_in_child([] {
            if (!orv::testing::drop_to_nobody()) return 1;
            return access(ORVANDELIX_TOOL_PATH, X_OK) == 0 ? 0 : 1;
        });
        return child.exit_code == 0;
    }();
    return reaches;
}

#define SKIP_UNLESS_NOBODY_REACHES_THE_TOOL()                                                              \
    if (geteuid() == 0 && !nobody_reaches_the_tool())                                                      \
    GTEST_SKIP() << "run as root, these tests run the tool as nobody, who cannot reach " ORVANDELIX_TOOL_PATH \
                    " (a parent directory others cannot enter); run the suite from one they can"

// The tool run by the user whose loads are refused. Root may write anywhere,
// so as root it runs in a child that has dropped to nobody, over files
// root made (root's own directories are ones the library accepts).
RunResult run_as_loader(const std::vector<std::string>& args, const RunOptions& options) {
    if (geteuid() != 0) return run_tool(args, options);
    const orv::testing::ChildResult child = orv::testing::run_in_child([&] {
        if (!orv::testing::drop_to_nobody()) {
            std::fprintf(stderr, "cannot drop to nobody\n");
            return 125;
        }
        const RunResult r = run_tool(args, options, std::chrono::seconds(120));
        std::fwrite(r.out.data(), 1, r.out.size(), stdout);
        std::fwrite(r.err.data(), 1, r.err.size(), stderr);
        return r.exit_status < 0 ? 124 : r.exit_status;
    });
    RunResult r;
    r.exit_status = child.exit_code;
    r.out = child.output;
    r.err = child.errors;
    return r;
}

// Directories every load of this user refuses. info warns of each with the
// load's own reason and lists no file as one the load would replace; the
// load stops with that reason before anything is built; neither leaves
// anything behind (a directory made, a file written through a link).
struct RefusedDirectory {
    const char* name;
    // Plants the fault in home; the message names home as written here.
    void (*make)(const std::string& home);
    const char* why;  // after "the DAG directory <home>/.tindleharrow"
};

const RefusedDirectory kRefusedDirectories[] = {
    // As root: root's home, which nobody cannot write; else one's own made read-only.
    {"home_the_user_cannot_write", [](const std::string& home) { fs::permissions(home, fs::perms(0555)); },
     " cannot be made in "},
    {"directory_at_mode_0555",
     [](const std::string& home) {
         fs::create_directory(home + "/.tindleharrow");
         fs::permissions(home + "/.tindleharrow", fs::perms(0555));
     },
     " does not take new files: Permission denied"},
    {"directory_is_a_symlink",
     [](const std::string& home) {
         const std::string elsewhere = fs::path(home).parent_path().string() + "/elsewhere";
         fs::create_directory(elsewhere);
         // Of the wrong length: a load in a directory it used would replace it.
         std::ofstream(elsewhere + "/vesparin_0001_63e5f30e16932f36.dat") << "short";
         fs::create_directory_symlink(elsewhere, home + "/.tindleharrow");
     },
     " is a symlink, which the library does not follow"},
    {"file_in_its_place", [](const std::string& home) { std::ofstream(home + "/.tindleharrow") << "x"; },
     " is not a directory"},
};

void PrintTo(const RefusedDirectory& c, std::ostream* os) { *os << c.name; }

class RefusedDirectoryTest : public ::testing::TestWithParam<RefusedDirectory> {};

TEST_P(RefusedDirectoryTest, InfoWarnsWithTheLoadsReason) {
    SKIP_UNLESS_NOBODY_REACHES_THE_TOOL();
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));  // nobody must reach home
    const std::string home = tmp.path() + "/home";
    fs::create_directory(home);
    fs::permissions(home, fs::perms(0755));
    GetParam().make(home);
    const std::string why = "the DAG directory " + home + "/.tindleharrow" + GetParam().why;
    const auto before = tree_of(tmp.path());

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"info", "--json"}}) {
        const RunResult info = run_as_loader(args, in_home(home));
        EXPECT_EQ(info.exit_status, 0) << info.err;
        ASSERT_EQ(info.err_lines().size(), 1u) << info.err;
        EXPECT_EQ(info.err.rfind("orvandelix: warning: " + why, 0), 0u) << info.err;
        EXPECT_EQ(info.out.find("will be replaced"), std::string::npos) << info.out;
        EXPECT_EQ(tree_of(tmp.path()), before) << args.size();
    }
    const RunResult json = run_as_loader({"info", "--json"}, in_home(home));
    EXPECT_EQ(json_field(json.out, "dag_directory_problem").value_or("").rfind(why, 0), 0u) << json.out;

    const RunResult r = run_as_loader({"load", "--epoch", "0"}, in_home(home));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("orvandelix: error: " + why, 0), 0u) << r.err;
    EXPECT_EQ(tree_of(tmp.path()), before);
    fs::permissions(home, fs::perms(0755));
}

INSTANTIATE_TEST_SUITE_P(LoadRefused, RefusedDirectoryTest, ::testing::ValuesIn(kRefusedDirectories),
                         [](const auto& info) { return std::string(info.param.name); });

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

// Ctrl-C while the items are computed stops the build within a moment and
// ends the process; the unfinished file is removed.
TEST(LoadInterrupted, LeavesNoUnfinishedFile) {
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
    EXPECT_EQ(list.exit_status, 0) << list.err;
    EXPECT_EQ(list.out, "") << "a file is left";
}

}  // namespace
}  // namespace orvtool::testing
