/*
 * Computes the final hash and mix digest of a header and nonce for epoch 0, either from the light
 * cache or from the dataset inside a mapped DAG file. Both ways convert the pool's byte arrays to
 * the library's hash type and back. The file is mapped and its header checked once, on
 * construction, and evaluations then read from that view until the object goes.
 */
#include "pool_share_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/epoch_params.h"
#include "core/hashimoto.h"
#include "core/hashimoto_light.h"
#include "storage/dag_file.h"
#include "support/epoch0_cache.h"

namespace orvtool::testing {
namespace {

// A plain copy in the same byte order; nothing is reversed on the way in or out.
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

std::string epoch0_dag_file_in_home(const std::string& home) {
    return home + "/.tindleharrow/" + orv::dag_file_name(0, Hash256{});
}

Epoch0DagFile::Epoch0DagFile(const std::string& path) {
    const uint64_t cache_size = orv::cache_size_of_block(0);
    const uint64_t dataset_size = orv::dataset_size_of_block(0);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("test pool: cannot open " + path + ": " + std::strerror(errno));
    // The view fails for a file shorter than an epoch 0 DAG file.
    const int status = orv::platform::file_view_open(fd, 0, orv::dag_file_size_of_epoch(0), &view_);
    ::close(fd);
    // The status is looked at only after the descriptor is closed, so a failed mapping does not
    // leak it.
    if (status != 0) throw std::runtime_error("test pool: cannot map " + path + " as an epoch 0 DAG file");
    if (!orv::dag_header_valid(view_.data, 0, Hash256{}, cache_size, dataset_size)) {
        // A constructor that throws gets no destructor call, so the view has to be closed here.
        orv::platform::file_view_close(&view_);
        throw std::runtime_error("test pool: " + path + " has no valid epoch 0 header");
    }
}

Epoch0DagFile::~Epoch0DagFile() { orv::platform::file_view_close(&view_); }

Epoch0Evaluation Epoch0DagFile::evaluate(const Bytes32& header, uint64_t nonce) const {
    // The dataset lies behind the cache in the file, so its offset follows from the cache size.
    // The struct points into the view and copies nothing.
    const uint64_t dataset_size = orv::dataset_size_of_block(0);
    // Only read through the pointer: the view is read-only.
    orv::FullDataset dataset{dataset_size / orv::PAGE_BYTES,
                             const_cast<orv::Hash512*>(reinterpret_cast<const orv::Hash512*>(
                                 view_.data + orv::dag_dataset_offset(orv::cache_size_of_block(0)))),
                             dataset_size};
    Hash256 mix;
    const Hash256 final_hash = orv::hashimoto_scalar(&dataset, hash_of(header), nonce, &mix);
    return {bytes_of(final_hash), bytes_of(mix)};
}

bool at_or_below(const Bytes32& hash, const Bytes32& target) {
    // memcmp compares unsigned bytes from the first on, which is the order of big-endian numbers.
    // Equality counts as a hit: against a target of 00ffff and zeros, the same bytes pass and 0100
    // fails.
    return std::memcmp(hash.data(), target.data(), hash.size()) <= 0;
}

}  // namespace orvtool::testing
