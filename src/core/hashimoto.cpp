// hashimoto and hashimoto_batch, the names the library calls: the kernel set
// the processor probe chose.
#include "hashimoto.h"

#include "kernel_dispatch.h"

namespace orv {

Hash256 hashimoto(const FullDataset* dataset, const Hash256& header, uint64_t nonce) {
    return kernels().hashimoto_one(dataset, header, nonce);
}

void hashimoto_batch(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                     Hash256* results, HashimotoWork* work) {
    kernels().hashimoto_batch(dataset, header, start, count, results, work);
}

}  // namespace orv
