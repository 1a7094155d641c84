// mem_map and mem_unmap against the kernel: the argument checks, the three
// kinds of mapping the loader asks for, and the large-page request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/platform/platform.h"
#include "support/huge_pages.h"
#include "support/temp_dir.h"
#include "support/scratch_file.h"

namespace orv::platform {
namespace {

constexpr uint64_t LARGE_PAGE = uint64_t{2} << 20;
constexpr uint32_t READ_WRITE = MEM_PROT_READ | MEM_PROT_WRITE;
constexpr uint32_t PRIVATE_ANONYMOUS = MEM_MAP_PRIVATE | MEM_MAP_ANONYMOUS;

bool failed(void* p) { return p == MAP_FAILED_VALUE || p == nullptr; }

using testing::ScratchFile;

struct BadArguments {
    const char* what;
    uint32_t prot;
    uint32_t flags;
    bool with_file;
    uint64_t offset;
};

TEST_F(ScratchFile, RefusesBadArgumentCombinations) {
    const BadArguments cases[] = {
        {"protection bit 8", MEM_PROT_READ | 8, PRIVATE_ANONYMOUS, false, 0},
        {"no file and no MAP_ANONYMOUS", READ_WRITE, MEM_MAP_PRIVATE, false, 0},
        {"no file with an offset", READ_WRITE, PRIVATE_ANONYMOUS, false, 4096},
        {"a file with MAP_ANONYMOUS", MEM_PROT_READ, MEM_MAP_SHARED | MEM_MAP_ANONYMOUS, true, 0},
    };
    for (const BadArguments& c : cases) {
        void* p = mem_map(nullptr, 4096, c.prot, c.flags, c.with_file ? fd_ : -1, c.offset);
        EXPECT_EQ(p, MAP_FAILED_VALUE) << c.what;
        if (!failed(p)) mem_unmap(p, 4096);
    }
}

TEST_F(ScratchFile, ReadOnlyViewShowsTheFileFromTheOffset) {
    void* view = mem_map(nullptr, 2 * 4096, MEM_PROT_READ, MEM_MAP_SHARED, fd_, 4096);
    ASSERT_FALSE(failed(view));
    EXPECT_EQ(std::memcmp(view, bytes_.data() + 4096, 2 * 4096), 0);
    EXPECT_EQ(mem_unmap(view, 2 * 4096), 0);
}

TEST(MemMap, AnonymousRegionIsZeroedWritableAndPrivate) {
    constexpr uint64_t length = 3 * LARGE_PAGE;
    auto* region = static_cast<uint8_t*>(mem_map(nullptr, length, READ_WRITE, PRIVATE_ANONYMOUS, -1, 0));
    ASSERT_FALSE(failed(region));
    EXPECT_EQ(region[0], 0);
    EXPECT_EQ(region[length - 1], 0);
    std::memset(region, 0x5a, length);
    EXPECT_EQ(region[length / 2], 0x5a);
    EXPECT_EQ(mem_unmap(region, length), 0);
}

// Only both bits together mean large pages; either one alone is an ordinary
// request, which succeeds on ordinary pages whatever the reserve.
TEST(MemMap, OneBitOfTheLargePageFlagAsksForOrdinaryPages) {
    for (const uint32_t bit : {0x80000000u, 0x08000000u}) {
        auto* region = static_cast<uint8_t*>(mem_map(nullptr, LARGE_PAGE, READ_WRITE, PRIVATE_ANONYMOUS | bit, -1, 0));
        ASSERT_FALSE(failed(region)) << std::hex << bit;
        region[0] = 1;
        EXPECT_EQ(testing::kernel_page_kib(region), 4u) << std::hex << bit;
        mem_unmap(region, LARGE_PAGE);
    }
}

// A length short of a whole large page is rounded up: the whole page is
// there to use, and it is a 2 MiB page in the kernel's account.
TEST(MemMapLargePages, LengthIsRoundedUpToWholeLargePages) {
    testing::HugePageReserve reserve(2);
    if (reserve.pages() < 2) GTEST_SKIP() << "cannot reserve huge pages (root needed)";
    auto* region = static_cast<uint8_t*>(
        mem_map(nullptr, LARGE_PAGE + 1, READ_WRITE, PRIVATE_ANONYMOUS | MAP_LARGE_PAGES, -1, 0));
    ASSERT_FALSE(failed(region));
    std::memset(region, 0x33, 2 * LARGE_PAGE);
    EXPECT_EQ(region[2 * LARGE_PAGE - 1], 0x33);
    EXPECT_EQ(testing::kernel_page_kib(region), 2048u);
    EXPECT_EQ(mem_unmap(region, 2 * LARGE_PAGE), 0);
}

// With no pages reserved the kernel refuses: the visible failure that sends
// the loader to ordinary pages.
TEST(MemMapLargePages, EmptyReserveIsAVisibleFailure) {
    testing::HugePageReserve reserve(0);
    if (reserve.pages() != 0) GTEST_SKIP() << "cannot empty the huge page reserve";
    void* region = mem_map(nullptr, LARGE_PAGE, READ_WRITE, PRIVATE_ANONYMOUS | MAP_LARGE_PAGES, -1, 0);
    EXPECT_EQ(region, MAP_FAILED_VALUE);
    if (!failed(region)) mem_unmap(region, LARGE_PAGE);
}

}  // namespace
}  // namespace orv::platform
