// What workers find: nonce ranges, the 2^64 wrap, jobs changing under a
// batch, the boundary, and jobs that cannot be searched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "search/search_context.h"
#include "search_fixture.h"

namespace orv {
namespace {

using testing::EVERY_NONCE;
using testing::g_delivered;
using testing::NO_NONCE;
using testing::SearchTest;

const Hash256 HEADER_A = testing::filled(0xa1);
const Hash256 HEADER_B = testing::filled(0xb2);

std::vector<uint64_t> nonces_of(uint64_t job_id) {
    std::vector<uint64_t> out;
    for (const SearchResult& r : g_delivered)
        if (r.job_id == job_id) out.push_back(r.nonce);
    return out;
}

TEST_F(SearchTest, FourWorkersShareOneJobWithoutOverlap) {
    make(1000);
    set_worker_count(ctx_, 4);
    publish(1, HEADER_A, EVERY_NONCE, 0);
    ASSERT_TRUE(poll_until([&] { return ctx_->total_hashes.load() >= 4000; }));
    set_worker_count(ctx_, 0);

    std::vector<uint64_t> found = nonces_of(1);
    ASSERT_EQ(found.size(), ctx_->total_hashes.load()) << "every nonce of every batch is a hit";
    std::sort(found.begin(), found.end());
    for (uint64_t i = 0; i < found.size(); ++i) ASSERT_EQ(found[i], i) << "consecutive from 0, each once";
    for (const SearchResult& r : g_delivered) {
        ASSERT_EQ(std::memcmp(r.header.bytes, HEADER_A.bytes, 32), 0);
        if (r.nonce % 997 == 0) {
            ASSERT_EQ(std::memcmp(r.final_hash.bytes, hash_of(HEADER_A, r.nonce).bytes, 32), 0);
        }
    }
}

TEST_F(SearchTest, NonceCounterWrapsAt2To64WithinOneBatch) {
    make(16);
    set_worker_count(ctx_, 1);
    publish(9, HEADER_A, EVERY_NONCE, UINT64_MAX - 9);
    ASSERT_TRUE(poll_until([&] { return g_delivered.size() >= 16; }));
    set_worker_count(ctx_, 0);
    for (uint64_t j = 0; j < 16; ++j) {
        const uint64_t expected = UINT64_MAX - 9 + j;  // 2^64 - 10 .. 2^64 - 1, then 0 .. 5
        ASSERT_EQ(g_delivered[j].nonce, expected) << j;
        ASSERT_EQ(std::memcmp(g_delivered[j].final_hash.bytes, hash_of(HEADER_A, expected).bytes, 32), 0);
    }
}

// A batch begun on one job finishes on it; the next draws from the new job.
TEST_F(SearchTest, NewJobIsTakenUpAtTheNextBatchBoundary) {
    constexpr uint64_t BATCH = 512, START_A = 0, START_B = 1'000'000;
    make(BATCH);
    set_worker_count(ctx_, 2);
    publish(1, HEADER_A, EVERY_NONCE, START_A);
    ASSERT_TRUE(poll_until([&] { return !g_delivered.empty(); }));
    publish(2, HEADER_B, EVERY_NONCE, START_B);
    ASSERT_TRUE(poll_until([&] { return nonces_of(2).size() >= 4 * BATCH; }));
    set_worker_count(ctx_, 0);

    for (const auto& [job, header, start] : {std::tuple{1, HEADER_A, START_A}, std::tuple{2, HEADER_B, START_B}}) {
        std::map<uint64_t, uint64_t> per_batch;
        for (const SearchResult& r : g_delivered) {
            if (r.job_id != static_cast<uint64_t>(job)) continue;
            ASSERT_EQ(std::memcmp(r.header.bytes, header.bytes, 32), 0) << "a record carries its own job's header";
            ASSERT_GE(r.nonce, start);
            per_batch[(r.nonce - start) / BATCH] += 1;
        }
        ASSERT_FALSE(per_batch.empty());
        EXPECT_EQ(per_batch.begin()->first, 0u) << "job " << job << " starts at its start nonce";
        for (const auto& [batch, count] : per_batch) EXPECT_EQ(count, BATCH) << "job " << job << " batch " << batch;
    }
    uint64_t delivered = g_delivered.size();
    EXPECT_EQ(delivered, ctx_->total_hashes.load());
}

// The final hash of one nonce as boundary: that nonce is a hit; with the
// boundary one below, it is not. Every other hit is at or below the boundary.
TEST_F(SearchTest, BoundaryEqualIsAHitOneBelowIsNot) {
    constexpr uint64_t TARGET = 5;
    const Hash256 exact = hash_of(HEADER_A, TARGET);
    Hash256 below = exact;
    for (int i = 31; i >= 0 && below.bytes[i]-- == 0; --i) {
    }
    for (const auto& [boundary, expect_target] : {std::pair{exact, true}, std::pair{below, false}}) {
        make(8);
        set_worker_count(ctx_, 1);
        publish(3, HEADER_A, boundary, 0);
        ASSERT_TRUE(poll_until([&] { return ctx_->total_hashes.load() >= 8; }));
        set_worker_count(ctx_, 0);
        bool target_found = false;
        for (const SearchResult& r : g_delivered) {
            EXPECT_TRUE(meets_boundary(r.final_hash, boundary));
            target_found |= r.nonce == TARGET;
        }
        EXPECT_EQ(target_found, expect_target);
    }
}

// Batch size 0, and a job whose storage did not load: nothing is evaluated,
// nothing crashes, and the worker still answers new jobs and stops.
TEST_F(SearchTest, UnsearchableJobsCostNothingAndStillYieldToNewJobs) {
    DagStorage failed = testing::failed_storage();
    struct Case {
        const char* what;
        uint64_t batch;
        DagStorage* storage;
    };
    for (const Case& c : {Case{"batch size 0", 0, nullptr}, Case{"storage not loaded", 64, &failed}}) {
        make(c.batch);
        set_worker_count(ctx_, 2);
        publish(1, HEADER_A, EVERY_NONCE, 0, c.storage);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ctx_->total_hashes.load(), 0u) << c.what;
        EXPECT_TRUE(g_delivered.empty()) << c.what;
        if (c.batch != 0) {
            publish(2, HEADER_B, EVERY_NONCE, 0);
            EXPECT_TRUE(poll_until([&] { return !g_delivered.empty(); })) << c.what << ": new job taken up";
        }
        const uint64_t generation = ctx_->job_generation.load();
        set_worker_count(ctx_, 0);
        EXPECT_EQ(ctx_->running_count, 0u) << c.what;
        for (const SearchResult& r : g_delivered) EXPECT_EQ(r.job_id, 2u) << c.what;
        EXPECT_GT(generation, 0u);
    }
}

TEST_F(SearchTest, ZeroBoundaryFindsNothingButCountsEveryBatch) {
    make(32);
    set_worker_count(ctx_, 3);
    publish(1, HEADER_A, NO_NONCE, 0);
    ASSERT_TRUE(poll_until([&] { return ctx_->total_hashes.load() >= 32 * 30; }));
    set_worker_count(ctx_, 0);
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_EQ(ctx_->total_hashes.load() % 32, 0u);
}

}  // namespace
}  // namespace orv
