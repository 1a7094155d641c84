// Starting and stopping workers, and delivering results to the host: counts,
// growing again after a stop, a stop that tells every worker at once, results
// at a stop (of workers held up by full buffers too), and the drain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Growing again after a stop, to 0 or part way, starts workers that search:
// each slot below the count counts hashes of its own (a slot's count starts
// again at 0 when its worker is started).
TEST_F(SearchTest, CountsAreClippedGrownAndShrunkFromTheTop) {
    make(16);
    publish(1, HEADER, NO_NONCE, 0);
    struct Step {
        uint64_t asked, running;
    };
    for (const Step s : {Step{2, 2}, Step{4, 4}, Step{4, 4}, Step{1, 1}, Step{1000, 64}, Step{UINT64_MAX, 64},
                         Step{3, 3}, Step{0, 0}, Step{16, 16}, Step{5, 5}, Step{12, 12}, Step{0, 0}, Step{64, 64},
                         Step{0, 0}}) {
        search_set_threads(ctx_, s.asked);
        ASSERT_EQ(ctx_->running_count, s.running) << "asked " << s.asked;
        ASSERT_EQ(ctx_->target_count, s.running);
        for (uint64_t i = 0; i < MAX_WORKERS; ++i) {
            // Slots below the count run; those above were stopped or never started.
            const uint64_t stopped = ctx_->workers[i].stopped.load();
            ASSERT_EQ(stopped, i < s.running ? 0u : 1u) << "asked " << s.asked << ", slot " << i;
            if (i < s.running) {
                ASSERT_EQ(ctx_->workers[i].stop.load(), 0u) << "asked " << s.asked << ", slot " << i;
            }
        }
        ASSERT_TRUE(poll_until([&] {
            for (uint64_t i = 0; i < s.running; ++i)
                if (ctx_->workers[i].hashes.load() == 0) return false;
            return true;
        })) << "asked " << s.asked << ": a worker below the count does not search";
    }
}

// True once every worker below count sleeps on a full buffer (its producer
// waits for a take); false after 20 s.
bool all_held_up_below(const SearchContext* ctx, uint64_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (uint64_t i = 0; i < count; ++i) {
        while (platform::wake_event_waiters(&ctx->results[i].taken) == 0) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::yield();
        }
    }
    return true;
}

// Every nonce a hit and nobody polling: the results pile up in the workers'
// buffers until each worker sleeps on a full one, and stopping the workers
// must still deliver every result of each worker stopped, and only theirs.
// Stopped part way, the workers that go on keep theirs for the host's polls.
TEST_F(SearchTest, StoppingDeliversEveryResultFound) {
    struct Case {
        uint64_t batch, workers, stop_to;
    };
    for (const Case c : {Case{1, 1, 0}, Case{1, 3, 0}, Case{63, 1, 0}, Case{63, 3, 0}, Case{64, 1, 0}, Case{64, 3, 0},
                         Case{65, 1, 0}, Case{65, 3, 0}, Case{200, 1, 0}, Case{200, 3, 0}, Case{200, 16, 0},
                         Case{65, 16, 4}, Case{1, 12, 11}}) {
        const std::string what = "batch " + std::to_string(c.batch) + ", workers " + std::to_string(c.workers) +
                                 ", stopped to " + std::to_string(c.stop_to);
        make(c.batch);
        search_set_threads(ctx_, c.workers);
        publish(7, HEADER, EVERY_NONCE, 0);
        ASSERT_TRUE(all_held_up_below(ctx_, c.workers)) << what;
        search_set_threads(ctx_, c.stop_to);
        ASSERT_EQ(ctx_->running_count, c.stop_to) << what;
        // A stopped worker's count is final: its batch in progress was
        // evaluated and reported before it acknowledged.
        uint64_t stopped_hashes = 0;
        for (uint64_t i = c.stop_to; i < c.workers; ++i) stopped_hashes += ctx_->workers[i].hashes.load();
        ASSERT_EQ(g_delivered.size(), stopped_hashes) << what << ": the stopped workers' results, all of them";
        for (uint64_t i = 0; i < c.stop_to; ++i)
            ASSERT_GT(platform::wake_event_waiters(&ctx_->results[i].taken), 0u)
                << what << ": worker " << i << " goes on, its buffer left to the host";
        search_set_threads(ctx_, 0);
        ASSERT_EQ(g_delivered.size(), search_hashes(ctx_)) << what;
        std::set<uint64_t> unique;
        for (const SearchResult& r : g_delivered) unique.insert(r.nonce);
        ASSERT_EQ(unique.size(), g_delivered.size()) << what << ": a nonce delivered twice";
    }
}

