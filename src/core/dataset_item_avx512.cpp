// Placeholder until the AVX-512 item kernel lands: the AVX2 one.
#include "dataset_item.h"

namespace orv {

void dataset_item_batch_avx512(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out) {
    dataset_item_batch_avx2(cache, start, count, out);
}

Hash512 dataset_item_avx512(const LightCache* cache, uint32_t index) {
    Hash512 item;
    dataset_item_batch_avx512(cache, index, 1, &item);
    return item;
}

}  // namespace orv
