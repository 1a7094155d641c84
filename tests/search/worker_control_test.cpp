// Starting and stopping workers, and delivering results to the host: counts,
// order, results at a stop, and the drain.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <set>
#include <thread>

#include "search/search_context.h"
#include "search_fixture.h"
#include "support/child_process.h"

namespace orv {
namespace {

using testing::EVERY_NONCE;
using testing::g_delivered;
using testing::NO_NONCE;
using testing::SearchTest;

const Hash256 HEADER = testing::filled(0x5c);

// True when the slots below count have all taken up the job.
bool all_running_below(const SearchContext* ctx, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i)
        if (ctx->workers[i].stopped.load() != 0) return false;
    return true;
}

TEST_F(SearchTest, CountBeforeTheFirstJobIsOnlyRecorded) {
    make(16);
    search_set_threads(ctx_, 5);
    EXPECT_EQ(ctx_->target_count, 5u);
    EXPECT_EQ(ctx_->running_count, 0u);
    EXPECT_EQ(search_poll(ctx_), 0);

    publish(1, HEADER, NO_NONCE, 0);
    EXPECT_EQ(ctx_->running_count, 5u);
    EXPECT_TRUE(all_running_below(ctx_, 5)) << "each worker has taken up the job before the call returns";
}

TEST_F(SearchTest, PublishingWithoutACountStartsNobody) {
    make(16);
    publish(1, HEADER, EVERY_NONCE, 0);
    publish(2, HEADER, EVERY_NONCE, 0);
    EXPECT_EQ(ctx_->running_count, 0u);
    EXPECT_EQ(search_poll(ctx_), 0);
    EXPECT_EQ(search_hashes(ctx_), 0u);
}

TEST_F(SearchTest, CountsAreClippedGrownAndShrunkFromTheTop) {
    make(16);
    publish(1, HEADER, NO_NONCE, 0);
    struct Step {
        uint64_t asked, running;
    };
    for (const Step s : {Step{2, 2}, Step{4, 4}, Step{4, 4}, Step{1, 1}, Step{1000, 64}, Step{UINT64_MAX, 64},
                         Step{3, 3}, Step{0, 0}}) {
        search_set_threads(ctx_, s.asked);
        ASSERT_EQ(ctx_->running_count, s.running) << "asked " << s.asked;
        ASSERT_EQ(ctx_->target_count, s.running);
        for (uint64_t i = 0; i < MAX_WORKERS; ++i) {
            // Slots below the count run; those above were stopped or never started.
            const uint64_t stopped = ctx_->workers[i].stopped.load();
            ASSERT_EQ(stopped, i < s.running ? 0u : 1u) << "asked " << s.asked << ", slot " << i;
        }
    }
}

// Every nonce a hit and nobody polling: the results pile up in the workers'
// buffers, and stopping the workers must still deliver every one of them.
TEST_F(SearchTest, StoppingDeliversEveryResultFound) {
    for (const uint64_t batch : {1, 63, 64, 65, 200}) {
        for (const uint64_t workers : {1, 3}) {
            make(batch);
            search_set_threads(ctx_, workers);
            publish(7, HEADER, EVERY_NONCE, 0);
            // Long enough for the buffers to fill and hold the workers up.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            search_set_threads(ctx_, 0);
            ASSERT_EQ(g_delivered.size(), search_hashes(ctx_)) << "batch " << batch << ", workers " << workers;
            std::set<uint64_t> unique;
            for (const SearchResult& r : g_delivered) unique.insert(r.nonce);
            ASSERT_EQ(unique.size(), g_delivered.size()) << "a nonce delivered twice";
        }
    }
}

// The drain, driven with records the test hands over itself.
class Drain : public SearchTest {
protected:
    void SetUp() override { make(1); }
    // Hands records over in one go, as a worker does after filling its area
    // while its previous hand-over was pending.
    void hand_over(uint64_t buffer, uint64_t records) {
        ResultTripleBuffer& b = ctx_->results[buffer];
        b.fresh.store(1);  // hold the pushes back until all are in
        for (uint64_t k = 0; k < records; ++k) {
            SearchResult r{};
            r.job_id = buffer;
            r.nonce = k;
            result_buffer_push(&b, &r);
        }
        b.fresh.store(0);
        result_buffer_publish(&b, 0);
    }
};

TEST_F(Drain, TakesEveryPendingHandOverInOneCall) {
    hand_over(0, 2);
    hand_over(2, 5);
    EXPECT_EQ(result_drain(ctx_, ctx_->results, 3), 7);
    std::multiset<uint64_t> buffers;
    for (const SearchResult& r : g_delivered) buffers.insert(r.job_id);
    EXPECT_EQ(buffers.count(0), 2u);
    EXPECT_EQ(buffers.count(2), 5u);
    EXPECT_EQ(result_drain(ctx_, ctx_->results, 3), 0);
    EXPECT_EQ(result_drain(ctx_, ctx_->results, 0), 0);
}

TEST_F(Drain, EmptyHandOverDeliversNothing) {
    result_buffer_publish(&ctx_->results[1], 1);
    EXPECT_EQ(result_drain(ctx_, ctx_->results, 3), 0);
    EXPECT_FALSE(ctx_->results[1].fresh.load()) << "the empty hand-over was taken";
}

// A producer that refills its buffer as fast as the callback consumes must
// not keep one poll from returning.
SearchContext* g_refill_ctx = nullptr;
void refill(const SearchResult* r) {
    g_delivered.push_back(*r);
    SearchResult again = *r;
    result_buffer_push(&g_refill_ctx->results[0], &again);
    result_buffer_publish(&g_refill_ctx->results[0], 0);
}

TEST_F(Drain, ReturnsAlthoughTheProducerRefillsDuringTheCallback) {
    g_refill_ctx = ctx_;
    ctx_->on_result = refill;
    hand_over(0, 1);
    EXPECT_EQ(result_drain(ctx_, ctx_->results, 2), 1);
    EXPECT_EQ(result_drain(ctx_, ctx_->results, 2), 1) << "the refill waits for the next poll";
    EXPECT_EQ(g_delivered.size(), 2u);
    TakenRecords taken{};
    ASSERT_TRUE(result_buffer_take(&ctx_->results[0], &taken)) << "the last refill is still there, not lost";
    EXPECT_EQ(taken.count, 1u);
}

// A worker thread the system refuses to create is not waited for.
TEST_F(SearchTest, GrowthStopsAtTheFirstThreadThatCannotBeCreated) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitizer runtimes start threads of their own";
#else
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user with a thread limit";
    const auto child = testing::run_in_child([this] {
        if (!testing::drop_to_nobody()) return 100;
        const rlimit limit{3, 3};  // this process and two more threads of the user
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 101;
        make(16);
        publish(1, HEADER, NO_NONCE, 0);
        search_set_threads(ctx_, 8);
        const auto running = static_cast<int>(ctx_->running_count);
        if (!all_running_below(ctx_, ctx_->running_count)) return 102;
        search_set_threads(ctx_, 0);
        release();
        return running;
    });
    EXPECT_GE(child.exit_code, 0);
    EXPECT_LT(child.exit_code, 8) << "some threads must have been refused";
#endif
}

}  // namespace
}  // namespace orv
