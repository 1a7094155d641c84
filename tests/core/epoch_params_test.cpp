/*
 * Checks the epoch arithmetic and the size and seed tables against literal published values and
 * against the rules that produce them. Blocks map to epochs, epochs to a cache size, a dataset
 * size and a seed hash. The literal rows pin selected epochs, and the rule tests then walk every
 * epoch below EPOCH_COUNT. For sizes the walk relies on the Miller-Rabin helpers here; for seeds
 * it compares two library calls, the per-block one and the one that fills a whole table, so the
 * literal seed rows are what anchor that comparison.
 */
#include "core/epoch_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/keccak.h"
#include "orvandelix.h"
#include "support/hex.h"

namespace orv {
namespace {

using testing::to_hex;

TEST(EpochParams, EpochOfBlock) {
    EXPECT_EQ(epoch_of_block(0), 0u);
    EXPECT_EQ(epoch_of_block(29'999), 0u);
    // An epoch is 30,000 blocks, so 29,999 and 30,000 sit on either side of the first boundary.
    // The last value is 2048 * 30,000 - 1, the final block of epoch 2047.
    EXPECT_EQ(epoch_of_block(30'000), 1u);
    EXPECT_EQ(epoch_of_block(61'439'999), 2047u);
}

struct SizeRow {
    uint64_t epoch, cache_bytes, dataset_bytes;
};

// Published sizes.
const SizeRow SIZE_ROWS[] = {
    {0, 16776896, 1073739904},     {1, 16907456, 1082130304},     {2, 17039296, 1090514816},
    {3, 17170112, 1098906752},     {14, 18611392, 1191180416},    {17, 19004224, 1216345216},
    {56, 24116672, 1543503488},    {100, 29882816, 1912601216},   {158, 37486528, 2399139968},
    {203, 43382848, 2776625536},   {211, 44433344, 2843734144},   {272, 52427968, 3355440512},
    {350, 62651584, 4009751168},   {412, 70778816, 4529846144},   {464, 77593664, 4966054784},
    {530, 86244416, 5519703424},   {656, 102760384, 6576662912},  {657, 102890432, 6585055616},
    {658, 103021888, 6593443456},  {739, 113639104, 7272921472},  {1000, 147848768, 9462346624},
    {1093, 160038464, 10242489472}, {1410, 201588544, 12901672832}, {1621, 229243328, 14671675264},
    {1912, 267386432, 17112759424}, {2046, 284950208, 18236833408}, {2047, 285081536, 18245220736},
};

TEST(EpochParams, PublishedSizes) {
    for (const SizeRow& row : SIZE_ROWS) {
        SCOPED_TRACE(row.epoch);
        // Any block of the epoch gives the same sizes.
        for (uint64_t block : {row.epoch * EPOCH_LENGTH, row.epoch * EPOCH_LENGTH + EPOCH_LENGTH - 1}) {
            EXPECT_EQ(cache_size_of_block(block), row.cache_bytes);
            EXPECT_EQ(dataset_size_of_block(block), row.dataset_bytes);
        }
    }
}

// Deterministic Miller-Rabin for 64-bit values: a primality check independent
// of the trial division the table generator uses.
uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t m) { return static_cast<unsigned __int128>(a) * b % m; }
// Square-and-multiply: b holds successive squares and r collects those whose bit is set in e. For
// 3^5 mod 7, r becomes 3, b goes 3, 2, 4, and r ends as 3 * 4 mod 7 = 5. The 128-bit product in
// mul_mod keeps the squares from overflowing; m must not be zero.
uint64_t pow_mod(uint64_t b, uint64_t e, uint64_t m) {
    uint64_t r = 1;
    for (b %= m; e; e >>= 1, b = mul_mod(b, b, m))
        if (e & 1) r = mul_mod(r, b, m);
    return r;
}
// These twelve bases are enough to decide primality for every 64-bit n, so the answer is exact and
// not probabilistic.
bool is_prime(uint64_t n) {
    if (n < 2) return false;
    // Settles small n too: past this loop n is odd, above 37 and coprime to each base used below.
    for (uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37})
        if (n % p == 0) return n == p;
    // Writes n - 1 as d * 2^s with d odd; n = 41 gives d = 5 and s = 3.
    uint64_t d = n - 1;
    int s = 0;
    for (; d % 2 == 0; d /= 2) ++s;
    for (uint64_t a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
        uint64_t x = pow_mod(a, d, n);
        if (x == 1 || x == n - 1) continue;
        bool composite = true;
        // Squares x up to s - 1 times and stops once it reaches n - 1. For n = 41 and base 2, x
        // starts at 32, and 32 * 32 mod 41 = 40, so this base does not prove n composite.
        for (int r = 1; r < s && composite; ++r) composite = (x = mul_mod(x, x, n)) != n - 1;
        if (composite) return false;
    }
    return true;
}

// Largest multiple of unit at or below bound whose quotient by unit is prime.
void expect_follows_rule(uint64_t size, uint64_t bound, uint64_t unit) {
    ASSERT_EQ(size % unit, 0u);
    ASSERT_LE(size, bound);
    EXPECT_TRUE(is_prime(size / unit));
    // Rules out a larger valid size. For the epoch 0 cache the quotient is 262,139 and the bound
    // gives 262,143, so the four values from 262,140 up must be composite.
    for (uint64_t q = size / unit + 1; q <= bound / unit; ++q) EXPECT_FALSE(is_prime(q)) << q;
}

TEST(EpochParams, EveryEntryFollowsTheSizeRule) {
    for (uint64_t e = 0; e < EPOCH_COUNT; ++e) {
        SCOPED_TRACE(e);
        expect_follows_rule(CACHE_SIZE_TABLE[e], (uint64_t{1} << 24) + (uint64_t{1} << 17) * e - 64, 64);
        expect_follows_rule(DATASET_SIZE_TABLE[e], (uint64_t{1} << 30) + (uint64_t{1} << 23) * e - 128, 128);
    }
}

TEST(EpochParams, PublishedSeedHashes) {
    const struct {
        uint64_t epoch;
        const char* seed;
    } rows[] = {
        {0, "0000000000000000000000000000000000000000000000000000000000000000"},
        {1, "290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563"},
        {2, "510e4e770828ddbf7f7b00ab00a9f6adaf81c0dc9cc85f1f8249c256942d61d9"},
        {171, "a9b0e0c9aca72c07ba06b5bbdae8b8f69e61878301508473379bb4f71807d707"},
        // One past the supported range: the chain itself continues.
        {2048, "20a7678ca7b50829183baac2e1e3c43fa3c4bcbc171b11cf5a9f30bebd172920"},
    };
    for (const auto& row : rows) {
        Hash256 seed;
        // The offset lands inside the epoch, so the seed must depend on the epoch and not on the
        // exact block.
        seed_hash_of_block(row.epoch * EPOCH_LENGTH + 12'345, &seed);
        EXPECT_EQ(to_hex(seed), row.seed) << row.epoch;
    }
    const Hash256 zero{};
    EXPECT_EQ(to_hex(keccak256(zero.bytes, 32)), rows[1].seed);
}

TEST(EpochParams, AllSeedHashesMatchTheChainAndWriteExactlyTheTable) {
    // One extra slot at each end serves as a guard, so the entry of epoch e sits at buffer[e + 1].
    // The 0xa5 fill makes a write outside the table visible.
    std::vector<Hash256> buffer(EPOCH_COUNT + 2);
    std::memset(buffer.data(), 0xa5, buffer.size() * sizeof(Hash256));
    all_seed_hashes(buffer.data() + 1);
    for (const Hash256* guard : {&buffer.front(), &buffer.back()})
        for (uint8_t b : guard->bytes) ASSERT_EQ(b, 0xa5);

    for (uint64_t e = 0; e < EPOCH_COUNT; ++e) {
        Hash256 seed;
        seed_hash_of_block(e * EPOCH_LENGTH, &seed);
        ASSERT_EQ(0, std::memcmp(seed.bytes, buffer[e + 1].bytes, 32)) << e;
    }
}

}  // namespace
}  // namespace orv
