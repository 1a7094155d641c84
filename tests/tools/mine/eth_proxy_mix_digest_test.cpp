// The light evaluation behind the older dialect's submits: it agrees with
// published full-dataset final hashes, catches a final hash that is not the
// epoch's, and the sealing thread answers every share in order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "hex.h"
#include "mine/mix_digest.h"
#include "published_vectors.h"

namespace orvtool::mine {
namespace {

ShareToSeal share_of(const HashVector& v) {
    ShareToSeal share;
    share.library_id = v.nonce & 0xff;
    share.epoch = 0;
    share.header = *parse_hash256(v.header);
    share.nonce = v.nonce;
    share.library_final_hash = *parse_hash256(v.final_hash);
    return share;
}

TEST(EthProxyMixDigest, LightEvaluationChecksTheLibrarysFinalHash) {
    orv::LightCache cache = orv::light_cache_make(0);
    ASSERT_NE(cache.data, nullptr);
    std::vector<std::string> digests;
    for (const HashVector& v : EPOCH0_HASH_VECTORS) {
        const SealedShare good = seal_share(cache, share_of(v));
        EXPECT_TRUE(good.agrees) << v.header;
        EXPECT_EQ(to_hex(good.light_final_hash), v.final_hash);
        digests.push_back(to_hex(good.mix_digest));

        // One bit off in the library's answer: never submitted as it is.
        ShareToSeal damaged = share_of(v);
        damaged.library_final_hash.bytes[31] ^= 1;
        const SealedShare bad = seal_share(cache, damaged);
        EXPECT_FALSE(bad.agrees) << v.header;
        EXPECT_EQ(to_hex(bad.light_final_hash), v.final_hash);
        EXPECT_EQ(to_hex(bad.mix_digest), digests.back());
    }
    // A digest per evaluation, not a constant.
    EXPECT_NE(digests[0], digests[1]);
    EXPECT_NE(digests[1], digests[2]);
    orv::light_cache_release(&cache);
}

TEST(EthProxyMixDigest, SealingThreadAnswersEachShareInOrder) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SealedShare> sealed;
    {
        MixDigests digests([&](const SealedShare& s) {
            const std::lock_guard<std::mutex> lock(mutex);
            sealed.push_back(s);
            changed.notify_all();
        });
        digests.prepare(0);
        std::vector<ShareToSeal> shares;
        for (const HashVector& v : EPOCH0_HASH_VECTORS) shares.push_back(share_of(v));
        shares[1].library_final_hash.bytes[0] ^= 0x80;
        for (const ShareToSeal& share : shares) digests.seal(share);

        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return sealed.size() == shares.size(); }));
        for (size_t i = 0; i < shares.size(); ++i) {
            EXPECT_EQ(sealed[i].share.nonce, shares[i].nonce);
            EXPECT_EQ(sealed[i].share.library_id, shares[i].library_id);
            EXPECT_EQ(sealed[i].error, "");
            EXPECT_EQ(sealed[i].agrees, i != 1) << i;
        }
        // Work still queued at the end is dropped, not waited for.
        for (int i = 0; i < 50; ++i) digests.prepare(static_cast<uint64_t>(i % 2));
    }
}

// Hits far faster than the light evaluation: the queue stays at its bound;
// when full, the shares of jobs gone go first, then new ones are refused.
TEST(EthProxyMixDigest, TheQueueIsBoundedAndGoneJobsLeaveItFirst) {
    constexpr size_t kCapacity = 8;
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<uint64_t> sealed;
    {
        MixDigests digests(
            [&](const SealedShare& s) {
                std::unique_lock<std::mutex> lock(mutex);
                sealed.push_back(s.share.library_id);
                changed.notify_all();
                changed.wait(lock, [&] { return release; });  // holds the sealing thread
            },
            kCapacity);
        // However the test ends, the held thread goes on before the digests go.
        const auto let_go = [&] {
            const std::lock_guard<std::mutex> lock(mutex);
            release = true;
            changed.notify_all();
        };
        const std::unique_ptr<void, std::function<void(void*)>> on_exit(&release, [&](void*) { let_go(); });
        ShareToSeal share = share_of(EPOCH0_HASH_VECTORS[0]);
        const auto seal_of_job = [&](uint64_t job, size_t* evicted = nullptr, bool job_1_gone = false) {
            share.library_id = job;
            return digests.seal(share, [&](uint64_t id) { return !(job_1_gone && id == 1); }, evicted);
        };
        // The first share is taken out and held in its callback.
        ASSERT_TRUE(seal_of_job(0));
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(240), [&] { return !sealed.empty(); }));
        }
        for (size_t i = 0; i < kCapacity; ++i) ASSERT_TRUE(seal_of_job(i % 2 == 0 ? 1 : 2)) << i;
        size_t evicted = 0;
        EXPECT_FALSE(seal_of_job(2, &evicted));  // full of open jobs' shares
        EXPECT_EQ(evicted, 0u);
        // Job 1 is gone: its four queued shares make room.
        EXPECT_TRUE(seal_of_job(3, &evicted, true));
        EXPECT_EQ(evicted, kCapacity / 2);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(seal_of_job(3, &evicted, true));
        EXPECT_FALSE(seal_of_job(3, &evicted, true));
        EXPECT_EQ(evicted, kCapacity / 2);

        let_go();
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(240),
                                         [&] { return sealed.size() == 1 + kCapacity; }));
        }
        // The held share, then every queued one of the open jobs, in order.
        const std::vector<uint64_t> expected = {0, 2, 2, 2, 2, 3, 3, 3, 3};
        EXPECT_EQ(sealed, expected);
    }
}

}  // namespace
}  // namespace orvtool::mine
