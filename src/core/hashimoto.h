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

// Lanes evaluated together inside hashimoto_batch. Enough pages in flight to
// cover the memory latency, few enough that the mixes stay in L1.
constexpr uint32_t HASHIMOTO_CHUNK = 32;

// Work areas of one chunk of lanes; owned by the caller so that no evaluation
// allocates and no stack array grows with the lane count.
struct HashimotoWork {
    alignas(64) uint32_t mix[HASHIMOTO_CHUNK][32];
    alignas(64) Hash512 seed[HASHIMOTO_CHUNK];
    alignas(64) uint32_t compressed[HASHIMOTO_CHUNK][8];
    uint64_t nonce[HASHIMOTO_CHUNK];
    uint32_t page[HASHIMOTO_CHUNK];
};

// Final hash of (header, nonce). dataset->page_count must be non-zero.
Hash256 hashimoto(const FullDataset* dataset, const Hash256& header, uint64_t nonce);

// Final hashes of nonces start .. start + count - 1 (wrapping at 2^64) into
// results[0 .. count - 1]; each equals hashimoto of its nonce. count may be 0.
void hashimoto_batch(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                     Hash256* results, HashimotoWork* work);

// The variants behind the two (hashimoto.cpp picks one).
Hash256 hashimoto_avx2(const FullDataset* dataset, const Hash256& header, uint64_t nonce);
void hashimoto_batch_avx2(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                          Hash256* results, HashimotoWork* work);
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
