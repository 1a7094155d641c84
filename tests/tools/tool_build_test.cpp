// One build per epoch across processes, `dags build`'s refusals and `hash`
// from the light cache: what needs no real DAG file.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "epoch0_vectors.h"
#include "platform/platform.h"
#include "held_lock.h"
#include "storage/dag_build_lock.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace orvtool::testing {
namespace {

namespace fs = std::filesystem;
using orv::testing::ScopedEnv;
using orv::testing::TempDir;

// Tests look for this name under .tindleharrow to tell whether a command wrote an epoch 0 file,
// and two of them plant something under it to stand in the tool's way.
const std::string kEpoch0File = "vesparin_0000_0000000000000000.dat";

TEST(EpochLock, EveryCommandThatMayWriteTheFileWaitsForTheHolder) {
    // Well formed at 64 digits, so search gets past its argument checks and reaches the lock; a
    // bad header would end it with status 2 first.
    const std::string header(64, '1');
    const std::vector<std::vector<std::string>> commands = {
        {"load", "--epoch", "0"},
        {"dags", "build", "--epoch", "0", "--threads", "2"},
        {"search", "--epoch", "0", "--header", header, "--difficulty", "1", "--seconds", "1"},
        {"verify"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        TempDir home;
        // Taken before the tool starts, or the tool could win the lock. Declared after home, so it
        // is released before the directory goes.
        const HeldLock lock(home.path(), 0);
        ASSERT_TRUE(lock.ok());
        RunningTool tool(command, in_home(home.path()));
        EXPECT_TRUE(tool.wait_for_err("another process is building epoch 0; waiting for it to finish",
                                      std::chrono::seconds(60)));
        // Still waiting, and nothing written meanwhile.
        EXPECT_FALSE(tool.wait_for_out("\n", std::chrono::seconds(1)));
        EXPECT_FALSE(fs::exists(home.path() + "/.tindleharrow/" + kEpoch0File));
        // The lock is held to the end of the iteration, so the tool would not end by itself.
        tool.send(SIGKILL);
        const RunResult r = tool.finish(std::chrono::seconds(30));
        // Death by this signal also proves the tool was still running; one that had given up
        // earlier would report an exit status instead.
        EXPECT_EQ(r.signal, SIGKILL) << r.err;
    }
}

TEST(EpochLock, IsNotTakenWhenFree) {
    // No one holds it: the load goes ahead at once, here to the library's
    // refusal of a directory in the file's place (no address-space limit,
    // which a sanitizer's shadow memory would not fit).
    TempDir home;
    // The child directory keeps the DAG's name occupied by a non-empty directory, which can
    // neither be opened for writing nor cleared by a plain remove.
    fs::create_directories(home.path() + "/.tindleharrow/" + kEpoch0File + "/keep");
    const RunResult r = run_tool({"load", "--epoch", "0"}, in_home(home.path()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("STORAGE_CREATE_FAILED"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("another process"), std::string::npos) << r.err;
}

// A file under construction is not pruned: the build would go on writing
// to no name and then report success.
TEST(EpochLock, PruneKeepsTheFileOfAnEpochBeingBuilt) {
    TempDir home;
    const std::string file = home.path() + "/.tindleharrow/vesparin_0001_63e5f30e16932f36.dat";
    {
        // Held only inside this block, so the second prune runs without it. It also comes before
        // the write: the test creates no directory itself, and the file needs .tindleharrow to
        // exist.
        const HeldLock lock(home.path(), 1);
        ASSERT_TRUE(lock.ok());
        std::ofstream(file) << "partial";
        // Epoch 1 is not in the keep list, so the lock alone can save its file.
        const RunResult r = run_tool({"dags", "prune", "--keep", "0"}, in_home(home.path()));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.out.find("kept vesparin_0001_63e5f30e16932f36.dat (epoch 1): another process is building it"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(fs::exists(file));
    }
    // The same command with the lock released: now the file goes, which shows that nothing but the
    // lock kept it.
    const RunResult r = run_tool({"dags", "prune", "--keep", "0"}, in_home(home.path()));
    EXPECT_NE(r.out.find("removed 1 file"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(file));
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
};

// Status 2 is for arguments wrong in themselves, status 1 for a valid request the directory cannot
// meet. The numbers sit just outside their ranges: 2048 after the last epoch, 2047; 0 and 65
// around 1 to 64 threads.
const Refusal kBuildRefusals[] = {
    {"no_epoch", {"dags", "build"}, 2, "needs --epoch or --next"},
    {"epoch_and_next", {"dags", "build", "--epoch", "1", "--next"}, 2, "excludes"},
    {"no_such_epoch", {"dags", "build", "--epoch", "2048"}, 2, "epoch 2048 does not exist"},
    {"zero_threads", {"dags", "build", "--epoch", "1", "--threads", "0"}, 2, "--threads must be 1 to 64, got 0"},
    {"too_many_threads", {"dags", "build", "--epoch", "1", "--threads", "65"}, 2, "--threads must be 1 to 64, got 65"},
    {"next_without_files", {"dags", "build", "--next"}, 1, "no valid DAG file in"},
};

TEST(DagsBuild, RefusesWhatItCannotDo) {
    for (const Refusal& c : kBuildRefusals) {
        SCOPED_TRACE(c.name);
        // A fresh home for each row: --next must find no DAG file at all to be refused.
        TempDir home;
        const RunResult r = run_tool(c.args, in_home(home.path()));
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(home.path() + "/.tindleharrow/" + kEpoch0File));
    }
}

TEST(HashFromTheLightCache, GivesThePublishedHashesAndWritesNoFile) {
    TempDir home;
    for (const Vector& v : kVectors) {
        const RunResult r =
            run_tool({"hash", "--light", "--epoch", "0", "--header", v.header, "--nonce", v.nonce}, in_home(home.path()));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        // Standard output must be the hash and its newline alone; the remark about the light cache
        // goes to standard error.
        EXPECT_EQ(r.out, std::string(v.final_hash) + "\n") << v.header;
        EXPECT_NE(r.err.find("--light; computing the hash from the light cache"), std::string::npos) << r.err;
    }
    // Without --light too, when there is no valid file; an incomplete one is
    // left as it is.
    fs::create_directories(home.path() + "/.tindleharrow");
    const std::string planted = home.path() + "/.tindleharrow/" + kEpoch0File;
    { std::ofstream(planted) << "not a DAG"; }
    const Vector& v = kVectors[0];
    const RunResult r = run_tool({"hash", "--epoch", "0", "--header", v.header, "--nonce", v.nonce}, in_home(home.path()));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(v.final_hash) + "\n");
    EXPECT_NE(r.err.find("no valid epoch 0 DAG file; computing the hash from the light cache"), std::string::npos)
        << r.err;
    // The 9 bytes of "not a DAG": the planted file was neither extended nor replaced by a full
    // one.
    EXPECT_EQ(fs::file_size(planted), 9u);
    // Any other name in the directory fails too, so a leftover temporary or lock file would be
    // caught.
    for (const auto& entry : fs::directory_iterator(home.path() + "/.tindleharrow"))
        EXPECT_EQ(entry.path().filename().string(), kEpoch0File) << "hash wrote a file";
}

}  // namespace
}  // namespace orvtool::testing
