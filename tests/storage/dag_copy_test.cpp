// The load's copy of a file into fresh memory on several threads: every
// byte lands where it belongs whatever the split, and a thread the system
// refuses leaves its piece to the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_test_seam.h"
#include "storage/dag_copy.h"

namespace orv {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint8_t UNTOUCHED = 0xee;

// Bytes that differ from their neighbours and from any shifted copy.
std::vector<uint8_t> pattern(uint64_t length) {
    std::vector<uint8_t> bytes(length);
    uint64_t x = 0x9e3779b97f4a7c15;
    for (uint64_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = static_cast<uint8_t>(x);
    }
    return bytes;
}

// Copies into fresh memory at offset from a large-page boundary (the load
// moves its start by up to 127 bytes) and checks the copy and the bytes on
// either side of it.
void expect_exact_copy(uint64_t length, uint64_t offset, unsigned threads) {
    const std::vector<uint8_t> source = pattern(length);
    platform::Region region;
    ASSERT_EQ(platform::region_alloc(offset + length + 4096, false, &region), 0);
    auto* const base = static_cast<uint8_t*>(region.base);
    std::memset(base, UNTOUCHED, region.size);
    dag_copy_in_pieces(base + offset, source.data(), length, threads);
    EXPECT_EQ(std::memcmp(base + offset, source.data(), length), 0) << "the copy differs";
    for (uint64_t i = 0; i < offset; ++i) ASSERT_EQ(base[i], UNTOUCHED) << "written before the start, at " << i;
    for (uint64_t i = offset + length; i < region.size; ++i) ASSERT_EQ(base[i], UNTOUCHED) << "written past the end";
    platform::region_free(&region);
}

TEST(DagCopy, EqualsTheSourceWhateverTheSplit) {
    struct Case {
        uint64_t length;
        uint64_t offset;
        unsigned threads;
    };
    const Case cases[] = {
        {1, 0, 1},
        {4095, 128, 8},                 // less than a page: one piece
        {2 * MiB - 1, 0, 2},            // less than a large page
        {2 * MiB + 1, 127, 2},          // one byte past it
        {6 * MiB + 12345, 128, 4},      // pieces of unequal sizes
        {17 * MiB + 77, 64, 3},
        {17 * MiB + 77, 64, 5},
        {17 * MiB + 77, 0, 8},
        {15 * MiB, 128, 8},             // about one large page each
        {3 * MiB + 5, 128, 8},          // far fewer large pages than threads
        {9 * MiB + 3, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << " bytes at +" << c.offset << " on " << c.threads);
        expect_exact_copy(c.length, c.offset, c.threads);
    }
}

TEST(DagCopy, IsCompleteWhenThreadsCannotBeStarted) {
    for (const int allowed : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "thread starts refused after " << allowed);
        platform::thread_start_limit(allowed);
        expect_exact_copy(13 * MiB + 9, 128, 4);
        platform::thread_start_limit(-1);
    }
}

}  // namespace
}  // namespace orv
