// The triple buffer between one worker and the host: hand-over timing, the
// producer's sleep on a full buffer until the take, the wake-ups each side
// gives the other, and order and completeness under load.
#include "search/result_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace orv {
namespace {

constexpr uint64_t RECORD = 80;
constexpr uint64_t CAPACITY = 64;

struct Record {
    uint64_t number;
    uint8_t fill[RECORD - 8];
};

Record record(uint64_t number) {
    Record r;
    r.number = number;
    std::memset(r.fill, static_cast<int>(number & 0xff), sizeof r.fill);
    return r;
}

std::vector<uint64_t> numbers(const TakenRecords& taken) {
    std::vector<uint64_t> out;
    for (uint64_t k = 0; k < taken.count; ++k) {
        Record r;
        std::memcpy(&r, taken.data + k * RECORD, RECORD);
        out.push_back(r.number);
    }
    return out;
}

class TripleBuffer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(result_buffer_init(&b_, RECORD, CAPACITY)); }
    void TearDown() override { result_buffer_release(&b_); }

    void push(uint64_t number) {
        const Record r = record(number);
        result_buffer_push(&b_, &r);
    }
    // The numbers of the next hand-over; empty with ok = false if none.
    std::vector<uint64_t> take(bool* ok = nullptr) {
        TakenRecords taken{};
        const bool got = result_buffer_take(&b_, &taken);
        if (ok != nullptr) *ok = got;
        return got ? numbers(taken) : std::vector<uint64_t>{};
    }

    ResultTripleBuffer b_;
};

TEST_F(TripleBuffer, FirstRecordIsHandedOverAtOnceTheNextWaitsForTheTake) {
    bool ok = false;
    take(&ok);
    EXPECT_FALSE(ok) << "nothing handed over yet";

    push(1);
    push(2);  // the first hand-over is still pending: 2 stays with the producer
    EXPECT_EQ(take(), std::vector<uint64_t>{1});
    take(&ok);
    EXPECT_FALSE(ok);

    EXPECT_EQ(result_buffer_publish(&b_, 0), 1);
    EXPECT_EQ(take(), std::vector<uint64_t>{2});
    result_buffer_push(&b_, nullptr);
    take(&ok);
    EXPECT_FALSE(ok) << "a null record is ignored";
}

TEST_F(TripleBuffer, EmptyHandOverIsTakenWithNoRecords) {
    EXPECT_EQ(result_buffer_publish(&b_, 1), 1);
    bool ok = false;
    EXPECT_TRUE(take(&ok).empty());
    EXPECT_TRUE(ok);
}

// True once the buffer's producer sleeps until a take; false after 20 s.
bool producer_sleeps(const ResultTripleBuffer& b) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (platform::wake_event_waiters(&b.taken) == 0) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// A consumer that takes nothing: record 1 goes over, 2 to 65 fill the
// producer's area, and the 66th push sleeps until the consumer takes; the
// take wakes it (a lost wake-up would leave the join below hanging).
TEST_F(TripleBuffer, FullProducerWaitsForTheConsumerAndLosesNothing) {
    std::atomic<uint64_t> pushed{0};
    std::thread producer([&] {
        for (uint64_t n = 1; n <= 66; ++n) {
            push(n);
            pushed.store(n);
        }
    });
    ASSERT_TRUE(producer_sleeps(b_));
    EXPECT_EQ(pushed.load(), 65u) << "the 66th push must wait for the consumer";

    EXPECT_EQ(take(), std::vector<uint64_t>{1});
    producer.join();
    std::vector<uint64_t> second;
    for (uint64_t n = 2; n <= 65; ++n) second.push_back(n);
    EXPECT_EQ(take(), second);
    EXPECT_EQ(result_buffer_publish(&b_, 1), 1);
    EXPECT_EQ(take(), std::vector<uint64_t>{66});
}

