// The FNV mixing step of Ethash and an exact multiply-based remainder.
// Included by the AVX2 kernels too, so every function here is static: each
// object keeps its own copy, and a copy built for AVX2 can never be the one
// that baseline code (which runs before the processor check) links to.
#pragma once

#include <cstdint>

namespace orv {

constexpr uint32_t FNV_PRIME = 0x01000193;

static inline uint32_t fnv(uint32_t a, uint32_t b) { return (a * FNV_PRIME) ^ b; }

// x % divisor for any 32-bit x and 1 <= divisor < 2^32, without a division:
// with m = floor((2^64 - 1) / divisor) + 1, the remainder is the high 64 bits
// of (m * x mod 2^64) * divisor (Lemire, Kaser, Kurz 2019). Ethash takes
// remainders by node and page counts below 2^32 on every parent and page read.
struct FastMod {
    uint64_t multiplier;
    uint64_t divisor;
};

static inline FastMod fast_mod_make(uint64_t divisor) { return FastMod{UINT64_MAX / divisor + 1, divisor}; }

static inline uint32_t fast_mod(const FastMod& m, uint32_t x) {
    const uint64_t low = m.multiplier * x;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * m.divisor) >> 64);
}

}  // namespace orv
