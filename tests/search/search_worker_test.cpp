// What workers find: nonce ranges, the 2^64 wrap, jobs changing under a
// batch, the boundary, and jobs that cannot be searched.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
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
    search_set_threads(ctx_, 4);
    publish(1, HEADER_A, EVERY_NONCE, 0);
    ASSERT_TRUE(poll_until([&] { return search_hashes(ctx_) >= 4000; }));
    search_set_threads(ctx_, 0);

    std::vector<uint64_t> found = nonces_of(1);
    ASSERT_EQ(found.size(), search_hashes(ctx_)) << "every nonce of every batch is a hit";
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
    search_set_threads(ctx_, 1);
    publish(9, HEADER_A, EVERY_NONCE, UINT64_MAX - 9);
    ASSERT_TRUE(poll_until([&] { return g_delivered.size() >= 16; }));
    search_set_threads(ctx_, 0);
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
    search_set_threads(ctx_, 2);
    publish(1, HEADER_A, EVERY_NONCE, START_A);
    ASSERT_TRUE(poll_until([&] { return !g_delivered.empty(); }));
    publish(2, HEADER_B, EVERY_NONCE, START_B);
    ASSERT_TRUE(poll_until([&] { return nonces_of(2).size() >= 4 * BATCH; }));
    search_set_threads(ctx_, 0);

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
    EXPECT_EQ(delivered, search_hashes(ctx_));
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
        search_set_threads(ctx_, 1);
        publish(3, HEADER_A, boundary, 0);
        ASSERT_TRUE(poll_until([&] { return search_hashes(ctx_) >= 8; }));
        search_set_threads(ctx_, 0);
        bool target_found = false;
        for (const SearchResult& r : g_delivered) {
            EXPECT_TRUE(meets_boundary(r.final_hash, boundary));
            target_found |= r.nonce == TARGET;
        }
        EXPECT_EQ(target_found, expect_target);
    }
}

// A job whose storage did not load or was released: nothing is evaluated,
// nothing crashes, and the worker, asleep until told otherwise, still answers
// new jobs and stops (a stop that comes while it has nothing to search too).
TEST_F(SearchTest, UnsearchableJobsCostNothingAndStillYieldToNewJobs) {
    DagStorage failed = testing::failed_storage();
    testing::SyntheticStorage released_storage;
    storage_release(released_storage.get());
    struct Case {
        const char* what;
        DagStorage* storage;
        bool stop_unsearchable;  // stopped before a searchable job comes
    };
    for (const Case& c :
         {Case{"storage not loaded", &failed, false}, Case{"storage released", released_storage.get(), false},
          Case{"storage not loaded, stopped", &failed, true},
          Case{"storage released, stopped", released_storage.get(), true}}) {
        make(64);
        search_set_threads(ctx_, 2);
        publish(1, HEADER_A, EVERY_NONCE, 0, c.storage);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(search_hashes(ctx_), 0u) << c.what;
        EXPECT_TRUE(g_delivered.empty()) << c.what;
        if (c.stop_unsearchable) {
            search_set_threads(ctx_, 0);
            EXPECT_EQ(ctx_->running_count, 0u) << c.what;
            EXPECT_EQ(search_hashes(ctx_), 0u) << c.what;
            search_set_threads(ctx_, 2);  // started again on the same job: still nothing to search
            EXPECT_EQ(ctx_->running_count, 2u) << c.what;
        }
        publish(2, HEADER_B, EVERY_NONCE, 0);
        EXPECT_TRUE(poll_until([&] { return !g_delivered.empty(); })) << c.what << ": new job taken up";
        const uint64_t generation = ctx_->job_generation.load();
        search_set_threads(ctx_, 0);
        EXPECT_EQ(ctx_->running_count, 0u) << c.what;
        for (const SearchResult& r : g_delivered) EXPECT_EQ(r.job_id, 2u) << c.what;
        EXPECT_GT(generation, 0u);
    }
}

// Holds the first worker that reaches its batch claim after arm(), until
// release(): a preemption at the worst moment, on demand.
class ClaimGate {
public:
    ClaimGate() { before_batch_claim.store(hold_if_armed); }
    ~ClaimGate() {
        armed_.store(false);
        release();
        before_batch_claim.store(nullptr);
    }
    static void arm() {
        held_.store(false);
        go_.store(false);
        armed_.store(true);
    }
    static bool held() { return held_.load(); }
    static void release() { go_.store(true); }

private:
    static void hold_if_armed(WorkerSlot*) {
        if (!armed_.exchange(false)) return;
        held_.store(true);
        while (!go_.load()) std::this_thread::yield();
    }
    static inline std::atomic<bool> armed_{false};
    static inline std::atomic<bool> held_{false};
    static inline std::atomic<bool> go_{false};
};

// A worker held between its look at the job generation and its claim while
// further jobs are published (four reuse its job's slot) must take its next
// batch from the job now current, never from the slot it last drew from.
// Every nonce is a hit and job k starts at k << 40, so a stolen batch shows
// as a nonce outside its job's range and as a gap at the start of the job
// it was taken from.
TEST_F(SearchTest, HeldWorkerNeverClaimsABatchOfANewerJob) {
    constexpr uint64_t BATCH = 64;
    struct Case {
        uint64_t workers;
        uint64_t further_jobs;
    };
    for (const Case c : {Case{1, 4}, Case{3, 4}, Case{2, 6}}) {
        const std::string what = std::to_string(c.workers) + " workers, " + std::to_string(c.further_jobs) + " jobs";
        ClaimGate gate;
        make(BATCH);
        search_set_threads(ctx_, c.workers);
        publish(0, HEADER_A, EVERY_NONCE, 0);
        ASSERT_TRUE(poll_until([&] { return !g_delivered.empty(); })) << what;
        ClaimGate::arm();
        // Polling meanwhile: a worker asleep on a full buffer would never
        // come to its claim (it wakes at the host's take, not later).
        ASSERT_TRUE(poll_until(ClaimGate::held)) << what;
        for (uint64_t k = 1; k <= c.further_jobs; ++k) publish(k, HEADER_B, EVERY_NONCE, k << 40);
        ClaimGate::release();
        const uint64_t last = c.further_jobs;
        ASSERT_TRUE(poll_until([&] { return nonces_of(last).size() >= 4 * c.workers * BATCH; })) << what;
        search_set_threads(ctx_, 0);

        ASSERT_EQ(g_delivered.size(), search_hashes(ctx_)) << what << ": every evaluated nonce reported";
        std::map<uint64_t, std::vector<uint64_t>> per_job;
        for (const SearchResult& r : g_delivered) {
            ASSERT_LE(r.job_id, last) << what;
            ASSERT_EQ(r.nonce >> 40, r.job_id) << what << ": nonce " << r.nonce << " reported under job " << r.job_id;
            per_job[r.job_id].push_back(r.nonce);
        }
        for (auto& [job, nonces] : per_job) {
            std::sort(nonces.begin(), nonces.end());
            for (uint64_t i = 0; i < nonces.size(); ++i)
                ASSERT_EQ(nonces[i], (job << 40) + i) << what << ": job " << job << " is one run from its start";
        }
    }
}

TEST_F(SearchTest, ZeroBoundaryFindsNothingButCountsEveryBatch) {
    make(32);
    search_set_threads(ctx_, 3);
    publish(1, HEADER_A, NO_NONCE, 0);
    ASSERT_TRUE(poll_until([&] { return search_hashes(ctx_) >= 32 * 30; }));
    search_set_threads(ctx_, 0);
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_EQ(search_hashes(ctx_) % 32, 0u);
}

}  // namespace
}  // namespace orv
