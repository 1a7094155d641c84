// Keccak-f[1600] on several interleaved states cut into small pieces, for a
// kernel that runs the permutation between page steps of its walk. A round
// is six pieces: theta's column parities, then each of the five output
// planes (rho, pi, chi, and iota on the first). A piece is a few dozen
// instructions, so the processor's reorder window always holds the walk's
// next page steps beside it and keeps their reads going; a whole round or
// two at a time would fill the window and let the reads run dry.
//
// Ops gives the vector type and its operations: Vec, vxor(a, b),
// xor3(a, b, c), xor_andnot(a, b, c) = a ^ (~b & c), rol<N>(v), splat(u64).
// Everything here has internal linkage.
#pragma once

#include <cstdint>
#include <utility>

#include "keccak_constants.h"

namespace orv {
namespace {

// PER_STEP pieces (a divisor of 6) run per step.
template <class Ops, int PER_STEP = 1>
struct KeccakPieces {
    using Vec = typename Ops::Vec;
    static constexpr int PIECES_PER_ROUND = 6;
    static_assert(PIECES_PER_ROUND % PER_STEP == 0);
    static constexpr int STEPS = keccak_detail::ROUNDS * PIECES_PER_ROUND / PER_STEP;

    // The state (the lanes, after the last piece, in a), the other half of
    // the round's double buffer, and theta's five column terms.
    struct State {
        Vec a[25];
        Vec e[25];
        Vec d[5];
    };

    static constexpr int pi_source(int out) {
        for (int i = 0; i < 25; ++i)
            if (keccak_detail::PI_DEST[i] == out) return i;
        return -1;
    }

    static void theta(const Vec* s, Vec* d) {
        Vec c[5];
        for (int x = 0; x < 5; ++x) c[x] = Ops::xor3(Ops::xor3(s[x], s[x + 5], s[x + 10]), s[x + 15], s[x + 20]);
        for (int x = 0; x < 5; ++x) d[x] = Ops::vxor(c[(x + 4) % 5], Ops::template rol<1>(c[(x + 1) % 5]));
    }

    template <int Y>
    static void plane(const Vec* s, const Vec* d, Vec* out, uint64_t rc) {
        Vec b[5];
        [&]<int... X>(std::integer_sequence<int, X...>) {
            ((b[X] = Ops::template rol<keccak_detail::RHO[pi_source(X + 5 * Y)]>(
                  Ops::vxor(s[pi_source(X + 5 * Y)], d[pi_source(X + 5 * Y) % 5]))),
             ...);
        }(std::make_integer_sequence<int, 5>{});
        for (int x = 0; x < 5; ++x) out[x + 5 * Y] = Ops::xor_andnot(b[x], b[(x + 1) % 5], b[(x + 2) % 5]);
        if constexpr (Y == 0) out[0] = Ops::vxor(out[0], Ops::splat(rc));
    }

    // Step i (0 .. STEPS - 1, in order) of the permutation of st->a.
    static void step(State* st, int i) {
        for (int p = 0; p < PER_STEP; ++p) piece(st, i * PER_STEP + p);
    }

    static void piece(State* st, int step) {
        const int round = step / PIECES_PER_ROUND;
        // Even rounds go from a to e, odd ones back: 24 rounds end in a.
        const Vec* s = round % 2 == 0 ? st->a : st->e;
        Vec* out = round % 2 == 0 ? st->e : st->a;
        const uint64_t rc = keccak_detail::ROUND_CONSTANTS[round];
        switch (step % PIECES_PER_ROUND) {
            case 0: theta(s, st->d); break;
            case 1: plane<0>(s, st->d, out, rc); break;
            case 2: plane<1>(s, st->d, out, rc); break;
            case 3: plane<2>(s, st->d, out, rc); break;
            case 4: plane<3>(s, st->d, out, rc); break;
            default: plane<4>(s, st->d, out, rc); break;
        }
    }
};

}  // namespace
}  // namespace orv
