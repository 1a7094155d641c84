// The Windows platform layer: regions and views over file-mapping sections,
// the large-page request with its privilege sequence, run once per process
// even when loads overlap.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_test_seam.h"
#include "support/scratch_file.h"
#include "support/temp_dir.h"

namespace orv::platform {
namespace {

using testing::ScratchFile;
using testing::VIEW_GRANULE;

MEMORY_BASIC_INFORMATION query(const void* address) {
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(address, &info, sizeof info);
    return info;
}

// The loader's region: mapped memory, writable, on a boundary of the
// allocation granularity, so its start never needs moving to 128.
TEST(WindowsRegion, IsWritableMappedMemoryOnAGranuleBoundary) {
    Region r;
    ASSERT_EQ(region_alloc(3 * LARGE_PAGE_BYTES, false, &r), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.base) % VIEW_GRANULE, 0u);
    const MEMORY_BASIC_INFORMATION info = query(r.base);
    EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_MAPPED));
    EXPECT_TRUE(info.Protect == PAGE_READWRITE || info.Protect == PAGE_WRITECOPY) << std::hex << info.Protect;
    static_cast<uint8_t*>(r.base)[r.size - 1] = 0x5a;
    region_free(&r);
}

TEST_F(ScratchFile, ViewIsReadOnly) {
    FileView view;
    ASSERT_EQ(file_view_open(fd_, VIEW_GRANULE, VIEW_GRANULE, &view), 0);
    EXPECT_EQ(query(view.data).Protect, static_cast<DWORD>(PAGE_READONLY));
    file_view_close(&view);
}

// An ordinary request never runs the privilege sequence.
TEST(WindowsRegion, OrdinaryRequestRunsNoPrivilegeSequence) {
    const int runs = lock_memory_privilege_runs();
    lock_memory_privilege_forget();
    Region r;
    ASSERT_EQ(region_alloc(VIEW_GRANULE, false, &r), 0);
    region_free(&r);
    EXPECT_EQ(lock_memory_privilege_runs(), runs);
    EXPECT_FALSE(lock_memory_privilege_attempted());
}

