// The pool's difficulty-to-target rule, against values worked out by hand
// (exact rational division, rounded down).
#include "mine/share_target.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hex.h"

namespace orvtool::mine {
namespace {

struct TargetCase {
    double difficulty;
    const char* target;
};

const TargetCase kTargets[] = {
    {1, "00000000ffff0000000000000000000000000000000000000000000000000000"},
    {2, "000000007fff8000000000000000000000000000000000000000000000000000"},
    {0.5, "00000001fffe0000000000000000000000000000000000000000000000000000"},
    {1.5, "00000000aaaa0000000000000000000000000000000000000000000000000000"},
    {3, "0000000055550000000000000000000000000000000000000000000000000000"},
    // Not a binary fraction: every digit of the rounded-down quotient.
    {7, "0000000024922492492492492492492492492492492492492492492492492492"},
    // The double nearest 0.1, divided exactly.
    {0.1, "00000009fff5ffffffffd80028000000009fff5ffffffffd80028000000009ff"},
    {std::ldexp(1.0, -14), "00003fffc0000000000000000000000000000000000000000000000000000000"},
    {std::ldexp(1.0, -16), "0000ffff00000000000000000000000000000000000000000000000000000000"},
    // The largest target that still fits, then clamped ones.
    {std::ldexp(1.0, -32), "ffff000000000000000000000000000000000000000000000000000000000000"},
    {std::ldexp(1.0, -33), "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {std::ldexp(1.0, -39), "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {1e-30, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {std::numeric_limits<double>::denorm_min(), "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {4e9, "000000000000000112dfaba1aee6ddc517a1b241dc186f379b4ccd0d3979735e"},
    {std::ldexp(1.0, 60), "00000000000000000000000ffff0000000000000000000000000000000000000"},
    {1e300, "0000000000000000000000000000000000000000000000000000000000000000"},
};

TEST(ShareTarget, DifficultyToTarget) {
    for (const TargetCase& c : kTargets) {
        const std::optional<Hash256> target = target_of_pool_difficulty(c.difficulty);
        ASSERT_TRUE(target.has_value()) << c.difficulty;
        EXPECT_EQ(to_hex(*target), c.target) << "difficulty " << c.difficulty;
    }
}

TEST(ShareTarget, RefusesWhatIsNoDifficulty) {
    for (const double d : {0.0, -0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(target_of_pool_difficulty(d).has_value()) << d;
}

}  // namespace
}  // namespace orvtool::mine
