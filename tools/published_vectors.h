// Published Ethash values that `orvandelix verify` checks the library with.
#pragma once

#include <cstdint>

namespace orvtool {

// A seed is 64 hex digits without a prefix, that is 32 bytes.
struct SeedVector {
    uint64_t epoch;
    const char* seed;
};

// Each epoch's seed is the Keccak-256 of the one before, so the entry for 171 holds only if the
// whole chain up to it does.
inline constexpr SeedVector SEED_VECTORS[] = {
    {0, "0000000000000000000000000000000000000000000000000000000000000000"},
    {1, "290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563"},
    {2, "510e4e770828ddbf7f7b00ab00a9f6adaf81c0dc9cc85f1f8249c256942d61d9"},
    {171, "a9b0e0c9aca72c07ba06b5bbdae8b8f69e61878301508473379bb4f71807d707"},
};

// Full-dataset evaluations over epoch 0.
struct HashVector {
    const char* header;
    uint64_t nonce;
    const char* final_hash;
};

// These hold for epoch 0's dataset alone: the same header and nonce give another hash over another
// epoch's. The nonce is a number here, not a string of bytes.
inline constexpr HashVector EPOCH0_HASH_VECTORS[] = {
    {"2a8de2adf89af77358250bf908bf04ba94a6e8c3ba87775564a41d269a05e4ce", 0x4242424242424242,
     "dd47fd2d98db51078356852d7c4014e6a5d6c387c35f40e2875b74a256ed7906"},
    {"100cbec5e5ef82991290d0d93d758f19082e71f234cf479192a8b94df6da6bfe", 0x307692cf71b12f6d,
     "ab9b13423cface72cbec8424221651bc2e384ef0f7a560e038fc68c8d8684829"},
    {"e74e5e8688d3c6f17885fa5e64eb6718046b57895a2a24c593593070ab71f5fd", 0x0000000000001a0a,
     "13c5a668bba6b86ed16098113d9d6a7a5cac1802e9c8f2d57c932d8818375eb7"},
};

}  // namespace orvtool
