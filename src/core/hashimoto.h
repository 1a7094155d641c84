// Evaluation of nonces over the full dataset (Ethash hashimoto).
#pragma once

#include <cstdint>

#include "hash_types.h"

namespace orv {

constexpr uint32_t ACCESSES = 64;
constexpr uint64_t PAGE_BYTES = 128;

// The epoch's full dataset as it lies in memory: page p is the 128 bytes at
// data + 128 * p (items 2p and 2p + 1).
struct FullDataset {
    uint64_t page_count;
    Hash512* data;
    uint64_t size;
};

// Nonces each kernel's hashimoto_batch walks together: enough pages in
// flight to cover the memory latency, few enough that the mixes stay in L1.
constexpr uint32_t HASHIMOTO_LANES_AVX2 = 64;
constexpr uint32_t HASHIMOTO_LANES_AVX512 = 64;
constexpr uint32_t HASHIMOTO_MAX_LANES = 64;
static_assert(HASHIMOTO_LANES_AVX2 <= HASHIMOTO_MAX_LANES && HASHIMOTO_LANES_AVX512 <= HASHIMOTO_MAX_LANES);

// Work areas of one walk of up to LANES nonces, for any kernel; owned by the
// caller so that no evaluation allocates and no stack array grows with the
// lane count.
template <uint32_t LANES>
struct HashimotoWorkOf {
    alignas(64) uint32_t mix[LANES][32];
    alignas(64) Hash512 seeds[3][LANES];
    alignas(64) uint32_t compressed[LANES][8];
    uint32_t page[LANES];
};
using HashimotoWork = HashimotoWorkOf<HASHIMOTO_MAX_LANES>;

// Lane counts the *_lanes variants below walk, for measuring one against
// another in one process: multiples of eight, up to the wide work area's.
constexpr uint32_t HASHIMOTO_WIDE_LANES = 256;
constexpr uint32_t HASHIMOTO_LANE_CHOICES[] = {32, 64, 96, 128, 192, HASHIMOTO_WIDE_LANES};
using HashimotoWideWork = HashimotoWorkOf<HASHIMOTO_WIDE_LANES>;

// Final hash of (header, nonce). dataset->page_count must be non-zero.
Hash256 hashimoto(const FullDataset* dataset, const Hash256& header, uint64_t nonce);

// Final hashes of nonces start .. start + count - 1 (wrapping at 2^64) into
// results[0 .. count - 1]; each equals hashimoto of its nonce. count may be 0.
void hashimoto_batch(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                     Hash256* results, HashimotoWork* work);

// The variants behind the two: kernel_dispatch.h chooses the AVX-512 set or
// the AVX2 one once at run time, as the processor probe runs, and both names
// call the chosen set's; the scalar twin is never chosen. The AVX-512 ones
// run only where the processor and the OS support AVX-512 F/VL/BW/DQ.
Hash256 hashimoto_avx2(const FullDataset* dataset, const Hash256& header, uint64_t nonce);
void hashimoto_batch_avx2(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                          Hash256* results, HashimotoWork* work);
Hash256 hashimoto_avx512(const FullDataset* dataset, const Hash256& header, uint64_t nonce);
void hashimoto_batch_avx512(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                            Hash256* results, HashimotoWork* work);
// hashimoto_batch_<set> walking lanes nonces per generation, lanes one of
// HASHIMOTO_LANE_CHOICES (another does nothing); the same hashes whatever
// the count.
void hashimoto_batch_lanes_avx2(uint32_t lanes, const FullDataset* dataset, const Hash256& header, uint64_t start,
                                uint64_t count, Hash256* results, HashimotoWideWork* work);
void hashimoto_batch_lanes_avx512(uint32_t lanes, const FullDataset* dataset, const Hash256& header, uint64_t start,
                                  uint64_t count, Hash256* results, HashimotoWideWork* work);
// Plain scalar twin; also returns the mix digest when mix_digest is not null.
Hash256 hashimoto_scalar(const FullDataset* dataset, const Hash256& header, uint64_t nonce,
                         Hash256* mix_digest = nullptr);

// Fills words with page p of the dataset (its 32 little-endian words) from
// source, however that holds the dataset.
using PageFetch = void (*)(const void* source, uint64_t page, uint32_t words[32]);
// pre: page_count is non-zero.
// The scalar walk of hashimoto over page_count pages read through fetch;
// hashimoto_scalar is this over a FullDataset.
Hash256 hashimoto_walk_scalar(PageFetch fetch, const void* source, uint64_t page_count, const Hash256& header,
                              uint64_t nonce, Hash256* mix_digest);

}  // namespace orv
