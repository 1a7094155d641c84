// Evaluations over the real epoch 0 dataset, computed in memory once.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/dataset_item.h"
#include "core/hashimoto.h"
#include "support/full_dataset.h"
#include "support/hex.h"

namespace orv {
namespace {

using testing::epoch0_dataset;
using testing::from_hex;
using testing::to_hex;

struct HashVector {
    const char* header;
    uint64_t nonce;
    const char* mix;  // null where not published
    const char* final_hash;
};

const HashVector EPOCH0_HASHES[] = {
    {"2a8de2adf89af77358250bf908bf04ba94a6e8c3ba87775564a41d269a05e4ce", 0x4242424242424242,
     "58f759ede17a706c93f13030328bcea40c1d1341fb26f2facd21ceb0dae57017",
     "dd47fd2d98db51078356852d7c4014e6a5d6c387c35f40e2875b74a256ed7906"},
    {"100cbec5e5ef82991290d0d93d758f19082e71f234cf479192a8b94df6da6bfe", 0x307692cf71b12f6d,
     "e55d02c555a7969361cf74a9ec6211d8c14e4517930a00442f171bdb1698d175",
     "ab9b13423cface72cbec8424221651bc2e384ef0f7a560e038fc68c8d8684829"},
    {"e74e5e8688d3c6f17885fa5e64eb6718046b57895a2a24c593593070ab71f5fd", 0x1a0a, nullptr,
     "13c5a668bba6b86ed16098113d9d6a7a5cac1802e9c8f2d57c932d8818375eb7"},
};

// The hex must decode to exactly 32 bytes: the copy is bounded by the decoded length and not by
// the size of h.
Hash256 hash256_of(const char* hex) {
    Hash256 h;
    const auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), h.bytes);
    return h;
}

class Epoch0Dataset : public ::testing::Test {
protected:
    // Runs before the tests of the suite, so a failed allocation is reported here with its reason.
    static void SetUpTestSuite() { ASSERT_NE(epoch0_dataset().dataset.data, nullptr) << "no memory for 1 GiB"; }
    const FullDataset* dataset() const { return &epoch0_dataset().dataset; }
};

TEST_F(Epoch0Dataset, Shape) {
    EXPECT_EQ(dataset()->page_count, 8'388'593u);
    EXPECT_EQ(dataset()->size, 1'073'739'904u);
    // A page of 128 bytes holds two 64-byte items, so the last index is 2 * 8,388,593 - 1.
    // Comparing that item with one derived straight from the cache shows the dataset is filled to
    // its end.
    const uint32_t last = 16'777'185;
    EXPECT_EQ(to_hex(dataset()->data[last]), to_hex(dataset_item_scalar(&epoch0_dataset().cache, last)));
}

TEST_F(Epoch0Dataset, PublishedHashes) {
    for (const HashVector& v : EPOCH0_HASHES) {
        SCOPED_TRACE(v.header);
        const Hash256 header = hash256_of(v.header);
        Hash256 mix;
        // The scalar evaluation is checked first, together with its mix; the call without a mix
        // below must then reach the same final hash.
        EXPECT_EQ(to_hex(hashimoto_scalar(dataset(), header, v.nonce, &mix)), v.final_hash);
        // Comparing a string with a null pointer is undefined, so rows without a mix skip this
        // check.
        if (v.mix != nullptr) {
            EXPECT_EQ(to_hex(mix), v.mix);
        }
        EXPECT_EQ(to_hex(hashimoto(dataset(), header, v.nonce)), v.final_hash);
    }
}

// Each published nonce evaluated inside batches of several sizes, at
// different lane positions.
TEST_F(Epoch0Dataset, PublishedHashesInsideBatches) {
    auto work = std::make_unique<HashimotoWork>();
    for (const HashVector& v : EPOCH0_HASHES) {
        for (uint64_t count : {1, 4, 5, 64, 300}) {
            // Equal to v.nonce % count for these nonces, so the batch starts at a multiple of
            // count. Nonce 0x1a0a is 6666: with count 64 the batch starts at 6656 and the nonce
            // falls in lane 10, with count 5 in lane 1.
            const uint64_t lane = (v.nonce + count) % count;
            std::vector<Hash256> results(count);
            // The same work area serves each batch, whatever its size or header. Only the lane of
            // the published nonce has a known answer to compare with.
            hashimoto_batch(dataset(), hash256_of(v.header), v.nonce - lane, count, results.data(), work.get());
            EXPECT_EQ(to_hex(results[lane]), v.final_hash) << count;
        }
    }
}

}  // namespace
}  // namespace orv
