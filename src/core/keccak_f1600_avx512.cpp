// Keccak-f[1600] on eight states at once: one 512-bit vector per lane,
// holding that lane of all eight states. Built with AVX-512; the kernels run
// the same rounds from keccak_round_avx512.h, and the tests check them
// through this one against the scalar twin.
#include "avx512_intrinsics.h"

#include "keccak_round_avx512.h"
#include "keccak_x8.h"

namespace orv {

void keccak_f1600_x8_avx512(KeccakState8* state) {
    __m512i a[25];
    for (int i = 0; i < 25; ++i) a[i] = _mm512_load_si512(state->lanes[i]);
    rounds_x8(a, 0, ROUNDS / 2);
    for (int i = 0; i < 25; ++i) _mm512_store_si512(state->lanes[i], a[i]);
}

}  // namespace orv
