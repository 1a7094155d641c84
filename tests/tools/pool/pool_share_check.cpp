/*
 * Evaluates a header and nonce with the light method over one shared epoch 0 cache and compares
 * hashes with targets byte by byte. prepare_epoch0 only touches that cache, so that a later
 * evaluate_epoch0 need not build it.
 */
#include "pool_share_check.h"

#include <algorithm>
#include <cstring>

#include "core/epoch_params.h"
#include "core/hashimoto_light.h"
#include "support/epoch0_cache.h"

namespace orvtool::testing {
namespace {

Hash256 hash_of(const Bytes32& bytes) {
    Hash256 out;
    std::memcpy(out.bytes, bytes.data(), bytes.size());
    return out;
}

Bytes32 bytes_of(const Hash256& hash) {
    Bytes32 out;
    std::memcpy(out.data(), hash.bytes, out.size());
    return out;
}

}  // namespace

bool is_epoch0_seed(const Bytes32& seed) {
    return std::all_of(seed.begin(), seed.end(), [](uint8_t b) { return b == 0; });
}

void prepare_epoch0() { (void)orv::testing::epoch0_cache(); }

Epoch0Evaluation evaluate_epoch0(const Bytes32& header, uint64_t nonce) {
    Hash256 mix;
    const Hash256 final_hash = orv::hashimoto_light(&orv::testing::epoch0_cache(), orv::dataset_size_of_block(0),
                                                    hash_of(header), nonce, &mix);
    return {bytes_of(final_hash), bytes_of(mix)};
}

bool at_or_below(const Bytes32& hash, const Bytes32& target) {
    // memcmp compares unsigned bytes from the first one on, which is big-endian order; an equal
    // hash passes.
    return std::memcmp(hash.data(), target.data(), hash.size()) <= 0;
}

}  // namespace orvtool::testing
