// Built for the baseline instruction set: the tables only hold addresses of
// the kernels, which run only once the probe has chosen them.
#include "kernel_dispatch.h"

#include <atomic>
#include <cstring>

namespace orv {
namespace {

constexpr KernelTable AVX2_TABLE{KernelSet::avx2,     "avx2",
                                 HASHIMOTO_LANES_AVX2, hashimoto_avx2,
                                 hashimoto_batch_avx2, dataset_item_batch_avx2,
                                 hashimoto_batch_lanes_avx2};
constexpr KernelTable AVX512_TABLE{KernelSet::avx512,     "avx512",
                                   HASHIMOTO_LANES_AVX512, hashimoto_avx512,
                                   hashimoto_batch_avx512, dataset_item_batch_avx512,
                                   hashimoto_batch_lanes_avx512};

// Constant-initialised, so it holds the AVX2 table before any constructor runs.
std::atomic<const KernelTable*> g_chosen{&AVX2_TABLE};

}  // namespace

const KernelTable& kernel_table(KernelSet set) { return set == KernelSet::avx512 ? AVX512_TABLE : AVX2_TABLE; }

void kernels_choose(KernelSet set) { g_chosen.store(&kernel_table(set), std::memory_order_release); }

const KernelTable& kernels() { return *g_chosen.load(std::memory_order_acquire); }

const KernelTable* kernel_table_named(const char* name) {
    for (const KernelTable* t : {&AVX2_TABLE, &AVX512_TABLE})
        if (std::strcmp(t->name, name) == 0) return t;
    return nullptr;
}

}  // namespace orv
