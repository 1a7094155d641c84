// The platform layer's calls as the load and the search use them, on Linux
// and Windows alike: regions, read-only views of an open file, files made
// and used inside an open directory, and the wake-up event between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/scratch_file.h"

namespace orv::platform {
namespace {

using testing::ScratchFile;
using testing::VIEW_GRANULE;

// Zeroed, and writable from the first byte to the last one reported.
void expect_usable(const Region& r) {
    ASSERT_NE(r.base, nullptr);
    auto* bytes = static_cast<uint8_t*>(r.base);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[r.size - 1], 0);
    std::memset(bytes, 0x5a, r.size);
    EXPECT_EQ(bytes[r.size / 2], 0x5a);
    EXPECT_EQ(bytes[r.size - 1], 0x5a);
}

// Without large pages allowed, the region is ordinary memory of exactly the
// size asked for, whatever large pages the system holds.
TEST(Region, WithoutLargePagesItIsOrdinaryAndAsAsked) {
    for (const uint64_t size : {uint64_t{1}, VIEW_GRANULE + 1, 3 * LARGE_PAGE_BYTES}) {
        SCOPED_TRACE(size);
        Region r;
        ASSERT_EQ(region_alloc(size, false, &r), 0);
        EXPECT_FALSE(r.hugetlb);
        EXPECT_EQ(r.size, size);
        expect_usable(r);
        region_free(&r);
        EXPECT_EQ(r.base, nullptr);
        EXPECT_EQ(r.size, 0u);
    }
}

// Large pages or not depends on the system; the region says which, and on
// large pages it is whole pages of them.
TEST(Region, WithLargePagesItSaysWhatItGot) {
    Region r;
    ASSERT_EQ(region_alloc(LARGE_PAGE_BYTES + 1, true, &r), 0);
    RecordProperty("large_pages", r.hugetlb ? "yes" : "no");
    if (r.hugetlb) {
        EXPECT_GE(r.size, 2 * LARGE_PAGE_BYTES);
        EXPECT_EQ(r.size % LARGE_PAGE_BYTES, 0u);
    } else {
        EXPECT_EQ(r.size, LARGE_PAGE_BYTES + 1);
    }
    expect_usable(r);
    region_free(&r);
}

TEST_F(ScratchFile, ViewShowsTheFileFromAnOffsetOrWhole) {
    const struct {
        uint64_t offset, size;
    } cases[] = {{VIEW_GRANULE, 2 * VIEW_GRANULE}, {0, 3 * VIEW_GRANULE}, {2 * VIEW_GRANULE, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        FileView view;
        ASSERT_EQ(file_view_open(fd_, c.offset, c.size, &view), 0);
        EXPECT_EQ(view.size, c.size);
        EXPECT_EQ(std::memcmp(view.data, bytes_.data() + c.offset, c.size), 0);
        file_view_close(&view);
        EXPECT_EQ(view.data, nullptr);
    }
}

// Reading a view past the end of the file would fault; it is refused instead.
TEST_F(ScratchFile, ViewPastTheEndOfTheFileFails) {
    const struct {
        uint64_t offset, size;
    } cases[] = {{0, 3 * VIEW_GRANULE + 1}, {2 * VIEW_GRANULE, 2 * VIEW_GRANULE}, {4 * VIEW_GRANULE, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        FileView view;
        EXPECT_NE(file_view_open(fd_, c.offset, c.size, &view), 0);
        EXPECT_EQ(view.data, nullptr);
    }
}

// A descriptor with no file behind it must not turn into some other memory
// (on Windows, a paging-file section).
TEST_F(ScratchFile, ViewOfADescriptorThatIsNotOpenFails) {
    file_close(fd_);
    FileView view;
    EXPECT_NE(file_view_open(fd_, 0, VIEW_GRANULE, &view), 0);
    fd_ = -1;
    EXPECT_EQ(view.data, nullptr);
}

// Binary: every byte value goes through untouched (no line-end or
// end-of-file translation), and a read either gets all it asked for or fails.
TEST_F(ScratchFile, ReadsAndWritesAreExactAndBinary) {
    std::vector<uint8_t> values(512);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(file_seek(fd_, VIEW_GRANULE), 0);
    ASSERT_EQ(file_write(fd_, values.data(), values.size()), 0);

    std::vector<uint8_t> back(values.size());
    ASSERT_EQ(file_seek(fd_, VIEW_GRANULE), 0);
    ASSERT_EQ(file_read(fd_, back.data(), back.size()), 0);
    EXPECT_EQ(back, values);

    ASSERT_EQ(file_seek(fd_, 2 * VIEW_GRANULE), 0);
    std::vector<uint8_t> past(VIEW_GRANULE + 1);
    EXPECT_NE(file_read(fd_, past.data(), past.size()), 0) << "the file ends one byte short";
}

// A length set on a new file reads back as zeros, and the file is one only
// its owner can change.
TEST_F(ScratchFile, NewFileGrowsWithZerosAndIsTrusted) {
    int fd = -1;
    ASSERT_EQ(file_create_exclusive_at(directory_, "grown.bin", &fd), 0);
    ASSERT_EQ(file_set_length(fd, 2 * VIEW_GRANULE + 3), 0);
    uint64_t size = 0;
    EXPECT_EQ(file_check_trusted(fd, &size), 0);
    EXPECT_EQ(size, 2 * VIEW_GRANULE + 3);
    std::vector<uint8_t> bytes(size, 0xee);
    ASSERT_EQ(file_seek(fd, 0), 0);
    ASSERT_EQ(file_read(fd, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(bytes, std::vector<uint8_t>(size, 0));
    EXPECT_EQ(file_flush(fd), 0);
    file_close(fd);
}

// Entries as the load sees them: kinds looked at without following, creation
// that never takes an existing name, removal that never takes a directory.
TEST_F(ScratchFile, EntriesInAnOpenDirectory) {
    const std::string sub = dir_.path() + path_separator() + "sub";
    ASSERT_EQ(directory_create(sub.c_str()), 0);
    EXPECT_EQ(directory_create(sub.c_str()), 0) << "an existing directory is no failure";

    const struct {
        const char* name;
        EntryKind kind;
    } cases[] = {{"view.bin", EntryKind::REGULAR}, {"sub", EntryKind::OTHER}, {"missing", EntryKind::ABSENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EntryKind kind = EntryKind::ABSENT;
        uint64_t size = 0;
        ASSERT_EQ(directory_entry(directory_, c.name, &kind, &size), 0);
        EXPECT_EQ(kind, c.kind);
        if (c.kind == EntryKind::REGULAR) {
            EXPECT_EQ(size, 3 * VIEW_GRANULE);
        }
    }

    int fd = -1;
    EXPECT_EQ(file_create_exclusive_at(directory_, "view.bin", &fd), EEXIST);
    EXPECT_NE(file_create_exclusive_at(directory_, "sub", &fd), 0);
    EXPECT_NE(entry_remove(directory_, "sub"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(sub)) << "a directory is never removed";
    EXPECT_EQ(entry_remove(directory_, "missing"), 0) << "the name is free";

    ASSERT_EQ(file_create_exclusive_at(directory_, "other.bin", &fd), 0);
    file_close(fd);
    ASSERT_EQ(file_open_read_write_at(directory_, "other.bin", &fd), 0);
    file_close(fd);
    EXPECT_EQ(entry_remove(directory_, "other.bin"), 0);
    EXPECT_NE(file_open_read_write_at(directory_, "other.bin", &fd), 0);
}

// What a lock taker compares after locking: the file it holds and the file
// the name names now. A name given to another file, or to none, must not
// compare equal to the open file.
TEST_F(ScratchFile, IdentityTellsWhetherTheNameStillNamesTheOpenFile) {
    FileIdentity open_file, named;
    ASSERT_EQ(file_identity(fd_, &open_file), 0);
    ASSERT_EQ(entry_identity(directory_, "view.bin", &named), 0);
    EXPECT_TRUE(open_file == named);

    int other = -1;
    ASSERT_EQ(file_create_exclusive_at(directory_, "other.bin", &other), 0);
    FileIdentity other_file;
    ASSERT_EQ(file_identity(other, &other_file), 0);
    EXPECT_FALSE(other_file == open_file);
    file_close(other);

    EXPECT_EQ(entry_identity(directory_, "missing", &named), ENOENT);
}

// A prune removes a lock file while holding it; the name is free afterwards
// and the descriptor closed, so its lock is gone with it.
TEST_F(ScratchFile, AHeldLockFileIsRemovedAndLetGo) {
    int lock = -1;
    ASSERT_EQ(file_create_exclusive_at(directory_, "epoch.lock", &lock), 0);
    ASSERT_EQ(file_lock_exclusive(lock, false), 0);
    EXPECT_EQ(entry_remove_locked(directory_, "epoch.lock", lock), 0);
    EntryKind kind = EntryKind::REGULAR;
    uint64_t size = 0;
    ASSERT_EQ(directory_entry(directory_, "epoch.lock", &kind, &size), 0);
    EXPECT_EQ(kind, EntryKind::ABSENT);

    // A new file under the name is free to lock.
    ASSERT_EQ(file_create_exclusive_at(directory_, "epoch.lock", &lock), 0);
    EXPECT_EQ(file_lock_exclusive(lock, false), 0);
    file_close(lock);
}

TEST(Directory, OpenSaysWhyItRefuses) {
    testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.path() + path_separator() + "file";
    {
        DirectoryHandle d;
        ASSERT_EQ(directory_open(dir.path().c_str(), DirectoryOrigin::DAG_DIRECTORY, &d), 0);
        int fd = -1;
        ASSERT_EQ(file_create_exclusive_at(d, "file", &fd), 0);
        file_close(fd);
        directory_close(&d);
        EXPECT_EQ(d.native, -1);
    }
    const struct {
        std::string path;
        int code;
    } cases[] = {{dir.path() + path_separator() + "missing", ENOENT}, {file, ENOTDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        DirectoryHandle d;
        EXPECT_EQ(directory_open(c.path.c_str(), DirectoryOrigin::DAG_DIRECTORY, &d), c.code);
        EXPECT_EQ(d.native, -1);
    }
    EXPECT_NE(directory_create((file + path_separator() + "below").c_str()), 0);
}

// ---- wake-up events --------------------------------------------------------

// True once n threads wait on the event; false after 20 s.
bool waiters_reach(const WakeEvent& event, uint32_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (wake_event_waiters(&event) < n) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// The count moves by one per signal; a wait for a count already passed
// returns at once (a signal between the read and the wait is not lost), and
// one for the current count ends only at its time limit.
TEST(WakeEvent, WaitForAPassedCountReturnsAtOnceOtherwiseAtItsLimit) {
    WakeEvent event;
    ASSERT_EQ(wake_event_init(&event), 0);
    EXPECT_EQ(wake_event_count(&event), 0u);
    EXPECT_EQ(wake_event_waiters(&event), 0u);
    const uint64_t seen = wake_event_count(&event);
    wake_event_signal(&event);  // nobody waits: counted all the same
    wake_event_signal(&event);
    EXPECT_EQ(wake_event_count(&event), seen + 2);
    EXPECT_TRUE(wake_event_wait(&event, seen, WAIT_FOREVER));
    EXPECT_TRUE(wake_event_wait(&event, seen, 0));
    EXPECT_FALSE(wake_event_wait(&event, seen + 2, 0)) << "a limit of 0 only looks";
    EXPECT_FALSE(wake_event_wait(&event, seen + 2, 1));
    EXPECT_EQ(wake_event_waiters(&event), 0u);
    wake_event_destroy(&event);
    // Destroyed, it can be set up again.
    ASSERT_EQ(wake_event_init(&event), 0);
    EXPECT_EQ(wake_event_count(&event), 0u);
    wake_event_destroy(&event);
}

// One signal wakes every thread asleep on the event, and each sees what the
// signalling thread wrote before it.
TEST(WakeEvent, OneSignalWakesEveryWaiterWithTheWritesBeforeIt) {
    constexpr uint32_t WAITERS = 4;
    WakeEvent event;
    ASSERT_EQ(wake_event_init(&event), 0);
    const uint64_t seen = wake_event_count(&event);
    uint64_t payload = 0;  // plain memory: the event orders it
    std::atomic<uint32_t> woken{0};
    std::vector<uint64_t> read(WAITERS, 0);
    std::vector<std::thread> threads;
    for (uint32_t k = 0; k < WAITERS; ++k) {
        threads.emplace_back([&, k] {
            if (wake_event_wait(&event, seen, WAIT_FOREVER)) woken.fetch_add(1);
            read[k] = payload;
        });
    }
    ASSERT_TRUE(waiters_reach(event, WAITERS));
    EXPECT_EQ(woken.load(), 0u);
    payload = 42;
    wake_event_signal(&event);
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), WAITERS);
    for (uint32_t k = 0; k < WAITERS; ++k) EXPECT_EQ(read[k], 42u) << "waiter " << k;
    EXPECT_EQ(wake_event_waiters(&event), 0u);
    wake_event_destroy(&event);
}

// Two threads hand a turn back and forth, each sleeping on the other's event
// between turns, read-look-wait as the search does: a lost wake-up would
// leave one asleep until its limit, and the wait would report it.
TEST(WakeEvent, TurnsHandedBackAndForthLoseNoWakeUp) {
    constexpr uint64_t TURNS = 20000;
    constexpr uint32_t LIMIT_MS = 20000;
    WakeEvent events[2];
    ASSERT_EQ(wake_event_init(&events[0]), 0);
    ASSERT_EQ(wake_event_init(&events[1]), 0);
    std::atomic<uint64_t> turn{0};  // even: side 0 plays, odd: side 1
    std::atomic<uint64_t> timeouts{0};
    auto play = [&](uint64_t side) {
        for (uint64_t mine = side; mine < TURNS; mine += 2) {
            for (;;) {
                const uint64_t seen = wake_event_count(&events[side]);
                if (turn.load() == mine) break;
                if (!wake_event_wait(&events[side], seen, LIMIT_MS)) timeouts.fetch_add(1);
            }
            turn.store(mine + 1);
            wake_event_signal(&events[1 - side]);
        }
    };
    std::thread other(play, 1);
    play(0);
    other.join();
    EXPECT_EQ(turn.load(), TURNS);
    EXPECT_EQ(timeouts.load(), 0u);
    wake_event_destroy(&events[0]);
    wake_event_destroy(&events[1]);
}

}  // namespace
}  // namespace orv::platform
