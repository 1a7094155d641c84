// Keccak-f[1600] on one state, plain 64-bit code. Each round, theta's column
// sums too, is written out lane by lane (the index sequences unroll at compile
// time) so that the 25 lanes live in registers, every rotation has a constant
// count, and a sanitizer build, which unrolls no loop, has no index to check
// at run time (with theta's two loops left in, it made the light cache at half
// the speed).
#include <utility>

#include "keccak.h"
#include "keccak_constants.h"
#include "keccak_x4.h"
#include "keccak_x8.h"

namespace orv {
namespace {

using namespace keccak_detail;

template <int N>
inline uint64_t rotl(uint64_t v) {
    if constexpr (N == 0) return v;
    else return (v << N) | (v >> (64 - N));
}

template <size_t... X>
inline void theta_columns(const uint64_t (&a)[25], uint64_t (&d)[5], std::index_sequence<X...>) {
    uint64_t c[5];
    ((c[X] = a[X] ^ a[X + 5] ^ a[X + 10] ^ a[X + 15] ^ a[X + 20]), ...);
    ((d[X] = c[(X + 4) % 5] ^ rotl<1>(c[(X + 1) % 5])), ...);
}

template <size_t... I>
inline void round_lanes(uint64_t (&a)[25], uint64_t rc, std::index_sequence<I...>) {
    uint64_t d[5], b[25];
    theta_columns(a, d, std::make_index_sequence<5>{});
    ((b[PI_DEST[I]] = rotl<RHO[I]>(a[I] ^ d[I % 5])), ...);
    ((a[I] = b[I] ^ (~b[(I / 5) * 5 + (I % 5 + 1) % 5] & b[(I / 5) * 5 + (I % 5 + 2) % 5])), ...);
    a[0] ^= rc;
}

}  // namespace

void keccak_f1600_scalar(uint64_t lanes[25]) {
    uint64_t a[25];
    for (int i = 0; i < 25; ++i) a[i] = lanes[i];
    for (int r = 0; r < ROUNDS; ++r) round_lanes(a, ROUND_CONSTANTS[r], std::make_index_sequence<25>{});
    for (int i = 0; i < 25; ++i) lanes[i] = a[i];
}

namespace {

template <int WAYS>
void permute_each(uint64_t (&lanes)[25][WAYS]) {
    for (int k = 0; k < WAYS; ++k) {
        uint64_t one[25];
        for (int i = 0; i < 25; ++i) one[i] = lanes[i][k];
        keccak_f1600_scalar(one);
        for (int i = 0; i < 25; ++i) lanes[i][k] = one[i];
    }
}

}  // namespace

void keccak_f1600_x4_scalar(KeccakState4* state) { permute_each<4>(state->lanes); }
void keccak_f1600_x8_scalar(KeccakState8* state) { permute_each<8>(state->lanes); }

}  // namespace orv
