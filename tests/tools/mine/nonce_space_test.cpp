// Nonces made of the pool's extranonce and the miner's part, and the point
// where a job starts over so that its nonces never leave their range.
#include "mine/nonce_space.h"

#include <gtest/gtest.h>

namespace orvtool::mine {
namespace {

struct CompositionCase {
    const char* extranonce;
    uint64_t miner_part;
    uint64_t nonce;
    const char* miner_part_hex;
    NonceRange range;
};

const CompositionCase kCompositions[] = {
    {"", 0x0123456789abcdef, 0x0123456789abcdef, "0123456789abcdef", {0, UINT64_MAX}},
    {"ab", 0x23456789abcdef, 0xab23456789abcdef, "23456789abcdef", {0xab00000000000000, 0xabffffffffffffff}},
    {"abcd", 0x0000000000ff, 0xabcd0000000000ff, "0000000000ff", {0xabcd000000000000, 0xabcdffffffffffff}},
    {"ABCDEF", 0x0102030405, 0xabcdef0102030405, "0102030405", {0xabcdef0000000000, 0xabcdefffffffffff}},
    {"000001", 0xffffffffff, 0x000001ffffffffff, "ffffffffff", {0x0000010000000000, 0x000001ffffffffff}},
};

TEST(NonceSpace, ExtranonceOnTopOfTheMinerPart) {
    for (const CompositionCase& c : kCompositions) {
        SCOPED_TRACE(c.extranonce);
        const std::optional<Extranonce> extranonce = parse_extranonce(c.extranonce);
        ASSERT_TRUE(extranonce.has_value());
        EXPECT_EQ(compose_nonce(*extranonce, c.miner_part), c.nonce);
        EXPECT_EQ(miner_part_hex(*extranonce, c.nonce), c.miner_part_hex);
        const NonceRange range = nonce_range(*extranonce);
        EXPECT_EQ(range.first, c.range.first);
        EXPECT_EQ(range.last, c.range.last);
        EXPECT_TRUE(in_range(range, c.nonce));
        if (range.first != 0) {
            EXPECT_FALSE(in_range(range, range.first - 1));
        }
        if (range.last != UINT64_MAX) {
            EXPECT_FALSE(in_range(range, range.last + 1));
        }
        // Wherever a job starts, it starts inside.
        for (const uint64_t bits : {uint64_t{0}, uint64_t{0x5555555555555555}, UINT64_MAX})
            EXPECT_TRUE(in_range(range, start_in_range(range, bits))) << bits;
    }
}

TEST(NonceSpace, RefusesExtranoncesThatDoNotLeaveAMinerPart) {
    for (const char* bad : {"a", "abc", "abcdef01", "zz", "0x12", " 12"})
        EXPECT_FALSE(parse_extranonce(bad).has_value()) << bad;
}

TEST(NonceSpace, RepublishesBeforeTheLastNonceInReach) {
    const NonceRange range = nonce_range(*parse_extranonce("abcdef"));
    const uint64_t margin = republish_margin(4, 256, 1000);
    ASSERT_GE(margin, 2 * 4 * 256u);
    const uint64_t start = range.last - 9999;  // 10,000 nonces left
    struct Point {
        uint64_t handed_out;
        bool republish;
    };
    // Republished once no more than the margin is left.
    for (const Point p : {Point{0, false}, Point{10000 - margin - 1, false}, Point{10000 - margin, true},
                          Point{10000, true}, Point{20000, true}, Point{UINT64_MAX, true}})
        EXPECT_EQ(should_republish(range, start, p.handed_out, margin), p.republish) << p.handed_out;
}

// Workers claim whole batches; the counter only counts finished ones and is
// read once per check. While the rule says "go on", no nonce handed out
// before the next check may lie past the range's end.
TEST(NonceSpace, NoNonceLeavesTheRangeBetweenChecks) {
    const NonceRange range = nonce_range(*parse_extranonce("abcdef"));
    struct Load {
        uint64_t threads, batch, per_check;
    };
    for (const Load load : {Load{1, 1, 1}, Load{2, 256, 300}, Load{64, 1 << 20, 1 << 24}, Load{15, 256, 160000}}) {
        const uint64_t margin = republish_margin(load.threads, load.batch, load.per_check);
        for (const uint64_t left : {uint64_t{0}, margin - 1, margin, margin + 1, 3 * margin + 7}) {
            const uint64_t start = range.last - left;
            for (uint64_t counted = 0;; counted += load.per_check) {
                if (should_republish(range, start, counted, margin)) break;
                // Counted, in flight on every worker, and what the next
                // check period adds.
                const uint64_t furthest = counted + load.threads * load.batch + load.per_check;
                ASSERT_LE(furthest, left + 1) << "threads " << load.threads << ", left " << left;
            }
        }
    }
}

}  // namespace
}  // namespace orvtool::mine
