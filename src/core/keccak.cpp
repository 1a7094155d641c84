// Sponge steps and the one-block Keccak-256 / Keccak-512 hashes.
#include "keccak.h"

#include <cstring>

namespace orv {

void keccak_zero(KeccakState* state) { std::memset(state->lanes, 0, sizeof state->lanes); }

void keccak_absorb(KeccakState* state, size_t offset, const void* bytes, size_t length) {
    auto* s = reinterpret_cast<uint8_t*>(state->lanes);
    const auto* in = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) s[offset + i] ^= in[i];
}

void keccak_set(KeccakState* state, size_t offset, const void* bytes, size_t length) {
    if (length == 0) return;  // an empty message may come as a null pointer
    std::memcpy(reinterpret_cast<uint8_t*>(state->lanes) + offset, bytes, length);
}

void keccak_permute(KeccakState* state) { keccak_f1600_scalar(state->lanes); }

void keccak_extract(const KeccakState* state, size_t offset, void* out, size_t length) {
    std::memcpy(out, reinterpret_cast<const uint8_t*>(state->lanes) + offset, length);
}

namespace {

// Absorbing into a zero state is a copy; the two pad bytes land on bytes that
// are still zero because the message is shorter than rate - 1.
inline void one_block(KeccakState* state, size_t rate, const void* first, size_t first_length,
                      const void* second, size_t second_length) {
    static constexpr uint8_t PAD_FIRST = 0x01, PAD_LAST = 0x80;
    keccak_zero(state);
    keccak_set(state, 0, first, first_length);
    if (second_length != 0) keccak_set(state, first_length, second, second_length);
    keccak_set(state, first_length + second_length, &PAD_FIRST, 1);
    keccak_set(state, rate - 1, &PAD_LAST, 1);
    keccak_permute(state);
}

}  // namespace

Hash256 keccak256(const void* bytes, size_t length) { return keccak256_2(bytes, length, nullptr, 0); }

Hash256 keccak256_2(const void* first, size_t first_length, const void* second, size_t second_length) {
    KeccakState state;
    one_block(&state, KECCAK256_RATE, first, first_length, second, second_length);
    Hash256 out;
    keccak_extract(&state, 0, out.bytes, sizeof out.bytes);
    return out;
}

Hash512 keccak512(const void* bytes, size_t length) {
    KeccakState state;
    one_block(&state, KECCAK512_RATE, bytes, length, nullptr, 0);
    Hash512 out;
    keccak_extract(&state, 0, out.bytes, sizeof out.bytes);
    return out;
}

}  // namespace orv