// Holds every worker from slot first up at its batch claim once armed, until
// its stop flag is set, then until every one of them has seen its own: a stop
// that told them one at a time, joining each before telling the next, would
// never let the first through (it times out, and the test fails). Workers
// below first pass. Each one, on seeing its flag, also looks whether any of
// them has acknowledged its stop (let alone been joined): none can have.
class StopBarrier {
public:
    StopBarrier() { before_batch_claim.store(hold); }
    ~StopBarrier() {
        give_up_.store(true);
        before_batch_claim.store(nullptr);
    }
    static void arm(const SearchContext* ctx, uint64_t first, uint64_t count) {
        ctx_ = ctx;
        first_.store(first);
        count_.store(count);
        gathered_.store(0);
        told_.store(0);
        through_.store(0);
        saw_an_acknowledgement_.store(false);
        give_up_.store(false);
        armed_.store(true);
    }
    // True once every worker to stop waits here.
    static bool gathered() { return gathered_.load() == count_.load() - first_.load(); }
    static uint64_t told() { return told_.load(); }
    static uint64_t let_through() { return through_.load(); }
    static bool saw_an_acknowledgement() { return saw_an_acknowledgement_.load(); }
    static bool gave_up() { return give_up_.load(); }

private:
    static void hold(WorkerSlot* slot) {
        if (!armed_.load() || slot->index < first_.load()) return;
        const uint64_t expected = count_.load() - first_.load();
        gathered_.fetch_add(1);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Every worker from first up is held here before the stop begins,
        // so each sees its flag while still running.
        while (slot->stop.load() == 0) {
            if (give_up_.load() || std::chrono::steady_clock::now() > limit) return give_up();
            std::this_thread::yield();
        }
        for (uint64_t i = first_.load(); i < count_.load(); ++i)
            if (ctx_->workers[i].stopped.load() != 0) saw_an_acknowledgement_.store(true);
        told_.fetch_add(1);
        while (told_.load() < expected) {
            if (give_up_.load() || std::chrono::steady_clock::now() > limit) return give_up();
            std::this_thread::yield();
        }
        through_.fetch_add(1);
    }
    // Lets every held worker go at once: one timed out, so the rest would too.
    static void give_up() {
        give_up_.store(true);
        armed_.store(false);
    }

    static inline const SearchContext* ctx_ = nullptr;
    static inline std::atomic<bool> armed_{false};
    static inline std::atomic<uint64_t> first_{0};
    static inline std::atomic<uint64_t> count_{0};
    static inline std::atomic<uint64_t> gathered_{0};
    static inline std::atomic<uint64_t> told_{0};
    static inline std::atomic<uint64_t> through_{0};
    static inline std::atomic<bool> saw_an_acknowledgement_{false};
    static inline std::atomic<bool> give_up_{false};
};

// A stop of many workers, by a smaller count or by done(), tells them all
// before it joins any.
TEST_F(SearchTest, StopTellsEveryWorkerBeforeJoiningAny) {
    enum class Stop { Count, Done };
    struct Case {
        uint64_t workers, stop_to;
        Stop by;
    };
    for (const Case c : {Case{16, 0, Stop::Count}, Case{12, 4, Stop::Count}, Case{64, 0, Stop::Count},
                         Case{64, 63, Stop::Count}, Case{9, 0, Stop::Done}, Case{64, 0, Stop::Done}}) {
        const std::string what = std::to_string(c.workers) + " workers to " + std::to_string(c.stop_to) +
                                 (c.by == Stop::Done ? " by done" : " by count");
        StopBarrier barrier;
        make(8);
        search_set_threads(ctx_, c.workers);
        publish(1, HEADER, EVERY_NONCE, 0);
        StopBarrier::arm(ctx_, c.stop_to, c.workers);
        // Polling meanwhile: a worker held up by a full buffer would never
        // come to its claim.
        ASSERT_TRUE(poll_until(StopBarrier::gathered)) << what;
        const uint64_t stopping = c.workers - c.stop_to;
        if (c.by == Stop::Done) {
            search_done(ctx_);
        } else {
            search_set_threads(ctx_, c.stop_to);
        }
        EXPECT_FALSE(StopBarrier::gave_up()) << what << ": a worker was not told while another was waited for";
        EXPECT_EQ(StopBarrier::told(), stopping) << what;
        EXPECT_EQ(StopBarrier::let_through(), stopping) << what;
        EXPECT_FALSE(StopBarrier::saw_an_acknowledgement()) << what;
        EXPECT_EQ(ctx_->running_count, c.stop_to) << what;
        // What every stopped worker found came back, each batch whole.
        if (c.by == Stop::Count) search_set_threads(ctx_, 0);
        EXPECT_EQ(g_delivered.size(), search_hashes(ctx_)) << what;
        release();
    }
}

// done() on a context whose workers never started (no job, or no count) has
// nothing to stop: no worker is told, nothing delivered, and its buffers
// and events are released.
TEST_F(SearchTest, DoneOnANeverStartedContextStopsNothing) {
    struct Case {
        uint64_t count;
        bool job;
    };
    for (const Case c : {Case{0, false}, Case{5, false}, Case{64, false}, Case{0, true}}) {
        const std::string what = "count " + std::to_string(c.count) + (c.job ? ", a job" : ", no job");
        make(16);
        search_set_threads(ctx_, c.count);
        if (c.job) publish(1, HEADER, EVERY_NONCE, 0);
        const uint64_t control_signals = platform::wake_event_count(&ctx_->control_wake);
        search_done(ctx_);
        EXPECT_EQ(ctx_->running_count, 0u) << what;
        EXPECT_EQ(ctx_->released, 1u) << what;
        EXPECT_EQ(platform::wake_event_count(&ctx_->control_wake), control_signals) << what;
        for (uint64_t i = 0; i < MAX_WORKERS; ++i) {
            EXPECT_EQ(ctx_->workers[i].stop.load(), 0u) << what << ", slot " << i;
            EXPECT_EQ(ctx_->workers[i].stopped.load(), 1u) << what << ", slot " << i;
            EXPECT_EQ(ctx_->workers[i].finals, nullptr) << what << ", slot " << i;
        }
        EXPECT_TRUE(g_delivered.empty()) << what;
        EXPECT_EQ(search_hashes(ctx_), 0u) << what;
        release();  // done again, from the fixture: it does nothing more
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

}  // namespace
}  // namespace orv
