#include "share_target.h"

#include <cmath>
#include <cstring>

namespace orvtool::mine {
namespace {

// Wide enough for 0xffff * 2^(208 + 93): below 2^-40 the target is clamped
// before any division, and a double's mantissa takes 53 of those 93 bits.
constexpr int WIDE_BYTES = 48;
constexpr int CLAMP_EXPONENT = -40;

}  // namespace

std::optional<Hash256> target_of_pool_difficulty(double difficulty) {
    if (!(difficulty > 0) || !std::isfinite(difficulty)) return std::nullopt;
    Hash256 out;
    if (difficulty < std::ldexp(1.0, CLAMP_EXPONENT)) {
        std::memset(out.bytes, 0xff, sizeof out.bytes);
        return out;
    }
    // difficulty = mantissa * 2^exponent with an integer mantissa, so the
    // target is floor(0xffff * 2^(208 - exponent) / mantissa).
    int exponent = 0;
    const double fraction = std::frexp(difficulty, &exponent);
    const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    const int shift = 208 - exponent;

    uint8_t wide[WIDE_BYTES] = {};  // big-endian
    if (shift >= 0) {
        // 0xffff << shift: shift <= 208 + 93, so it fits.
        const int byte = WIDE_BYTES - 1 - shift / 8;
        const uint32_t value = uint32_t{0xffff} << (shift % 8);
        wide[byte] = static_cast<uint8_t>(value);
        wide[byte - 1] = static_cast<uint8_t>(value >> 8);
        wide[byte - 2] = static_cast<uint8_t>(value >> 16);
    } else if (shift > -16) {
        // floor(floor(a / 2^k) / m) = floor(a / (2^k m)).
        const uint32_t value = uint32_t{0xffff} >> -shift;
        wide[WIDE_BYTES - 1] = static_cast<uint8_t>(value);
        wide[WIDE_BYTES - 2] = static_cast<uint8_t>(value >> 8);
    }

    // Long division by the mantissa (below 2^53), a byte at a time.
    unsigned __int128 remainder = 0;
    for (uint8_t& byte : wide) {
        const unsigned __int128 value = remainder << 8 | byte;
        byte = static_cast<uint8_t>(value / mantissa);
        remainder = value % mantissa;
    }
    for (int i = 0; i < WIDE_BYTES - 32; ++i) {
        if (wide[i] != 0) {
            std::memset(out.bytes, 0xff, sizeof out.bytes);
            return out;
        }
    }
    std::memcpy(out.bytes, wide + WIDE_BYTES - 32, 32);
    return out;
}

}  // namespace orvtool::mine
