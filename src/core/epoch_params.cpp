/*
 * Walks one Keccak-256 chain of seeds, afresh from zero for a single block or once through for the
 * whole table.
 */
#include "epoch_params.h"

#include <cstring>

#include "keccak.h"

namespace orv {

void seed_hash_of_block(uint64_t block_number, Hash256* out) {
    std::memset(out->bytes, 0, sizeof out->bytes);
    for (uint64_t e = epoch_of_block(block_number); e > 0; --e) *out = keccak256(out->bytes, sizeof out->bytes);
}

void all_seed_hashes(Hash256* out) {
    Hash256 seed{};
    for (uint64_t e = 0; e < EPOCH_COUNT; ++e) {
        // Stored before hashing, so out[0] stays all zeros.
        out[e] = seed;
        seed = keccak256(seed.bytes, sizeof seed.bytes);
    }
}

}  // namespace orv
