// The pool's own verdict on a share: light evaluation over epoch 0 and a
// big-endian comparison with the target.
#pragma once

#include <cstdint>

#include "test_pool.h"

namespace orvtool::testing {

// Epoch 0's seed is all zero bytes; only its jobs can be checked.
bool is_epoch0_seed(const Bytes32& seed);

// Makes the epoch 0 light cache now (about a second, once per process).
void prepare_epoch0();

struct Epoch0Evaluation {
    Bytes32 final_hash;
    Bytes32 mix_digest;
};
Epoch0Evaluation evaluate_epoch0(const Bytes32& header, uint64_t nonce);

// hash <= target, both read as big-endian 256-bit numbers.
bool at_or_below(const Bytes32& hash, const Bytes32& target);

}  // namespace orvtool::testing
