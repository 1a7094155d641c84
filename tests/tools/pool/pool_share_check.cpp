#include "pool_share_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/epoch_params.h"
#include "core/hashimoto.h"
#include "core/hashimoto_light.h"
#include "storage/dag_file.h"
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

std::string epoch0_dag_file_in_home(const std::string& home) {
    return home + "/.tindleharrow/" + orv::dag_file_name(0, Hash256{});
}

Epoch0DagFile::Epoch0DagFile(const std::string& path) {
    const uint64_t cache_size = orv::cache_size_of_block(0);
    const uint64_t dataset_size = orv::dataset_size_of_block(0);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("test pool: cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != orv::dag_file_size_of_epoch(0)) {
        ::close(fd);
        throw std::runtime_error("test pool: " + path + " is not the length of an epoch 0 DAG file");
    }
    length_ = static_cast<size_t>(st.st_size);
    map_ = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        throw std::runtime_error("test pool: cannot map " + path + ": " + std::strerror(errno));
    }
    if (!orv::dag_header_valid(static_cast<const uint8_t*>(map_), 0, Hash256{}, cache_size, dataset_size)) {
        ::munmap(map_, length_);
        throw std::runtime_error("test pool: " + path + " has no valid epoch 0 header");
    }
    dataset_offset_ = orv::dag_dataset_offset(cache_size);
}

Epoch0DagFile::~Epoch0DagFile() {
    if (map_ != nullptr) ::munmap(map_, length_);
}

Epoch0Evaluation Epoch0DagFile::evaluate(const Bytes32& header, uint64_t nonce) const {
    const uint64_t dataset_size = orv::dataset_size_of_block(0);
    // Only read through the pointer: the mapping is read-only.
    orv::FullDataset dataset{dataset_size / orv::PAGE_BYTES,
                             reinterpret_cast<orv::Hash512*>(static_cast<uint8_t*>(map_) + dataset_offset_), dataset_size};
    Hash256 mix;
    const Hash256 final_hash = orv::hashimoto_scalar(&dataset, hash_of(header), nonce, &mix);
    return {bytes_of(final_hash), bytes_of(mix)};
}

bool at_or_below(const Bytes32& hash, const Bytes32& target) {
    return std::memcmp(hash.data(), target.data(), hash.size()) <= 0;
}

}  // namespace orvtool::testing
