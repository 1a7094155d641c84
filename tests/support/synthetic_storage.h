// A loaded-looking storage descriptor over a small dataset of random pages,
// for search tests that need fast evaluations (and run under sanitizers)
// rather than real Ethash data. Hashes over it are still exact: hashimoto
// reads only the dataset record.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "orvandelix.h"
#include "storage/dag_storage.h"
#include "platform/platform.h"

namespace orv::testing {

class SyntheticStorage {
public:
    // page_count pages of 128 bytes from a seeded generator; an odd count
    // keeps the page index reduction honest.
    explicit SyntheticStorage(uint64_t page_count = 4099, uint64_t seed = 1) {
        const uint64_t bytes = page_count * PAGE_BYTES;
        data_ = static_cast<Hash512*>(platform::aligned_allocate(128, bytes));
        std::mt19937_64 random(seed);
        auto* words = reinterpret_cast<uint64_t*>(data_);
        for (uint64_t i = 0; i < bytes / 8; ++i) words[i] = random();
        std::memset(&storage_, 0, sizeof storage_);
        storage_.status = STORAGE_OK;
        storage_.dataset = FullDataset{page_count, data_, bytes};
    }
    ~SyntheticStorage() { platform::aligned_release(data_); }
    SyntheticStorage(const SyntheticStorage&) = delete;
    SyntheticStorage& operator=(const SyntheticStorage&) = delete;

    DagStorage* get() { return &storage_; }

private:
    Hash512* data_ = nullptr;
    DagStorage storage_{};
};

// A descriptor whose load failed: status set, no dataset.
inline DagStorage failed_storage() {
    DagStorage s{};
    s.status = STORAGE_OPEN_FAILED;
    return s;
}

}  // namespace orv::testing
