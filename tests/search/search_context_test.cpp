// The context as created, job publication into the rotating slots, and the
// boundary comparison.
#include <gtest/gtest.h>

#include "search/search_context.h"
#include "search_fixture.h"

namespace orv {
namespace {

using testing::SearchTest;
using testing::SyntheticStorage;

// Creation must fill all MAX_WORKERS slots, since a later worker count is a separate request. Each
// slot is paired with the result buffer of its own index and carries the batch size passed to
// make().
TEST_F(SearchTest, NewContextHasNoJobAndEveryWorkerSlotFilled) {
    SearchContext* ctx = make(96);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->job_index, -1);
    EXPECT_EQ(ctx->job_generation.load(), 0u);
    EXPECT_EQ(search_hashes(ctx), 0u);
    EXPECT_EQ(ctx->running_count, 0u);
    for (uint64_t i = 0; i < MAX_WORKERS; ++i) {
        const WorkerSlot& w = ctx->workers[i];
        EXPECT_EQ(w.context, ctx);
        EXPECT_EQ(w.index, i);
        EXPECT_EQ(w.batch_size, 96u);
        EXPECT_EQ(w.results, &ctx->results[i]);
        EXPECT_EQ(w.hashes.load() + w.stop.load(), 0u);
        EXPECT_EQ(w.stopped.load(), 1u) << "no worker runs yet";
        // 5120 bytes is 64 records of 80 bytes.
        EXPECT_EQ(ctx->results[i].buffer_bytes, 5120u);
        EXPECT_EQ(ctx->results[i].read_index, 2);
    }
}

// Five jobs go through four slots, so job 4 lands in slot 0 over job 0, while slots 1 to 3 keep
// theirs.
TEST_F(SearchTest, JobsRotateThroughFourSlotsAsCopies) {
    SearchContext* ctx = make(8);
    SyntheticStorage other;
    // Slots 1 and 3 still point to this storage when it is destroyed, which happens before
    // TearDown calls search_done, so no worker may be started in this test.
    for (uint64_t job = 0; job < 5; ++job) {
        Hash256 header = testing::filled(static_cast<uint8_t>(0x10 + job));
        Hash256 boundary = testing::filled(static_cast<uint8_t>(0x80 + job));
        DagStorage* storage = job % 2 == 0 ? storage_.get() : other.get();
        search_update(ctx, storage, 100 + job, 7 + job, header, boundary, 1000 * job);
        header.bytes[0] = boundary.bytes[0] = 0;  // the caller's records change afterwards

        const uint64_t slot = job % 4;
        EXPECT_EQ(ctx->job_index, static_cast<int64_t>(slot));
        // The slot index repeats but the generation does not: jobs 0 and 4 both use slot 0, with
        // generations 1 and 5.
        EXPECT_EQ(ctx->job_generation.load(), job + 1);
        const JobSlot& current = ctx->jobs[slot];
        EXPECT_EQ(current.storage, storage);
        EXPECT_EQ(current.job_id, 100 + job);
        EXPECT_EQ(current.reserved, 7 + job);
        EXPECT_EQ(current.header.bytes[0], 0x10 + job);
        EXPECT_EQ(current.boundary.bytes[0], 0x80 + job);
        EXPECT_EQ(current.next_nonce.load(), 1000 * job);
    }
    const JobSlot& second = ctx->jobs[1];
    EXPECT_EQ(second.job_id, 101u) << "slot 1 untouched by the fifth job";
    EXPECT_EQ(second.storage, other.get());
    EXPECT_EQ(second.next_nonce.load(), 1000u);
    EXPECT_EQ(ctx->running_count, 0u) << "an update without a worker count starts nobody";
}

struct BoundaryCase {
    const char* what;
    int differing_byte;  // -1: hash equals boundary
    int hash_minus_boundary;
    bool hit;
};

// A hash equal to the boundary is a hit.
TEST(Boundary, ComparedAsBigEndianNumbersFirstDifferingByteDecides) {
    const BoundaryCase cases[] = {
        {"equal", -1, 0, true},
        {"one above in the last byte", 31, +1, false},
        {"one below in the last byte", 31, -1, true},
        {"above in byte 0 though below later", 0, +1, false},
        {"below in byte 0 though above later", 0, -1, true},
    };
    for (const BoundaryCase& c : cases) {
        Hash256 boundary = testing::filled(0x80), hash = boundary;
        if (c.differing_byte >= 0) {
            // Starting from 0x80 leaves room on both sides: the byte becomes 0x81 or 0x7f without
            // wrapping.
            hash.bytes[c.differing_byte] = static_cast<uint8_t>(0x80 + c.hash_minus_boundary);
            // For +1 the hash starts with 0x81 and ends with 0x7f, so a comparison starting from
            // the last byte would give the opposite answer.
            if (c.differing_byte == 0) {
                // Later bytes point the other way; they must not matter.
                hash.bytes[31] = static_cast<uint8_t>(0x80 - c.hash_minus_boundary);
            }
        }
        EXPECT_EQ(meets_boundary(hash, boundary), c.hit) << c.what;
    }
    // The extremes: an all-0xff boundary admits even the largest hash, while an all-zero one
    // admits the zero hash alone and already rejects the value 1.
    EXPECT_TRUE(meets_boundary(testing::filled(0xff), testing::EVERY_NONCE));
    EXPECT_TRUE(meets_boundary(testing::NO_NONCE, testing::NO_NONCE));
    Hash256 tiny = testing::NO_NONCE;
    tiny.bytes[31] = 1;
    EXPECT_FALSE(meets_boundary(tiny, testing::NO_NONCE));
}

}  // namespace
}  // namespace orv
