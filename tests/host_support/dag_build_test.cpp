// The parallel build, the per-epoch lock file and the light evaluation, on
// a small dataset over the real epoch 0 light cache.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "core/dataset_item.h"
#include "core/hashimoto.h"
#include "platform/platform.h"
#include "storage/dag_build_lock.h"
#include "host_support/host_support.h"
#include "storage/dag_file.h"
#include "storage/dag_file_place.h"
#include "core/hashimoto_light.h"
#include "storage/dag_storage.h"
#include "support/child_process.h"
#include "support/epoch0_cache.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

using testing::run_in_child;
using testing::ScopedEnv;
using testing::TempDir;

constexpr uint64_t S = 16'776'896;  // epoch 0 light cache
// 18002 items: several chunks of the build's workers and a short last one,
// more chunks than one worker's slots.
constexpr uint64_t D = 128 * 9001;

std::vector<float> g_progress;
void record_progress(float value) { g_progress.push_back(value); }

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Long enough for anything here on a loaded machine; only reached on a fault.
constexpr auto kPatience = std::chrono::seconds(60);

// Polls condition until it holds or the patience runs out; whether it held.
template <typename Condition>
bool eventually(const Condition& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

// The epoch 0 lock, taken as every taker takes it; -1 when it is not free.
int take_lock(bool wait) {
    DagLockWait how;
    how.wait = wait;
    int fd = -1;
    return dag_lock_take(0, how, &fd) == STORAGE_OK ? fd : -1;
}

bool lock_is_free() {
    const int fd = take_lock(false);
    if (fd < 0) return false;
    dag_lock_release(fd);
    return true;
}

void count_call(void* calls) { ++*static_cast<std::atomic<int>*>(calls); }

// A DAG directory of its own, under USERPROFILE for the test's life.
class Home {
public:
    Home() : profile_("USERPROFILE", base_.path().c_str()) {
        std::string error;
        ok_ = base_.ok() && dag_directory_prepare(&error) == STORAGE_OK;
    }
    bool ok() const { return ok_; }
    std::string dag_path() const { return dag_file_path(0, Hash256{}); }
    std::string lock_path() const { return directory() + "/" + dag_lock_file_name(0, Hash256{}); }
    std::string directory() const { return base_.path() + "/.tindleharrow"; }

private:
    TempDir base_;
    ScopedEnv profile_;
    bool ok_ = false;
};

// The file the library's own load writes, the reference for every build.
const std::vector<uint8_t>& loaded_file() {
    static const std::vector<uint8_t> bytes = [] {
        Home home;
        EXPECT_TRUE(home.ok());
        DagStorage s = storage_load_sized(0, S, D, nullptr);
        EXPECT_EQ(s.status, STORAGE_OK);
        storage_release(&s);
        return read_file(home.dag_path());
    }();
    return bytes;
}

TEST(DagBuild, WritesTheBytesOfTheLoadWithAnyThreadCount) {
    ASSERT_EQ(loaded_file().size(), dag_file_size(S, D));
    for (const unsigned threads : {1u, 3u, 16u}) {
        SCOPED_TRACE(threads);
        Home home;
        ASSERT_TRUE(home.ok());
        g_progress.clear();
        bool was_valid = true;
        ASSERT_EQ(dag_file_build_sized(0, S, D, threads, record_progress, &was_valid), STORAGE_OK);
        EXPECT_FALSE(was_valid);
        EXPECT_TRUE(read_file(home.dag_path()) == loaded_file()) << "the build's file differs from the load's";

        // The load's progress values, on the calling thread.
        ASSERT_GE(g_progress.size(), 3u);
        EXPECT_EQ(g_progress.front(), -1.0f);
        EXPECT_EQ(g_progress.back(), 101.0f);
        EXPECT_EQ(g_progress[g_progress.size() - 2], 100.0f);
        for (size_t i = 2; i + 1 < g_progress.size(); ++i) EXPECT_GT(g_progress[i], g_progress[i - 1]);

        // Built once: a second build and a load take the file as it is.
        struct stat before{}, after{};
        ASSERT_EQ(stat(home.dag_path().c_str(), &before), 0);
        g_progress.clear();
        ASSERT_EQ(dag_file_build_sized(0, S, D, threads, record_progress, &was_valid), STORAGE_OK);
        EXPECT_TRUE(was_valid);
        DagStorage s = storage_load_sized(0, S, D, record_progress);
        ASSERT_EQ(s.status, STORAGE_OK);
        storage_release(&s);
        EXPECT_TRUE(g_progress.empty()) << "a valid file was generated again";
        ASSERT_EQ(stat(home.dag_path().c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

// Killed part way (here: the process ends inside the progress callback),
// the build leaves a header the load does not trust; the next load rewrites
// the file in place and it ends up as the load's own.
TEST(DagBuild, StoppedPartWayIsRebuiltByTheNextLoad) {
    Home home;
    ASSERT_TRUE(home.ok());
    const auto r = run_in_child([] {
        dag_file_build_sized(0, S, D, 4, [](float value) {
            if (value >= 50.0f && value <= 100.0f) _exit(42);
        }, nullptr);
        return 0;
    });
    ASSERT_EQ(r.exit_code, 42) << r.errors;
    EXPECT_EQ(dag_file_state_sized(0, S, D, nullptr), DagFileState::incomplete);

    g_progress.clear();
    DagStorage s = storage_load_sized(0, S, D, record_progress);
    ASSERT_EQ(s.status, STORAGE_OK);
    storage_release(&s);
    EXPECT_FALSE(g_progress.empty()) << "the incomplete file was trusted";
    EXPECT_EQ(dag_file_state_sized(0, S, D, nullptr), DagFileState::valid);
    EXPECT_TRUE(read_file(home.dag_path()) == loaded_file());
}

TEST(DagBuild, FailsAsTheLoadWhereTheLoadWouldRefuse) {
    Home home;
    ASSERT_TRUE(home.ok());
    // A directory in the file's place is never removed.
    std::filesystem::create_directories(home.dag_path() + "/keep");
    EXPECT_EQ(dag_file_build_sized(0, S, D, 2, nullptr, nullptr), STORAGE_CREATE_FAILED);
    std::filesystem::remove_all(home.dag_path());
    // Nor does it work in a directory others can change.
    ASSERT_EQ(chmod(home.directory().c_str(), 0777), 0);
    EXPECT_EQ(dag_file_build_sized(0, S, D, 2, nullptr, nullptr), STORAGE_CREATE_FAILED);
    EXPECT_FALSE(std::filesystem::exists(home.dag_path()));
}

// The build being stopped, for the progress callback that stops it.
DagBuildControl* g_stopped_build = nullptr;
void stop_at_a_tenth(float value) {
    g_progress.push_back(value);
    if (value >= 10.0f && value <= 100.0f) g_stopped_build->stop = true;
}

// Stopped between batches, the build removes the file it left unfinished,
// whether it made it or found it incomplete, and its lock file, before it
// lets the lock go.
TEST(DagBuild, AStopRemovesTheUnfinishedFileAndFreesTheLock) {
    for (const bool incomplete_before : {false, true}) {
        SCOPED_TRACE(incomplete_before ? "an incomplete file there before" : "no file before");
        Home home;
        ASSERT_TRUE(home.ok());
        if (incomplete_before) {
            { std::ofstream(home.dag_path(), std::ios::binary); }
            std::filesystem::resize_file(home.dag_path(), dag_file_size(S, D));
        }
        DagBuildControl control;
        g_stopped_build = &control;
        g_progress.clear();
        bool was_valid = true;
        EXPECT_EQ(dag_file_build_sized(0, S, D, 3, stop_at_a_tenth, &was_valid, &control), STORAGE_STOPPED);
        EXPECT_FALSE(was_valid);
        ASSERT_FALSE(g_progress.empty());
        EXPECT_LT(g_progress.back(), 100.0f) << "the build ran to its end";
        EXPECT_FALSE(std::filesystem::exists(home.dag_path())) << "the unfinished file was left";
        EXPECT_FALSE(std::filesystem::exists(home.lock_path())) << "the lock file was left";
        EXPECT_TRUE(lock_is_free());
    }
}

// Stopped while another process builds, it leaves that one's file and lock alone.
TEST(DagBuild, AStopWhileWaitingForTheLockTouchesNothing) {
    Home home;
    ASSERT_TRUE(home.ok());
    const int held = take_lock(false);
    ASSERT_GE(held, 0);
    { std::ofstream(home.dag_path(), std::ios::binary) << "being built"; }
    std::atomic<int> waiting{0};
    DagBuildControl control;
    control.waiting = count_call;
    control.waiting_arg = &waiting;
    int32_t status = 0;
    std::thread build([&] { status = dag_file_build_sized(0, S, D, 2, nullptr, nullptr, &control); });
    EXPECT_TRUE(eventually([&] { return waiting.load() == 1; })) << "the build did not say it waits";
    control.stop = true;
    build.join();
    EXPECT_EQ(status, STORAGE_STOPPED);
    EXPECT_EQ(waiting.load(), 1);
    EXPECT_EQ(read_file(home.dag_path()), std::vector<uint8_t>({'b', 'e', 'i', 'n', 'g', ' ', 'b', 'u', 'i', 'l', 't'}));
    EXPECT_FALSE(lock_is_free()) << "the holder lost its lock";
    dag_lock_release(held);
}

// ---- what the statuses say --------------------------------------------------------

// Each status a load, a build or the lock returns has a line of its own for
// the tool's messages, the public ones under orvandelix.h's names.
// What the control counts as it goes, seen at each progress report (on the
// writing thread, so the counts are the build's own at that moment).
struct CountsSeen {
    uint64_t total;
    uint64_t written;
};
DagBuildControl* g_counted_build = nullptr;
std::vector<CountsSeen> g_counts;
void record_counts(float value) {
    if (value >= 0 && value <= 100)
        g_counts.push_back({g_counted_build->items_total.load(), g_counted_build->items_written.load()});
}

// Readers on other threads (a monitoring page) learn how far a build is
// from its control: the items written, of the dataset's, counted up to all
// of them; a second build with the same control that finds the file valid
// writes nothing and says so.
TEST(DagBuild, ItsControlCountsTheItemsWritten) {
    Home home;
    ASSERT_TRUE(home.ok());
    DagBuildControl control;
    g_counted_build = &control;
    g_counts.clear();
    ASSERT_EQ(dag_file_build_sized(0, S, D, 3, record_counts, nullptr, &control), STORAGE_OK);
    const uint64_t items = D / sizeof(Hash512);
    ASSERT_FALSE(g_counts.empty());
    uint64_t before = 0;
    for (const CountsSeen& seen : g_counts) {
        EXPECT_EQ(seen.total, items);
        EXPECT_GE(seen.written, before) << "the count went back";
        EXPECT_LT(seen.written, items) << "counted before the last items were written";
        before = seen.written;
    }
    EXPECT_EQ(control.items_total.load(), items);
    EXPECT_EQ(control.items_written.load(), items);

    bool was_valid = false;
    ASSERT_EQ(dag_file_build_sized(0, S, D, 3, nullptr, &was_valid, &control), STORAGE_OK);
    EXPECT_TRUE(was_valid);
    EXPECT_EQ(control.items_total.load(), 0u);
    EXPECT_EQ(control.items_written.load(), 0u);
}

TEST(StorageStatusText, GivesEachStatusItsOwnLine) {
    std::vector<int32_t> statuses = {STORAGE_STOPPED, STORAGE_LOCK_BUSY, STORAGE_PROCESSOR_REFUSED};
    for (int32_t status = STORAGE_OK; status <= STORAGE_RELEASED; ++status) statuses.push_back(status);
    std::vector<std::string> seen;
    for (const int32_t status : statuses) {
        SCOPED_TRACE(status);
        const std::string text = storage_status_text(status);
        EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
        seen.push_back(text);
    }
    EXPECT_EQ(storage_status_text(STORAGE_RESIZE_FAILED).rfind("STORAGE_RESIZE_FAILED (3): ", 0), 0u);
    // A light cache that found no memory fails the load with this status too.
    EXPECT_NE(storage_status_text(STORAGE_WRITE_FAILED).find("or out of memory"), std::string::npos);
    EXPECT_EQ(storage_status_text(-1), "unknown status -1");
}

// ---- the lock file ---------------------------------------------------------------

TEST(DagLockFile, IsNamedBesideTheDagFileAndNotTakenForOne) {
    Hash256 zero{};
    EXPECT_EQ(dag_lock_file_name(0, zero), "vesparin_0000_0000000000000000.lock");
    EXPECT_FALSE(dag_file_epoch_of_name(dag_lock_file_name(0, zero)).has_value());
}

TEST(DagLockFile, ExcludesOtherProcessesUntilReleased) {
    Home home;
    ASSERT_TRUE(home.ok());
    int fd = -1;
    ASSERT_EQ(dag_lock_file_open(0, &fd), STORAGE_OK);
    ASSERT_EQ(platform::file_lock_exclusive(fd, false), 0);
    const auto try_in_child = [] {
        return run_in_child([] {
            int other = -1;
            if (dag_lock_file_open(0, &other) != STORAGE_OK) return 1;
            const int code = platform::file_lock_exclusive(other, false);
            return code == 0 ? 0 : code == EWOULDBLOCK ? 2 : 3;
        });
    };
    EXPECT_EQ(try_in_child().exit_code, 2) << "a second process got the lock while it was held";
    platform::file_unlock(fd);
    EXPECT_EQ(try_in_child().exit_code, 0);
    ASSERT_EQ(platform::file_lock_exclusive(fd, true), 0);
    platform::file_close(fd);  // closing releases it too
    EXPECT_EQ(try_in_child().exit_code, 0);
    // The DAG file is not touched.
    EXPECT_FALSE(std::filesystem::exists(home.dag_path()));
}

TEST(DagLockFile, ReplacesWhatItMustNotTrust) {
    Home home;
    ASSERT_TRUE(home.ok());
    const std::string lock = home.directory() + "/" + dag_lock_file_name(0, Hash256{});
    const std::string target = home.directory() + "/target";
    { std::ofstream(target) << "keep"; }
    struct Case {
        const char* name;
        void (*plant)(const std::string& lock, const std::string& target);
    };
    const Case cases[] = {
        {"symlink", [](const std::string& l, const std::string& t) { ASSERT_EQ(symlink(t.c_str(), l.c_str()), 0); }},
        {"hard link", [](const std::string& l, const std::string& t) { ASSERT_EQ(link(t.c_str(), l.c_str()), 0); }},
        {"writable by others", [](const std::string& l, const std::string&) {
             std::ofstream(l) << "";
             ASSERT_EQ(chmod(l.c_str(), 0666), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(lock);
        c.plant(lock, target);
        int fd = -1;
        ASSERT_EQ(dag_lock_file_open(0, &fd), STORAGE_OK);
        uint64_t size = 0;
        EXPECT_EQ(platform::file_check_trusted(fd, &size), 0);
        platform::file_close(fd);
        EXPECT_FALSE(std::filesystem::is_symlink(lock));
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    }
}

// Where a DAG file this user cannot open for writing is refused (it may be
// a valid file left read-only), a lock file holds nothing to lose: one of
// its own that it cannot open is replaced like any it must not trust.
TEST(DagLockFile, ReplacesOneThisUserCannotOpen) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens a read-only file for writing";
    Home home;
    ASSERT_TRUE(home.ok());
    const std::string lock = home.directory() + "/" + dag_lock_file_name(0, Hash256{});
    { std::ofstream(lock) << ""; }
    ASSERT_EQ(chmod(lock.c_str(), 0400), 0);
    // Kept open, so that the replacement cannot reuse its inode.
    const int old = open(lock.c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    struct stat before{};
    ASSERT_EQ(fstat(old, &before), 0);
    int fd = -1;
    ASSERT_EQ(dag_lock_file_open(0, &fd), STORAGE_OK);
    struct stat opened{};
    ASSERT_EQ(fstat(fd, &opened), 0);
    EXPECT_NE(opened.st_ino, before.st_ino) << "the unopenable lock file was kept";
    platform::file_close(fd);
    close(old);
}

// The lock file's rule is not the DAG file's: a file of any length that
// only this user can change is the lock and is taken as it is; a taker that
// replaced it would lock a new file beside the holder of the old one.
TEST(DagLockFile, TakesATrustedFileOfAnyLengthAsItIs) {
    Home home;
    ASSERT_TRUE(home.ok());
    const std::string lock = home.directory() + "/" + dag_lock_file_name(0, Hash256{});
    for (const std::string content : {"", "left by another host"}) {
        SCOPED_TRACE(content.size());
        { std::ofstream(lock, std::ios::trunc) << content; }
        ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
        struct stat before{};
        ASSERT_EQ(stat(lock.c_str(), &before), 0);
        const int held = take_lock(false);
        ASSERT_GE(held, 0);
        int other = -1;
        DagLockWait no_wait;
        no_wait.wait = false;
        EXPECT_EQ(dag_lock_take(0, no_wait, &other), STORAGE_LOCK_BUSY);
        int fd = -1;
        ASSERT_EQ(dag_lock_file_open(0, &fd), STORAGE_OK);
        struct stat opened{};
        ASSERT_EQ(fstat(fd, &opened), 0);
        EXPECT_EQ(opened.st_ino, before.st_ino) << "the lock file was replaced";
        EXPECT_EQ(static_cast<size_t>(opened.st_size), content.size());
        platform::file_close(fd);
        dag_lock_release(held);
    }
}

// A taker waits on the file it opened; when that file loses its name
// meanwhile (a prune removes it while holding it, or a new file is put in
// its place), the taker must end up holding the file the name names, so
// that the next taker waits for it.
TEST(DagLockFile, ATakerWhoseFileLostItsNameLocksTheOneNamedNow) {
    enum class Then { removed_by_its_holder, replaced };
    for (const Then then : {Then::removed_by_its_holder, Then::replaced}) {
        SCOPED_TRACE(then == Then::replaced ? "replaced" : "removed by its holder");
        Home home;
        ASSERT_TRUE(home.ok());
        const std::string lock_path = home.directory() + "/" + dag_lock_file_name(0, Hash256{});
        const int held = take_lock(false);
        ASSERT_GE(held, 0);
        std::atomic<int> waiting{0};
        DagLockWait how;
        how.waiting = count_call;
        how.waiting_arg = &waiting;
        int taken = -1;
        int32_t status = -1;
        std::thread taker([&] { status = dag_lock_take(0, how, &taken); });
        // The taker has its file open and waits on it.
        ASSERT_TRUE(eventually([&] { return waiting.load() == 1; }));
        if (then == Then::removed_by_its_holder) {
            EXPECT_EQ(dag_lock_remove(0, held), STORAGE_OK);
        } else {
            const std::string other = home.directory() + "/other";
            { std::ofstream(other) << ""; }
            ASSERT_EQ(chmod(other.c_str(), 0644), 0);
            ASSERT_EQ(std::rename(other.c_str(), lock_path.c_str()), 0);
            dag_lock_release(held);
        }
        taker.join();
        ASSERT_EQ(status, STORAGE_OK);
        struct stat named{}, locked{};
        ASSERT_EQ(stat(lock_path.c_str(), &named), 0) << "no lock file under the name";
        ASSERT_EQ(fstat(taken, &locked), 0);
        EXPECT_EQ(locked.st_ino, named.st_ino) << "the taker holds a file without the name";
        EXPECT_FALSE(lock_is_free()) << "a second taker got the lock beside the first";
        dag_lock_release(taken);
        EXPECT_TRUE(lock_is_free());
    }
}

// ---- the load and the build under the lock -----------------------------------

// Started while another process holds the epoch's lock, a load or a build
// returns only after the lock is let go; a file the holder left valid is
// then used as it is (nothing written, no progress), else it writes its own.
TEST(DagFileUnderLock, ALoadOrBuildWaitsForTheHolderThenUsesWhatItLeft) {
    const std::vector<uint8_t>& reference = loaded_file();
    struct Case {
        const char* what;
        bool build;               // dag_file_build_sized, else storage_load_sized
        bool holder_leaves_valid;
    };
    const Case cases[] = {
        {"load, the holder leaves a valid file", false, true},
        {"load, the holder leaves nothing", false, false},
        {"build, the holder leaves a valid file", true, true},
        {"build, the holder leaves nothing", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        ASSERT_TRUE(home.ok());
        const int held = take_lock(false);
        ASSERT_GE(held, 0);
        g_progress.clear();
        std::atomic<int> waiting{0};
        DagBuildControl control;
        control.waiting = count_call;
        control.waiting_arg = &waiting;
        std::atomic<bool> returned{false};
        int32_t status = 0;
        bool was_valid = false;
        std::thread user([&] {
            if (c.build) {
                status = dag_file_build_sized(0, S, D, 2, record_progress, &was_valid, &control);
            } else {
                DagStorage s = storage_load_sized(0, S, D, record_progress);
                status = s.status;
                storage_release(&s);
            }
            returned = true;
        });
        if (c.build) {
            EXPECT_TRUE(eventually([&] { return waiting.load() == 1; })) << "the build did not say it waits";
        } else {
            // The load has no way to say it waits: give it the time to go wrong.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        EXPECT_FALSE(returned.load()) << "it returned while another process held the lock";
        EXPECT_FALSE(std::filesystem::exists(home.dag_path())) << "it made the file while another process held the lock";

        struct stat left{};
        if (c.holder_leaves_valid) {
            write_file(home.dag_path(), reference);
            ASSERT_EQ(stat(home.dag_path().c_str(), &left), 0);
        }
        dag_lock_release(held);
        user.join();

        EXPECT_EQ(status, STORAGE_OK);
        EXPECT_TRUE(read_file(home.dag_path()) == reference);
        if (c.holder_leaves_valid) {
            EXPECT_TRUE(g_progress.empty()) << "the valid file was generated again";
            struct stat now{};
            ASSERT_EQ(stat(home.dag_path().c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, left.st_ino);
            EXPECT_EQ(now.st_mtim.tv_sec, left.st_mtim.tv_sec);
            EXPECT_EQ(now.st_mtim.tv_nsec, left.st_mtim.tv_nsec);
        } else {
            EXPECT_FALSE(g_progress.empty());
        }
        if (c.build) {
            EXPECT_EQ(was_valid, c.holder_leaves_valid);
        }
        EXPECT_TRUE(lock_is_free()) << "the lock was kept";
    }
}

// A valid file needs no lock; any other is written only under it, so a lock
// file that cannot be had fails the load at the step it guards, and nothing
// is created or written.
TEST(DagFileUnderLock, ALockFileThatCannotBeTakenFailsTheStepItGuards) {
    const std::vector<uint8_t>& reference = loaded_file();
    const std::vector<uint8_t> zeros(dag_file_size(S, D), 0);
    struct Case {
        const char* what;
        const std::vector<uint8_t>* there;  // the file before, or none
        int32_t status;
    };
    const Case cases[] = {
        {"no file: its creation", nullptr, STORAGE_CREATE_FAILED},
        {"an incomplete file: its rewriting", &zeros, STORAGE_WRITE_FAILED},
        {"a valid file: no lock needed", &reference, STORAGE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        ASSERT_TRUE(home.ok());
        // A directory in the lock file's place is never removed.
        std::filesystem::create_directories(home.directory() + "/" + dag_lock_file_name(0, Hash256{}) + "/keep");
        if (c.there != nullptr) write_file(home.dag_path(), *c.there);

        g_progress.clear();
        DagStorage s = storage_load_sized(0, S, D, record_progress);
        EXPECT_EQ(s.status, c.status);
        storage_release(&s);
        EXPECT_EQ(dag_file_build_sized(0, S, D, 2, record_progress, nullptr), c.status);
        EXPECT_TRUE(g_progress.empty());
        if (c.there == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(home.dag_path()));
        } else {
            EXPECT_TRUE(read_file(home.dag_path()) == *c.there);
        }
    }
}

// ---- the light evaluation --------------------------------------------------------

// Over a small dataset: every page the walk reads is made from the cache,
// so it must agree with hashimoto over those items laid out in memory.
TEST(HashimotoLight, EqualsTheEvaluationOverTheDataset) {
    const LightCache& cache = testing::epoch0_cache();
    constexpr uint64_t items = D / 64;
    std::vector<Hash512> data(items);
    for (uint64_t i = 0; i < items; ++i) data[i] = dataset_item_scalar(&cache, static_cast<uint32_t>(i));
    const FullDataset dataset{D / PAGE_BYTES, data.data(), D};
    Hash256 header{};
    for (int i = 0; i < 32; ++i) header.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    for (const uint64_t nonce : {uint64_t{0}, uint64_t{1}, uint64_t{0x4242424242424242}, UINT64_MAX}) {
        Hash256 mix_full, mix_light;
        const Hash256 full = hashimoto_scalar(&dataset, header, nonce, &mix_full);
        const Hash256 light = hashimoto_light(&cache, D, header, nonce, &mix_light);
        EXPECT_EQ(0, std::memcmp(full.bytes, light.bytes, 32)) << nonce;
        EXPECT_EQ(0, std::memcmp(mix_full.bytes, mix_light.bytes, 32)) << nonce;
    }
}

}  // namespace
}  // namespace orv
