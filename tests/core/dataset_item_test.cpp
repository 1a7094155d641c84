#include "core/dataset_item.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/epoch_params.h"
#include "core/kernel_dispatch.h"
#include "platform/platform.h"
#include "support/avx512.h"
#include "support/epoch0_cache.h"
#include "support/hex.h"

namespace orv {
namespace {

using testing::epoch0_cache;
using testing::to_hex;

struct ItemVector {
    uint32_t index;
    const char* item;
};

// Every vector kernel set against the scalar twin; the AVX-512 one where the
// processor has it.
class ItemKernel : public ::testing::TestWithParam<KernelSet> {
protected:
    void SetUp() override {
        if (GetParam() == KernelSet::avx512 && !orvtest::have_avx512()) GTEST_SKIP() << orvtest::kNoAvx512;
    }
    void run_batch(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out) const {
        kernel_table(GetParam()).dataset_item_batch(cache, start, count, out);
    }
    Hash512 run_item(const LightCache* cache, uint32_t index) const {
        return GetParam() == KernelSet::avx512 ? dataset_item_avx512(cache, index) : dataset_item_avx2(cache, index);
    }
};

const auto ALL_SETS = ::testing::Values(KernelSet::avx2, KernelSet::avx512);
std::string set_name(const ::testing::TestParamInfo<KernelSet>& info) { return kernel_table(info.param).name; }

// A cache of epoch 0's node count whose every node is the 64-bit word
// 0xe14a54a1b2c3d4e5 eight times: exercises the item function without a real
// cache build.
class FakeCache : public ItemKernel {
protected:
    static void SetUpTestSuite() {
        constexpr uint64_t n = 262'139;
        nodes_ = static_cast<Hash512*>(platform::aligned_allocate(256, (n * 64 + 255) / 256 * 256));
        for (uint64_t i = 0; i < n; ++i)
            for (auto& q : nodes_[i].qwords) q = 0xe14a54a1b2c3d4e5ull;
        cache_ = LightCache{n, nodes_, n * 64, 0, {}};
    }
    static void TearDownTestSuite() { platform::aligned_release(nodes_); }
    static inline Hash512* nodes_ = nullptr;
    static inline LightCache cache_{};
};

const ItemVector FAKE_CACHE_ITEMS[] = {
    {0, "cc40bef17615acac264c8fedc4df8ca02b949f8cef3e3d08b6711acb8a5254941249cdf50be5fccf0082e587f5520546db85250d853e98ee01fedb87252222c5"},
    {1, "03489165b412bfe8085f73902383ae2fff5aa2882835f5f4dc68826f3c52172b98dfb0a94bacde60634d5aaa0b89ef2e7ac0fe024d4bf2ef9d3ff2569aeb1aa3"},
    {2, "9d05d44ed96bcaef3c94806b360a828ae04e78208cd496ffeaa72bc2ffd0932daf92ffae790030474e8382a5d527c97696edafa58536b0ab86f5401cf8b34e5c"},
    {3, "88202c073303c41d7df6d03ec001a53a3d13f86e9265190b46d3c6587fab9e2773265f7165b131347a28346f2c74e3240cb46967626eb2aa22df61b9608ba66b"},
    {13, "f90b200ec5dc92625fca180f97667aff09f93194b7c5f17fcb08ae7fc97198f24dd6f2c8d72ac76ffe435f506368978a8a784a4d89cad374ec58ce13a0e67689"},
    {171, "0e538e98a6a0c2c114560777cfb48814bb8b5c314ed03d0c60367588daea53c6d87184f72fbc951c57305b67d766f2361220a6a4907018bd3bc70f69f8bcf87c"},
    {571, "1cb34c582cc4a2ea96473349670703675ac6e4a6cfd5777ad5f496df1467456635227532821d5e07fb288a30180c5c483457ca57ffb3b1f3ddcbc4113bcc38cb"},
    {620, "05c230cf73242696b4810ff5ddd522d07b63c83e54eb0da17b691f79db5247c9bac577b8af56462d86bbbff7a767634483b697c93d98c4950e2a856ef673b6fa"},
    {514079, "949b9be7de5b3c009f5d8185b511bd3ddf29dfbf453905c91083cbfc01098455ad73d41a3b4af742509e3ae6cad96024b8ac5337a9c2f1a418c3875537b390a4"},
    {852881, "e67f0331c7bd43d215988c862bfac14424e0d56fd6603cc281691f5ae229b6652b0adb311dc5dbdc124d66f90e699c16ed1c0f04efa03f9fd14888c42d841585"},
    {6133492, "94b4c2bb240f039943d5612243be303d87c523ee2c319cd094960671716403dd2735cd7305a13d4b85d12e75997b2f6dfeaf77fcee0dd3e2c7b72135ca585bc9"},
    {6133493, "aed4fd3f4d641fb3ad4cc5d8602a6c4b7b40ee2ca6cb694a679662992c744603e97a7dfc1b6ed94820556d9a7bfca3afb91175ab55837cad31a508dd8084100d"},
    {211322105, "51c99716a2193f38f42c49c96e915db7a304c1d0ee9458e207d221c4ec287fc01a692d99433ea5fa99b3c9a71d899bb4bc88bcddbb9da1c1f3cbb62738c0a4b0"},
    {740620450, "aa6a733cff55c9d1cc9058a1cd919076fe06cc9dea4f2db9aa17414dc60cc80087637f8536894335532b019da8066ac28ab76cfcd9236924e19328c777fa11be"},
    {4294967294u, "21471504c1f31007c14acd107a8ade1aad6c2a6c2ad879b3aca3b12517105483502d0e3e902acf3b128d294c0a69f2cc199bf8813be1f8bb4b5625822b70ec09"},
    {4294967295u, "8e4fdb5dc602598f10a42b5061132eec05299380db872a3caf04aa21e3d4970350394dfbd58c5ab54571b1be0cc9001d788c6b14cbf003d7decc2aaef1232b8c"},
};

INSTANTIATE_TEST_SUITE_P(Sets, FakeCache, ALL_SETS, set_name);

TEST_P(FakeCache, ItemsMatchVectors) {
    for (const ItemVector& v : FAKE_CACHE_ITEMS) {
        SCOPED_TRACE(v.index);
        EXPECT_EQ(to_hex(run_item(&cache_, v.index)), v.item);
        EXPECT_EQ(to_hex(dataset_item_scalar(&cache_, v.index)), v.item);
    }
}

// A batch starting just below 2^32 wraps its indices to 0, 1, ...
TEST_P(FakeCache, BatchIndicesWrapAt32Bits) {
    alignas(64) Hash512 batch[4];
    run_batch(&cache_, 4294967294u, 4, batch);
    EXPECT_EQ(to_hex(batch[0]), FAKE_CACHE_ITEMS[14].item);
    EXPECT_EQ(to_hex(batch[1]), FAKE_CACHE_ITEMS[15].item);
    EXPECT_EQ(to_hex(batch[2]), FAKE_CACHE_ITEMS[0].item);
    EXPECT_EQ(to_hex(batch[3]), FAKE_CACHE_ITEMS[1].item);
}

// A cache of epoch 1000's node count (141 MiB, far past the processor
// caches) whose nodes are distinct pseudo-random words, so that a parent read
// from the wrong node, a skipped round or a missed final hash changes the
// item. Built without the cache's Keccak rounds.
class LargeFakeCache : public ItemKernel {
protected:
    static void SetUpTestSuite() {
        const uint64_t n = cache_size_of_block(1000 * EPOCH_LENGTH) / sizeof(Hash512);
        nodes_ = static_cast<Hash512*>(platform::aligned_allocate(256, (n * 64 + 255) / 256 * 256));
        ASSERT_NE(nodes_, nullptr);
        uint64_t state = 0x6a09e667f3bcc908ull;
        for (uint64_t i = 0; i < n; ++i)
            for (auto& q : nodes_[i].qwords) {
                // splitmix64
                uint64_t z = (state += 0x9e3779b97f4a7c15ull);
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
                q = z ^ (z >> 31);
            }
        cache_ = LightCache{n, nodes_, n * 64, 1000 * EPOCH_LENGTH, {}};
    }
    static void TearDownTestSuite() { platform::aligned_release(nodes_); }
    static inline Hash512* nodes_ = nullptr;
    static inline LightCache cache_{};
};

INSTANTIATE_TEST_SUITE_P(Sets, LargeFakeCache, ALL_SETS, set_name);

// Every batch size from 1 to 32 (whole and partial Keccak groups) equals the
// scalar twin item by item and writes nothing past its count: at the start of
// the dataset, across the wrap of the index at the node count (item n starts
// from node 0 again), and across the 32-bit wrap of the index, from the first
// item on or from the last index before it.
TEST_P(LargeFakeCache, EveryBatchSizeEqualsScalarTwin) {
    const uint32_t n = static_cast<uint32_t>(cache_.node_count);
    const uint32_t starts[] = {0, 1'000'003, n - 17, 4294967295u - 16, 4294967295u};
    for (const uint32_t start : starts) {
        Hash512 expected[ITEM_BATCH];
        for (uint32_t k = 0; k < ITEM_BATCH; ++k) expected[k] = dataset_item_scalar(&cache_, start + k);
        for (uint32_t count = 1; count <= ITEM_BATCH; ++count) {
            SCOPED_TRACE(::testing::Message() << start << "+" << count);
            alignas(64) Hash512 batch[ITEM_BATCH + 1];
            std::memset(batch, 0xcd, sizeof batch);
            run_batch(&cache_, start, count, batch);
            for (uint32_t k = 0; k < count; ++k) ASSERT_EQ(to_hex(batch[k]), to_hex(expected[k])) << k;
            for (uint32_t k = count; k <= ITEM_BATCH; ++k)
                for (uint8_t b : batch[k].bytes) ASSERT_EQ(b, 0xcd);
        }
    }
}

// The names the library calls follow the choice: with the set chosen,
// dataset_item_batch and dataset_item give the scalar twin's items.
TEST_P(LargeFakeCache, DispatchRunsTheChosenSet) {
    const uint32_t start = 4'000'001;
    const KernelSet before = kernels().set;
    kernels_choose(GetParam());
    EXPECT_EQ(kernels().set, GetParam());
    alignas(64) Hash512 batch[ITEM_BATCH];
    dataset_item_batch(&cache_, start, ITEM_BATCH, batch);
    const Hash512 one = dataset_item(&cache_, start + 29);
    kernels_choose(before);
    for (uint32_t k = 0; k < ITEM_BATCH; ++k)
        ASSERT_EQ(to_hex(batch[k]), to_hex(dataset_item_scalar(&cache_, start + k))) << k;
    EXPECT_EQ(to_hex(one), to_hex(batch[29]));
}

// The real epoch 0 cache.
class Epoch0Items : public ItemKernel {};
INSTANTIATE_TEST_SUITE_P(Sets, Epoch0Items, ALL_SETS, set_name);

TEST_P(Epoch0Items, PublishedItems) {
    const ItemVector rows[] = {
        {0, "22db2229cc516c46d2210086f1ab417e0bd1c3827c5ecc6af7d3a33f8dae332bab5aa31fc58e71cff27666e81bf418775e74839743ca9d410fdf514d009bcec2"},
        {1, "e5263184c4985ca0570d1ebdf507049e427dc86c7e96485739c0960a2ce4e6eb386d5aa39471876225c23c5b69443f6d5db8120fe3204cedcfefd0347f69ec1d"},
        {2, "5032bb01e2f49e791d56e1fe216bea4887ec06b1859e2f025f6cd029d9144620f0d1e805a94e662720bac97da59c0a0189a64b0c492f18cab4a99e27b37ab7d5"},
        // Index n wraps to node 0, with a different value in word 0.
        {262139, "613e5fa34b079c9e0604a41b09fe088bfafb259a2db2d3043582e0dc3a76f101a204f6659426793f3454998790d55e4e895f5869495e82b596c8c8fbb5140225"},
        {8388592, "a20c88a6b11c8dcf60d628811bd13de25e5793962b6ab810f89e96f1c3babdc465f455336b7450f3e2f2063a1aa00bae50be54b4d2759187a7f85c5fb19309b8"},
        {16777185, "ae16c67460239f2aa48aab8a7a6fe1076f77be26bda8bcbd85e7bbcf909a173da4cdb975e52bc6577418b911bfb8a18e2851f8b2e8887ef63ebeb8ef4ad05525"},
    };
    for (const ItemVector& v : rows) {
        SCOPED_TRACE(v.index);
        EXPECT_EQ(to_hex(run_item(&epoch0_cache(), v.index)), v.item);
        EXPECT_EQ(to_hex(dataset_item_scalar(&epoch0_cache(), v.index)), v.item);
    }
}

// Batches of every size equal single items, the last item of the epoch
// (a short final batch of 2) included.
TEST_P(Epoch0Items, BatchesEqualSingleItems) {
    const LightCache& cache = epoch0_cache();
    const struct {
        uint32_t start, count;
    } cases[] = {{0, 1}, {5, 31}, {64, 32}, {262'130, 32}, {16'777'184, 2}, {1'000'003, 3}, {7, 4}, {9, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << "+" << c.count);
        alignas(64) Hash512 batch[ITEM_BATCH + 1];
        std::memset(batch, 0xcd, sizeof batch);
        run_batch(&cache, c.start, c.count, batch);
        for (uint32_t k = 0; k < c.count; ++k)
            ASSERT_EQ(to_hex(batch[k]), to_hex(dataset_item_scalar(&cache, c.start + k))) << k;
        // Nothing past the batch is written.
        for (uint32_t k = c.count; k <= ITEM_BATCH; ++k)
            for (uint8_t b : batch[k].bytes) ASSERT_EQ(b, 0xcd);
    }
}

}  // namespace
}  // namespace orv
