// Placeholder until the AVX-512 search kernel lands: the AVX2 one.
#include "hashimoto.h"

namespace orv {

void hashimoto_batch_avx512(const FullDataset* dataset, const Hash256& header, uint64_t start, uint64_t count,
                            Hash256* results, HashimotoWork* work) {
    hashimoto_batch_avx2(dataset, header, start, count, results, work);
}

Hash256 hashimoto_avx512(const FullDataset* dataset, const Hash256& header, uint64_t nonce) {
    return hashimoto_avx2(dataset, header, nonce);
}

}  // namespace orv
