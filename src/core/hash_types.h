// Value types shared by the Ethash core.
#pragma once

#include <cstdint>

#include "orvandelix.h"  // Hash256 crosses the library boundary by value

namespace orv {

// 64 bytes: a Keccak-512 output, a light-cache node or a dataset item. Read as
// sixteen little-endian 32-bit words or eight 64-bit words (x86-64 is
// little-endian, so the in-memory words are the Ethash words).
union alignas(64) Hash512 {
    uint8_t bytes[64];
    uint32_t words[16];
    uint64_t qwords[8];
};
static_assert(sizeof(Hash512) == 64);

}  // namespace orv
