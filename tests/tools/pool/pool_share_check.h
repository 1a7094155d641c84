// The pool's own verdict on a share: light evaluation over epoch 0 and a
// big-endian comparison with the target.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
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

// The epoch 0 dataset of a DAG file that the library wrote (its header
// checked), mapped read-only, for a pool that must keep up with a miner that
// finds hundreds of shares a second: the light evaluation reads the cache
// 32,768 times a share (milliseconds), this 64 pages. The same hashes as the
// light evaluation wherever the file is right, which its own tests check.
class Epoch0DagFile {
public:
    // Throws std::runtime_error naming the file and what is wrong with it.
    explicit Epoch0DagFile(const std::string& path);
    ~Epoch0DagFile();
    Epoch0DagFile(const Epoch0DagFile&) = delete;
    Epoch0DagFile& operator=(const Epoch0DagFile&) = delete;

    Epoch0Evaluation evaluate(const Bytes32& header, uint64_t nonce) const;

private:
    orv::platform::FileView view_;
};

// hash <= target, both read as big-endian 256-bit numbers.
bool at_or_below(const Bytes32& hash, const Bytes32& target);

}  // namespace orvtool::testing
