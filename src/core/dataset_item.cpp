// dataset_item and dataset_item_batch, the names the library and the tool
// call: the kernel set the processor probe chose. Each variant carries its
// instruction set in its name.
#include "dataset_item.h"

#include "kernel_dispatch.h"

namespace orv {

Hash512 dataset_item(const LightCache* cache, uint32_t index) {
    Hash512 item;
    kernels().dataset_item_batch(cache, index, 1, &item);
    return item;
}

void dataset_item_batch(const LightCache* cache, uint32_t start, uint32_t count, Hash512* out) {
    kernels().dataset_item_batch(cache, start, count, out);
}

}  // namespace orv
