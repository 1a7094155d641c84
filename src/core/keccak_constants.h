// Constants of Keccak-f[1600] derived at compile time from their definitions in
// FIPS 202 (round constants from the rc(t) LFSR, rotation offsets and the lane
// permutation from the rho and pi step mappings), so no table is typed by hand.
// The AVX2 kernel includes this header too: everything here has internal
// linkage, and the tables are plain arrays, whose indexing calls no library
// function (an AVX2 object would define its copy of one for every caller).
#pragma once

#include <cstdint>

namespace orv::keccak_detail {
namespace {

constexpr int ROUNDS = 24;

// A table built by a constexpr function; read through the plain arrays below.
template <typename T, int N>
struct Table {
    T at[N];
};

// Lane index of (x, y).
constexpr int lane(int x, int y) { return x + 5 * y; }

// rc(t): the output bit of the degree-8 LFSR of FIPS 202, Algorithm 5.
constexpr bool rc_bit(int t) {
    if (t % 255 == 0) return true;
    unsigned r = 0x01;  // R = 10000000, bit i of r is R[i]
    for (int i = 1; i <= t % 255; ++i) {
        // R = 0 || R; R[0] ^= R[8]; R[4] ^= R[8]; R[5] ^= R[8]; R[6] ^= R[8]; R = Trunc8(R)
        r <<= 1;
        const unsigned r8 = (r >> 8) & 1u;
        r ^= r8 | (r8 << 4) | (r8 << 5) | (r8 << 6);
        r &= 0xffu;
    }
    return (r & 1u) != 0;
}

constexpr Table<uint64_t, ROUNDS> make_round_constants() {
    Table<uint64_t, ROUNDS> rc{};
    for (int ir = 0; ir < ROUNDS; ++ir) {
        uint64_t value = 0;
        for (int j = 0; j <= 6; ++j) {
            if (rc_bit(j + 7 * ir)) value |= uint64_t{1} << ((1 << j) - 1);
        }
        rc.at[ir] = value;
    }
    return rc;
}

// rho offsets by lane index (FIPS 202, Algorithm 2).
constexpr Table<int, 25> make_rho_offsets() {
    Table<int, 25> rho{};
    int x = 1, y = 0;
    for (int t = 0; t < 24; ++t) {
        rho.at[lane(x, y)] = ((t + 1) * (t + 2) / 2) % 64;
        const int nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
    }
    return rho;
}

// pi: the lane at (x, y) moves to (y, 2x + 3y); by source lane index.
constexpr Table<int, 25> make_pi_destinations() {
    Table<int, 25> dest{};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) dest.at[lane(x, y)] = lane(y, (2 * x + 3 * y) % 5);
    return dest;
}

constexpr Table<uint64_t, ROUNDS> ROUND_CONSTANT_TABLE = make_round_constants();
constexpr Table<int, 25> RHO_TABLE = make_rho_offsets();
constexpr Table<int, 25> PI_DEST_TABLE = make_pi_destinations();
constexpr const uint64_t (&ROUND_CONSTANTS)[ROUNDS] = ROUND_CONSTANT_TABLE.at;
constexpr const int (&RHO)[25] = RHO_TABLE.at;
constexpr const int (&PI_DEST)[25] = PI_DEST_TABLE.at;

static_assert(ROUND_CONSTANTS[0] == 0x0000000000000001ull);
static_assert(ROUND_CONSTANTS[1] == 0x0000000000008082ull);
static_assert(ROUND_CONSTANTS[23] == 0x8000000080008008ull);
static_assert(RHO[lane(1, 0)] == 1 && RHO[lane(0, 2)] == 3 && RHO[lane(4, 4)] == 14);

}  // namespace
}  // namespace orv::keccak_detail
