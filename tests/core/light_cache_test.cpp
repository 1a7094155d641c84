/*
 * Checks the making and releasing of light caches. A shared epoch 0 cache is compared with literal
 * nodes and a digest of its whole contents, while other tests make caches of their own to compare
 * two blocks of one epoch and to interrupt the making through a stop flag. A record with null data
 * and zero sizes stands for a missing cache; an interrupted making returns it and release accepts
 * it.
 */
#include "core/light_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/keccak.h"
#include "support/epoch0_cache.h"
#include "support/hex.h"
#include "support/keccak_long.h"

namespace orv {
namespace {

using testing::epoch0_cache;
using testing::keccak256_long;
using testing::to_hex;

TEST(LightCache, Epoch0Record) {
    const LightCache& cache = epoch0_cache();
    ASSERT_NE(cache.data, nullptr);
    // Nodes are 64 bytes, so 262,139 of them give the 16,776,896 bytes expected below.
    EXPECT_EQ(cache.node_count, 262'139u);
    EXPECT_EQ(cache.size, 16'776'896u);
    EXPECT_EQ(cache.block_number, 0u);
    EXPECT_EQ(to_hex(cache.seed), std::string(64, '0'));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cache.data) % LIGHT_CACHE_ALIGNMENT, 0u);
}

TEST(LightCache, Epoch0PublishedNodes) {
    const LightCache& cache = epoch0_cache();
    const struct {
        uint64_t index;
        const char* node;
    } rows[] = {
        {0, "5e493e76a1318e50815c6ce77950425532964ebbb8dcf94718991fa9a82eaf37658de68ca6fe078884e803da3a26a4aa56420a6867ebcd9ab0f29b08d1c48fed"},
        {1, "47bcbf5825d4ba95ed8d9074291fa2242cd6aabab201fd923565086c6d19b93c6936bba8def3c8e40f891288f9926eb87318c30b22611653439801d2a596a78c"},
        {2, "493811f7a9c1b95b722c26728741ec44d1632f8012103bffecbaf553b4b2ac520b3a8c613ee5b57db0fa826259eeac259cb8f17f0c6f56a54832f111dbc6c2f2"},
        {131069, "ef1a8d723b5a4ffc4e3b1a4c53ad4818169678c2f20cf271de64f175ebcfff7e01befb963883c470cc6b171c4104fb472cc4ccf8f4821e96881adafd28c31812"},
        {262138, "724f2f86c24c487809dc3897acbbd32d5d791e4536aa1520e65e93891a40dde5887899ffc556cbd174f426e32ae2ab711be859601c024d1514b29a27370b662e"},
    };
    // The rows cover the first three nodes, the middle one and the last, 262,138.
    for (const auto& row : rows) EXPECT_EQ(to_hex(cache.data[row.index]), row.node) << row.index;
    // The digest covers the nodes the table does not list.
    EXPECT_EQ(to_hex(keccak256_long(cache.data[0].bytes, cache.size)),
              "35ded12eecf2ce2e8da2e15c06d463aae9b84cb2530a00b932e4bbc484cde353");
}

TEST(LightCache, BlocksOfOneEpochDifferOnlyInBlockNumber) {
    // The first and last block of epoch 1. Each call returns a cache that this test must release
    // itself.
    LightCache a = light_cache_make(30'000), b = light_cache_make(59'999);
    ASSERT_NE(a.data, nullptr);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(a.node_count, 264'179u);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(to_hex(a.seed), to_hex(b.seed));
    EXPECT_EQ(a.block_number, 30'000u);
    EXPECT_EQ(b.block_number, 59'999u);
    EXPECT_EQ(0, std::memcmp(a.data, b.data, a.size));
    light_cache_release(&a);
    light_cache_release(&b);
}

// A stop ends the making early, whether it was set before the call or comes
// part way (a late epoch's cache takes seconds, far beyond the 20 ms before
// its stop); nothing is left allocated, which the leak checker sees.
TEST(LightCache, AStopEndsTheMakingWithTheMissingRecord) {
    const struct {
        const char* what;
        bool set_before;
    } cases[] = {{"stop set before the call", true}, {"stop set part way", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stop{c.set_before};
        // The thread holds a reference to stop, so it must be joined before stop goes out of scope
        // at the end of the iteration. In the first case the flag is already set and this store
        // changes nothing.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stop.store(true);
        });
        // The first block of epoch 2000.
        LightCache cache = light_cache_make(2000 * 30'000, &stop);
        stopper.join();
        EXPECT_EQ(cache.data, nullptr);
        EXPECT_EQ(cache.size, 0u);
        EXPECT_EQ(cache.node_count, 0u);
    }
}

TEST(LightCache, ReleasingTheMissingCacheDoesNothing) {
    // The same empty record an interrupted making returns, so callers can release a result without
    // testing it first.
    LightCache missing{};
    light_cache_release(&missing);
    EXPECT_EQ(missing.data, nullptr);
    EXPECT_EQ(missing.size, 0u);
}

}  // namespace
}  // namespace orv