TEST(WindowsLargePages, LengthIsRaisedToWholePagesOrRefused) {
    constexpr uint64_t M = LARGE_PAGE_BYTES;
    const struct {
        uint64_t length, minimum, expected;
    } cases[] = {
        {1, M, M},
        {M, M, M},
        {M + 1, M, 2 * M},
        {1'090'519'040, M, 1'090'519'040},  // the epoch 0 file
        {5 * M, uint64_t{1} << 30, uint64_t{1} << 30},
        {M, 0, 0},                          // no large pages on this system
        {UINT64_MAX - 1, M, 0},             // would not fit in 64 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(large_page_length(c.length, c.minimum), c.expected) << c.length << " over " << c.minimum;
}

// Either the region lies on large pages, whole pages of the system's minimum
// size, or they were refused and ordinary pages of the size asked for are
// there instead, said so.
TEST(WindowsLargePages, RequestIsRoundedUpOrFallsBackVisibly) {
    const uint64_t minimum = GetLargePageMinimum();
    RecordProperty("large_page_minimum", std::to_string(minimum));
    const uint64_t asked = (minimum != 0 ? minimum : LARGE_PAGE_BYTES) + 1;
    Region r;
    ASSERT_EQ(region_alloc(asked, true, &r), 0);
    RecordProperty("large_pages_granted", r.hugetlb ? "yes" : "no");
    std::printf("large-page minimum %llu bytes; large-page region %s\n", static_cast<unsigned long long>(minimum),
                r.hugetlb ? "granted" : "refused");
    if (minimum == 0) {
        EXPECT_FALSE(r.hugetlb) << "no large pages on this system";
    }
    if (r.hugetlb) {
        EXPECT_EQ(r.size, 2 * minimum);
        EXPECT_GE(query(r.base).RegionSize, 2 * minimum);
    } else {
        EXPECT_EQ(r.size, asked);
    }
    static_cast<uint8_t*>(r.base)[r.size - 1] = 0x33;
    region_free(&r);
}

// Every step that can end the sequence early (opening the token, reading its
// user, looking up the privilege) works for any user, so the first large-page
// request completes it and no later request runs it again, whatever the
// privilege's state.
TEST(WindowsLargePages, PrivilegeSequenceRunsOncePerProcess) {
    lock_memory_privilege_forget();
    const int runs_before = lock_memory_privilege_runs();
    for (int request = 0; request < 2; ++request) {
        Region r;
        ASSERT_EQ(region_alloc(VIEW_GRANULE, true, &r), 0);
        region_free(&r);
    }
    EXPECT_TRUE(lock_memory_privilege_attempted());
    EXPECT_EQ(lock_memory_privilege_runs(), runs_before + 1);
}

// Loads of two epochs may ask for large pages at the same moment: one runs
// the sequence, the others wait for it and find it done.
TEST(WindowsLargePages, OverlappingRequestsRunThePrivilegeSequenceOnce) {
    constexpr int THREADS = 8;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        lock_memory_privilege_forget();
        const int runs_before = lock_memory_privilege_runs();
        std::atomic<int> arrived{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> loads;
        for (int t = 0; t < THREADS; ++t) {
            loads.emplace_back([&] {
                arrived.fetch_add(1);
                while (arrived.load() < THREADS) {
                }
                Region r;
                if (region_alloc(VIEW_GRANULE, true, &r) != 0) failed.fetch_add(1);
                region_free(&r);
            });
        }
        for (std::thread& t : loads) t.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_TRUE(lock_memory_privilege_attempted());
        EXPECT_EQ(lock_memory_privilege_runs(), runs_before + 1);
    }
}

// A thread starts at its starter's priority, as on Linux, so a build moved to
// the background does not run its workers at normal priority.
TEST(WindowsThreads, StartAtTheStartersPriority) {
    const int before = GetThreadPriority(GetCurrentThread());
    for (const int priority : {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_NORMAL}) {
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), priority));
        int seen = THREAD_PRIORITY_ERROR_RETURN;
        ThreadHandle handle;
        ASSERT_EQ(thread_start(
                      &handle,
                      [](void* out) -> void* {
                          *static_cast<int*>(out) = GetThreadPriority(GetCurrentThread());
                          return nullptr;
                      },
                      &seen),
                  0);
        thread_join(handle);
        EXPECT_EQ(seen, priority);
    }
    SetThreadPriority(GetCurrentThread(), before);
}

// A failed file call names the system's reason in errno terms, so that the
// storage above can tell a missing or busy file from a refused one.
TEST(WindowsFiles, FailuresKeepTheSystemsReason) {
    testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    DirectoryHandle d;
    ASSERT_EQ(directory_open(dir.path().c_str(), DirectoryOrigin::DAG_DIRECTORY, &d), 0);
    int fd = -1;
    EXPECT_EQ(file_open_read_write_at(d, "missing", &fd), ENOENT);
    ASSERT_EQ(file_create_exclusive_at(d, "file", &fd), 0);
    int again = -1;
    EXPECT_EQ(file_create_exclusive_at(d, "file", &again), EEXIST);
    // fd was opened without FILE_SHARE_DELETE: the name cannot go while it is open.
    EXPECT_EQ(entry_remove(d, "file"), EBUSY);
    file_close(fd);
    EXPECT_EQ(entry_remove(d, "file"), 0);
    FileIdentity identity;
    EXPECT_EQ(entry_identity(d, "file", &identity), ENOENT);
    directory_close(&d);
    EXPECT_EQ(directory_open((dir.path() + "\\missing").c_str(), DirectoryOrigin::DAG_DIRECTORY, &d), ENOENT);
}

}  // namespace
}  // namespace orv::platform
