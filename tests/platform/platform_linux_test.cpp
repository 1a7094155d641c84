// The Linux platform layer against the kernel: the large-page request with
// the reserve of 2 MiB pages, and the directory checks the load relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/huge_pages.h"
#include "support/temp_dir.h"

namespace orv::platform {
namespace {

using testing::HugePageReserve;
using testing::kernel_page_kib;

// A length short of a whole large page is rounded up: the whole page is
// there to use, and it is a 2 MiB page in the kernel's account.
TEST(RegionLargePages, LengthIsRoundedUpToWholeLargePages) {
    if (const std::string why = HugePageReserve::unavailable(); !why.empty()) GTEST_SKIP() << why;
    HugePageReserve reserve(2);
    if (reserve.pages() < 2) GTEST_SKIP() << "the system granted " << reserve.pages() << " pages";
    Region r;
    ASSERT_EQ(region_alloc(LARGE_PAGE_BYTES + 1, true, &r), 0);
    EXPECT_TRUE(r.hugetlb);
    ASSERT_EQ(r.size, 2 * LARGE_PAGE_BYTES);
    auto* bytes = static_cast<uint8_t*>(r.base);
    std::memset(bytes, 0x33, r.size);
    EXPECT_EQ(bytes[r.size - 1], 0x33);
    EXPECT_EQ(kernel_page_kib(r.base), 2048u);
    region_free(&r);
}

// Pages in the reserve are used only when large pages are allowed.
TEST(RegionLargePages, OrdinaryRequestLeavesTheReserveAlone) {
    if (const std::string why = HugePageReserve::unavailable(); !why.empty()) GTEST_SKIP() << why;
    HugePageReserve reserve(1);
    if (reserve.pages() < 1) GTEST_SKIP() << "the system granted " << reserve.pages() << " pages";
    Region r;
    ASSERT_EQ(region_alloc(LARGE_PAGE_BYTES, false, &r), 0);
    static_cast<uint8_t*>(r.base)[0] = 1;
    EXPECT_FALSE(r.hugetlb);
    EXPECT_EQ(kernel_page_kib(r.base), 4u);
    region_free(&r);
}

// With no pages reserved the kernel refuses them: the request falls back to
// ordinary pages of the size asked for, and says so.
TEST(RegionLargePages, EmptyReserveFallsBackToOrdinaryPages) {
    if (const std::string why = HugePageReserve::unavailable(); !why.empty()) GTEST_SKIP() << why;
    HugePageReserve reserve(0);
    if (reserve.pages() != 0) GTEST_SKIP() << "cannot empty the huge page reserve";
    Region r;
    ASSERT_EQ(region_alloc(LARGE_PAGE_BYTES + 1, true, &r), 0);
    EXPECT_FALSE(r.hugetlb);
    EXPECT_EQ(r.size, LARGE_PAGE_BYTES + 1);
    auto* bytes = static_cast<uint8_t*>(r.base);
    bytes[r.size - 1] = 1;
    EXPECT_EQ(kernel_page_kib(r.base), 4u);
    region_free(&r);
}

// Who may change a directory's entries decides whether the load works in it.
TEST(DirectoryOpen, KeepsOnlyADirectoryNoOneElseCanChange) {
    testing::TempDir base;
    ASSERT_TRUE(base.ok());
    const uid_t me = geteuid();
    const struct {
        const char* what;
        mode_t mode;
        bool others_own_it;  // (root only) owned by nobody
        DirectoryOrigin origin;
        int code;
    } cases[] = {
        {"the user's own", 0755, false, DirectoryOrigin::DAG_DIRECTORY, 0},
        {"the user's own, owner only", 0700, false, DirectoryOrigin::DAG_DIRECTORY, 0},
        {"writable by the group", 0775, false, DirectoryOrigin::DAG_DIRECTORY, EPERM},
        {"writable by everyone", 0777, false, DirectoryOrigin::DAG_DIRECTORY, EPERM},
        {"sticky, as the DAG directory", 01777, false, DirectoryOrigin::DAG_DIRECTORY, EPERM},
        {"sticky, as the current directory", 01777, false, DirectoryOrigin::CURRENT_DIRECTORY, 0},
        {"writable by everyone, as the current directory", 0777, false, DirectoryOrigin::CURRENT_DIRECTORY, EPERM},
        {"another user's", 0755, true, DirectoryOrigin::DAG_DIRECTORY, EPERM},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.others_own_it && me != 0) continue;  // only root can give a directory away
        const std::string path = base.path() + "/d" + std::to_string(n++);
        ASSERT_EQ(directory_create(path.c_str()), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.others_own_it) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        DirectoryHandle d;
        EXPECT_EQ(directory_open(path.c_str(), c.origin, &d), c.code);
        EXPECT_EQ(d.native >= 0, c.code == 0);
        directory_close(&d);
    }
    // A symlink to an acceptable directory is not followed.
    const std::string link = base.path() + "/link";
    ASSERT_EQ(symlink((base.path() + "/d0").c_str(), link.c_str()), 0);
    DirectoryHandle d;
    EXPECT_EQ(directory_open(link.c_str(), DirectoryOrigin::DAG_DIRECTORY, &d), ENOTDIR);
}

// An entry's kind is its own, never its target's.
TEST(DirectoryEntry, SymlinkAndFifoAreNotRegularFiles) {
    testing::TempDir base;
    ASSERT_TRUE(base.ok());
    DirectoryHandle d;
    ASSERT_EQ(directory_open(base.path().c_str(), DirectoryOrigin::DAG_DIRECTORY, &d), 0);
    int fd = -1;
    ASSERT_EQ(file_create_exclusive_at(d, "target", &fd), 0);
    file_close(fd);
    ASSERT_EQ(symlink("target", (base.path() + "/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (base.path() + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((base.path() + "/fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "dangling", "fifo"}) {
        SCOPED_TRACE(name);
        EntryKind kind = EntryKind::REGULAR;
        uint64_t size = 0;
        ASSERT_EQ(directory_entry(d, name, &kind, &size), 0);
        EXPECT_EQ(kind, EntryKind::OTHER);
    }
    EXPECT_EQ(file_create_exclusive_at(d, "dangling", &fd), EEXIST) << "nothing is made through a dangling link";
    EXPECT_NE(file_open_read_write_at(d, "link", &fd), 0) << "a link is not opened";
    EXPECT_EQ(file_open_read_write_at(d, "fifo", &fd), 0) << "a FIFO is opened without waiting";
    uint64_t size = 0;
    EXPECT_EQ(file_check_trusted(fd, &size), EPERM) << "and then refused";
    file_close(fd);
    EXPECT_EQ(entry_remove(d, "link"), 0);
    EXPECT_EQ(access((base.path() + "/target").c_str(), F_OK), 0) << "the link goes, its target stays";
    directory_close(&d);
}

}  // namespace
}  // namespace orv::platform
