// An epoch's full dataset computed in memory with several threads, for tests
// and benchmarks that evaluate nonces over the real data (1 GiB at epoch 0).
#pragma once

#include <cstdint>

#include "core/hashimoto.h"
#include "core/light_cache.h"

namespace orv::testing {

struct InMemoryDataset {
    LightCache cache;
    FullDataset dataset;  // data is null if the memory could not be had
};

// Builds the light cache and every item of the block's epoch; threads = 0
// means one per processor.
InMemoryDataset in_memory_dataset_make(uint64_t block_number, unsigned threads = 0);
void in_memory_dataset_release(InMemoryDataset* d);

// The epoch 0 dataset, built on first use and kept for the life of the process.
const InMemoryDataset& epoch0_dataset();

}  // namespace orv::testing
