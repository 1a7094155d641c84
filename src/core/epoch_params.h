// Epoch lengths, per-epoch sizes and seed hashes.
#pragma once

#include <cstdint>

#include "hash_types.h"

namespace orv {

constexpr uint64_t EPOCH_LENGTH = ORVANDELIX_EPOCH_LENGTH;
constexpr uint64_t EPOCH_COUNT = ORVANDELIX_EPOCH_COUNT;

// Generated constant data, indexed by epoch: light cache and full dataset sizes in bytes.
extern const uint64_t CACHE_SIZE_TABLE[EPOCH_COUNT];
extern const uint64_t DATASET_SIZE_TABLE[EPOCH_COUNT];

// Block numbers must stay below EPOCH_LENGTH * EPOCH_COUNT.
inline uint64_t epoch_of_block(uint64_t block_number) { return block_number / EPOCH_LENGTH; }
inline uint64_t cache_size_of_block(uint64_t block_number) { return CACHE_SIZE_TABLE[epoch_of_block(block_number)]; }
inline uint64_t dataset_size_of_block(uint64_t block_number) {
    return DATASET_SIZE_TABLE[epoch_of_block(block_number)];
}

// Seed of the block's epoch: 32 zero bytes, Keccak-256 applied once per epoch.
void seed_hash_of_block(uint64_t block_number, Hash256* out);

// Seeds of epochs 0 to 2047 into out[0..2047]; writes nothing else.
void all_seed_hashes(Hash256* out);

}  // namespace orv
