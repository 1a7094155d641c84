// hashimoto and hashimoto_batch, the names the library calls, are the AVX2
// kernel, for the same reason as dataset_item (see dataset_item.cpp).
#include "hashimoto.h"

namespace orv {

Hash256 hashimoto(const FullDataset* dataset, const Hash256& header, uint64_t nonce) {
    return hashimoto_avx2(dataset, header, nonce);
}

void hashimoto_batch(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                     Hash256* results, HashimotoWork* work) {
    hashimoto_batch_avx2(dataset, header, start, count, results, work);
}

}  // namespace orv
