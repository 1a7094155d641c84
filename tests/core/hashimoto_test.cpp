#include "core/hashimoto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/kernel_dispatch.h"
#include "platform/platform.h"
#include "support/avx512.h"
#include "support/hex.h"

namespace orv {
namespace {

using testing::to_hex;

// A small dataset of random pages: the evaluation's arithmetic is the same
// for any page count, and a few thousand pages keep the tests fast.
struct SyntheticDataset {
    explicit SyntheticDataset(uint64_t pages) {
        memory.reset(static_cast<Hash512*>(platform::aligned_allocate(128, pages * PAGE_BYTES)));
        std::mt19937_64 rng(pages);
        for (uint64_t i = 0; i < 2 * pages; ++i)
            for (auto& q : memory.get()[i].qwords) q = rng();
        dataset = FullDataset{pages, memory.get(), pages * PAGE_BYTES};
    }
    struct Free {
        void operator()(Hash512* p) const { platform::aligned_release(p); }
    };
    std::unique_ptr<Hash512, Free> memory;
    FullDataset dataset{};
};

Hash256 header_of(uint8_t seed) {
    Hash256 h;
    for (int i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return h;
}

// Every vector kernel set against the scalar twin; the AVX-512 one where the
// processor has it.
class HashimotoKernel : public ::testing::TestWithParam<KernelSet> {
protected:
    void SetUp() override {
        if (GetParam() == KernelSet::avx512 && !orvtest::have_avx512()) GTEST_SKIP() << orvtest::kNoAvx512;
    }
    const KernelTable& kernel() const { return kernel_table(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Sets, HashimotoKernel, ::testing::Values(KernelSet::avx2, KernelSet::avx512),
                         [](const auto& info) { return std::string(kernel_table(info.param).name); });

TEST_P(HashimotoKernel, SingleEqualsScalarTwin) {
    for (uint64_t pages : {1, 2, 4099}) {
        SyntheticDataset d(pages);
        for (uint64_t nonce : {uint64_t{0}, uint64_t{1}, uint64_t{0x0123456789abcdef}, ~uint64_t{0}})
            EXPECT_EQ(to_hex(kernel().hashimoto_one(&d.dataset, header_of(3), nonce)),
                      to_hex(hashimoto_scalar(&d.dataset, header_of(3), nonce)))
                << pages << " pages, nonce " << nonce;
    }
}

// Lane counts around the vector width and the internal chunking, and a
// nonce range that wraps past 2^64 - 1.
TEST_P(HashimotoKernel, BatchesEqualSingleEvaluations) {
    SyntheticDataset d(4099);
    const Hash256 header = header_of(9);
    auto work = std::make_unique<HashimotoWork>();
    const struct {
        uint64_t start, count;
    } cases[] = {{100, 0},  {100, 1},  {7, 4},    {7, 5},   {1000, 31}, {1000, 33},
                 {5, 64},   {5, 65},   {0, 1000}, {~uint64_t{0} - 2, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << "+" << c.count);
        std::vector<Hash256> results(c.count + 1);
        std::memset(results.data(), 0xee, results.size() * sizeof(Hash256));
        kernel().hashimoto_batch(&d.dataset, header, c.start, c.count, results.data(), work.get());
        for (uint64_t k = 0; k < c.count; ++k)
            ASSERT_EQ(to_hex(results[k]), to_hex(hashimoto_scalar(&d.dataset, header, c.start + k))) << k;
        for (uint8_t b : results[c.count].bytes) ASSERT_EQ(b, 0xee);
    }
}

// The batch runs its lanes in generations with the seed and final hashes of
// neighbouring generations computed between page steps: every count up to
// a few generations (partial groups of four or eight lanes, a short last
// generation) and larger odd counts must each give the scalar twin's hash in
// its own slot, over a dataset small enough that pages repeat and one of one
// page.
TEST_P(HashimotoKernel, EveryBatchSizeEqualsScalarTwin) {
    const Hash256 header = header_of(21);
    auto work = std::make_unique<HashimotoWork>();
    std::vector<uint64_t> counts;
    for (uint64_t n = 1; n <= 3 * kernel().lanes + 5; ++n) counts.push_back(n);
    for (uint64_t n : {127, 129, 255, 257, 511, 1001, 2049}) counts.push_back(n);
    for (uint64_t pages : {1, 4099}) {
        SyntheticDataset d(pages);
        std::vector<Hash256> expected(2049);
        const uint64_t start = ~uint64_t{0} - 40;  // wraps inside the larger batches
        for (uint64_t k = 0; k < expected.size(); ++k) expected[k] = hashimoto_scalar(&d.dataset, header, start + k);
        for (const uint64_t count : counts) {
            SCOPED_TRACE(::testing::Message() << pages << " pages, " << count << " nonces");
            std::vector<Hash256> results(count + 1);
            std::memset(results.data(), 0xee, results.size() * sizeof(Hash256));
            kernel().hashimoto_batch(&d.dataset, header, start, count, results.data(), work.get());
            for (uint64_t k = 0; k < count; ++k) ASSERT_EQ(to_hex(results[k]), to_hex(expected[k])) << k;
            for (uint8_t b : results[count].bytes) ASSERT_EQ(b, 0xee);
        }
    }
}

// Every lane count the set can walk per generation gives the scalar twin's
// hashes: counts below one generation, one exactly, one lane over, several
// with a short last one, each after a batch of another count has dirtied the
// work area past the lanes this one uses.
TEST_P(HashimotoKernel, EveryLaneCountEqualsScalarTwin) {
    SyntheticDataset d(4099);
    const Hash256 header = header_of(13);
    auto work = std::make_unique<HashimotoWideWork>();
    const uint64_t start = ~uint64_t{0} - 100;
    std::vector<Hash256> expected(3 * HASHIMOTO_WIDE_LANES + 9);
    for (uint64_t k = 0; k < expected.size(); ++k) expected[k] = hashimoto_scalar(&d.dataset, header, start + k);
    for (const uint32_t lanes : HASHIMOTO_LANE_CHOICES) {
        for (const uint64_t count : {uint64_t{1}, uint64_t{lanes} - 3, uint64_t{lanes}, uint64_t{lanes} + 1,
                                     3 * uint64_t{lanes} + 9}) {
            SCOPED_TRACE(::testing::Message() << lanes << " lanes, " << count << " nonces");
            std::vector<Hash256> scratch(HASHIMOTO_WIDE_LANES);
            kernel().hashimoto_batch_lanes(HASHIMOTO_WIDE_LANES, &d.dataset, header_of(1), 0, scratch.size(),
                                           scratch.data(), work.get());
            std::vector<Hash256> results(count + 1);
            std::memset(results.data(), 0xee, results.size() * sizeof(Hash256));
            kernel().hashimoto_batch_lanes(lanes, &d.dataset, header, start, count, results.data(), work.get());
            for (uint64_t k = 0; k < count; ++k) ASSERT_EQ(to_hex(results[k]), to_hex(expected[k])) << k;
            for (uint8_t b : results[count].bytes) ASSERT_EQ(b, 0xee);
        }
    }
}

// The work area carries nothing from one batch to the next: a batch after
// one of another header, start and size gives the same hashes as on a fresh
// work area.
TEST_P(HashimotoKernel, WorkAreaReuseChangesNothing) {
    SyntheticDataset d(4099);
    auto work = std::make_unique<HashimotoWork>();
    std::vector<Hash256> first(77), second(77);
    kernel().hashimoto_batch(&d.dataset, header_of(2), 500, 77, first.data(), work.get());
    std::vector<Hash256> other(1000);
    kernel().hashimoto_batch(&d.dataset, header_of(5), 9, other.size(), other.data(), work.get());
    kernel().hashimoto_batch(&d.dataset, header_of(2), 500, 77, second.data(), work.get());
    for (size_t k = 0; k < first.size(); ++k) ASSERT_EQ(to_hex(first[k]), to_hex(second[k])) << k;
}

// The names the library calls follow the choice: with the set chosen,
// hashimoto and hashimoto_batch give the scalar twin's hashes.
TEST_P(HashimotoKernel, DispatchRunsTheChosenSet) {
    SyntheticDataset d(4099);
    auto work = std::make_unique<HashimotoWork>();
    const KernelSet before = kernels().set;
    kernels_choose(GetParam());
    EXPECT_EQ(kernels().set, GetParam());
    std::vector<Hash256> results(300);
    hashimoto_batch(&d.dataset, header_of(4), 77, results.size(), results.data(), work.get());
    const Hash256 one = hashimoto(&d.dataset, header_of(4), 80);
    kernels_choose(before);
    for (size_t k = 0; k < results.size(); ++k)
        ASSERT_EQ(to_hex(results[k]), to_hex(hashimoto_scalar(&d.dataset, header_of(4), 77 + k))) << k;
    EXPECT_EQ(to_hex(one), to_hex(results[3]));
}

}  // namespace
}  // namespace orv
