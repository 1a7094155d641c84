// One evaluation without the DAG: the dataset pages it reads are computed
// from the light cache as they are needed. Slow per hash (128 items each),
// but it answers a single question without building a 1 GiB file.
#pragma once

#include <cstdint>

#include "hash_types.h"
#include "light_cache.h"

namespace orv {

// pre: cache is the epoch's light cache; dataset_size is the epoch's, a
// non-zero multiple of 128.
// The final hash of (header, nonce), equal to hashimoto over the epoch's full
// dataset; also the mix digest when mix_digest is not null.
Hash256 hashimoto_light(const LightCache* cache, uint64_t dataset_size, const Hash256& header, uint64_t nonce,
                        Hash256* mix_digest = nullptr);

}  // namespace orv