// The final hand-over of a stop, publish with wait = 1, sleeps the same way
// while the previous hand-over is pending.
TEST_F(TripleBuffer, WaitingPublishSleepsUntilTheTake) {
    push(1);
    push(2);
    EXPECT_EQ(result_buffer_held(&b_), 1u);
    std::atomic<int> published{0};
    std::thread producer([&] { published.store(result_buffer_publish(&b_, 1)); });
    ASSERT_TRUE(producer_sleeps(b_));
    EXPECT_EQ(published.load(), 0);
    EXPECT_EQ(take(), std::vector<uint64_t>{1});
    producer.join();
    EXPECT_EQ(published.load(), 1);
    EXPECT_EQ(result_buffer_held(&b_), 0u);
    EXPECT_EQ(take(), std::vector<uint64_t>{2});
}

// Each hand-over signals the consumer's event, and nothing else does.
TEST_F(TripleBuffer, EveryHandOverSignalsTheConsumersEvent) {
    platform::WakeEvent handed_over;
    ASSERT_EQ(platform::wake_event_init(&handed_over), 0);
    b_.handed_over = &handed_over;
    push(1);  // handed over at once
    EXPECT_EQ(platform::wake_event_count(&handed_over), 1u);
    push(2);  // the first is still pending: held
    EXPECT_EQ(result_buffer_publish(&b_, 0), 0);
    EXPECT_EQ(platform::wake_event_count(&handed_over), 1u);
    take();
    EXPECT_EQ(platform::wake_event_count(&handed_over), 1u) << "a take is no hand-over";
    EXPECT_EQ(result_buffer_publish(&b_, 0), 1);
    EXPECT_EQ(platform::wake_event_count(&handed_over), 2u);
    b_.handed_over = nullptr;
    platform::wake_event_destroy(&handed_over);
}

TEST(TripleBuffers, TakeNeverWaitsForAHeldLockAndTakeAnyMovesOn) {
    ResultTripleBuffer pair[2];
    ASSERT_TRUE(result_buffer_init(&pair[0], RECORD, CAPACITY));
    EXPECT_EQ(pair[0].handed_over, nullptr) << "no consumer's event until the owner sets one";
    ASSERT_TRUE(result_buffer_init(&pair[1], RECORD, CAPACITY));
    const Record r0 = record(10), r1 = record(11);
    result_buffer_push(&pair[0], &r0);
    result_buffer_push(&pair[1], &r1);

    pair[0].lock.store(1);  // as if buffer 0's producer were inside its lock
    TakenRecords taken{};
    EXPECT_FALSE(result_buffer_take(&pair[0], &taken));
    EXPECT_EQ(result_take_any(pair, 2, 0, &taken), 1);
    EXPECT_EQ(numbers(taken), std::vector<uint64_t>{11});
    EXPECT_EQ(result_take_any(pair, 2, 0, &taken), -1);
    pair[0].lock.store(0);
    EXPECT_EQ(result_take_any(pair, 2, 1, &taken), 0);
    EXPECT_EQ(numbers(taken), std::vector<uint64_t>{10});
    EXPECT_EQ(result_take_any(pair, 0, 0, &taken), -1);

    result_buffer_release(&pair[0]);
    result_buffer_release(&pair[1]);
    result_buffer_release(&pair[1]);  // a second release does nothing
}

// One producer, one consumer, both running flat out: every record arrives,
// once, in the order pushed.
TEST_F(TripleBuffer, RecordsArriveOnceAndInOrderUnderLoad) {
    constexpr uint64_t TOTAL = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint64_t n = 0; n < TOTAL; ++n) push(n);
        result_buffer_publish(&b_, 1);
        done.store(true);
    });
    std::vector<uint64_t> seen;
    for (;;) {
        const bool finished = done.load();
        TakenRecords taken{};
        if (result_buffer_take(&b_, &taken)) {
            const auto got = numbers(taken);
            seen.insert(seen.end(), got.begin(), got.end());
        } else if (finished) {
            break;
        }
    }
    producer.join();
    ASSERT_EQ(seen.size(), TOTAL);
    for (uint64_t n = 0; n < TOTAL; ++n) ASSERT_EQ(seen[n], n);
}

}  // namespace
}  // namespace orv
