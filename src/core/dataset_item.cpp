// dataset_item and dataset_item_batch, the names the library and the tool
// call, are the AVX2 kernel: the library runs only where orvandelix_compat
// reports AVX2. Each variant carries its instruction set in its name.
#include "dataset_item.h"

namespace orv {

Hash512 dataset_item(const LightCache* cache, uint32_t index) { return dataset_item_avx2(cache, index); }

void dataset_item_batch(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out) {
    dataset_item_batch_avx2(cache, start, count, out);
}

}  // namespace orv
