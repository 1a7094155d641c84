// Published epoch 0 evaluations, spelled as a user may type them: with and
// without 0x, in capitals, and the last nonce in decimal (0x1a0a).
#pragma once

namespace orvtool::testing {

struct Vector {
    const char* header;
    const char* nonce;
    const char* final_hash;
};

inline constexpr Vector kVectors[] = {
    {"2a8de2adf89af77358250bf908bf04ba94a6e8c3ba87775564a41d269a05e4ce", "0x4242424242424242",
     "dd47fd2d98db51078356852d7c4014e6a5d6c387c35f40e2875b74a256ed7906"},
    {"0x100cbec5e5ef82991290d0d93d758f19082e71f234cf479192a8b94df6da6bfe", "0x307692cf71b12f6d",
     "ab9b13423cface72cbec8424221651bc2e384ef0f7a560e038fc68c8d8684829"},
    {"E74E5E8688D3C6F17885FA5E64EB6718046B57895A2A24C593593070AB71F5FD", "6666",
     "13c5a668bba6b86ed16098113d9d6a7a5cac1802e9c8f2d57c932d8818375eb7"},
};

}  // namespace orvtool::testing
