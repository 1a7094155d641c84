// The vector kernels the hashing runs, chosen once at run time: the AVX-512
// set where the processor has AVX-512 F, VL, BW and DQ and the operating
// system saves their registers, else the AVX2 set (the library's minimum).
// The processor probe makes the choice as the library loads (and as the tool
// starts), before any hashing; hashimoto, hashimoto_batch and
// dataset_item_batch call through it.
#pragma once

#include <cstdint>

#include "dataset_item.h"
#include "hashimoto.h"

namespace orv {

enum class KernelSet : uint8_t { avx2 = 0, avx512 = 1 };

using HashimotoOneFn = Hash256 (*)(const FullDataset* dataset, const Hash256& header, uint64_t nonce);
using HashimotoBatchFn = void (*)(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                                  Hash256* results, HashimotoWork* work);
using HashimotoBatchLanesFn = void (*)(uint32_t lanes, const FullDataset* dataset, const Hash256& header,
                                       uint64_t start, uint64_t count, Hash256* results, HashimotoWideWork* work);
using DatasetItemBatchFn = void (*)(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out);

// One set's entry points; every set gives the same results bit for bit.
struct KernelTable {
    KernelSet set;
    const char* name;   // "avx2", "avx512"
    uint32_t lanes;     // nonces its batched hashimoto walks together
    HashimotoOneFn hashimoto_one;
    HashimotoBatchFn hashimoto_batch;
    DatasetItemBatchFn dataset_item_batch;
    HashimotoBatchLanesFn hashimoto_batch_lanes;  // for measuring lane counts
};

// The table of a set; always valid, whether or not this processor runs it.
const KernelTable& kernel_table(KernelSet set);

// pre: the processor and the operating system run set's instructions; no
// thread is hashing. Made by the probe at load; tests switch back and forth.
void kernels_choose(KernelSet set);

// The chosen set's table (the AVX2 one until a choice is made).
const KernelTable& kernels();

// "avx2" or "avx512"; nullptr for another name.
const KernelTable* kernel_table_named(const char* name);

}  // namespace orv
