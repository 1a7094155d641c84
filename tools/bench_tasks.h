// What the tool's own threads measure in a slice of `orvandelix bench`
// (bench_crew.h): the read bound's chase, the compute ceiling in cache, and
// a search over the loaded dataset through one of the tool's linked kernel
// sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_crew.h"
#include "host_support/host_support.h"
#include "read_bound.h"

namespace orvtool {

// The ceiling's dataset: small enough to stay in each core's L2, so that no
// page read of the evaluation waits on memory.
inline constexpr uint64_t CEILING_DATASET_BYTES = uint64_t{64} << 10;

// Random words, as a dataset's items look to the evaluation.
class CachedDataset {
public:
    CachedDataset();
    const orv::FullDataset* view() const { return &view_; }

private:
    std::vector<orv::Hash512> items_;
    orv::FullDataset view_{};
};

// One crew thread's buffers for hashimoto_batch, allocated once per thread
// count.
struct HashLane {
    std::vector<Hash256> results;
    std::unique_ptr<orv::HashimotoWork> work;
};

// A lane per thread, each taking up to batch nonces a call; raises
// ToolError when memory cannot be had.
std::vector<HashLane> hash_lanes(unsigned threads, uint64_t batch);

// pre: lanes is one of READ_BOUND_LANES. Pages read.
SliceTask bound_task(const ReadRegion& region, unsigned lanes);

// Hashes of batch nonces a call over the cached dataset.
SliceTask ceiling_task(const CachedDataset& dataset, orv::HashimotoBatchFn kernel, uint64_t batch,
                       std::vector<HashLane>& lanes);

// A search over dataset as the library's workers run one: each thread claims
// the next batch of nonces from next_nonce, hashes it and compares every
// final hash with the bench job's boundary. Hashes.
SliceTask search_task(const orv::FullDataset& dataset, orv::HashimotoBatchFn kernel, uint64_t batch,
                      std::atomic<uint64_t>& next_nonce, std::vector<HashLane>& lanes);

}  // namespace orvtool
