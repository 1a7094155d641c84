// The pool's difficulty-to-target table. Written out by hand so that the
// pool shares no arithmetic with the miner it checks: a miner that divides
// wrongly cannot agree with it by accident.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "test_pool.h"

namespace orvtool::testing {
namespace {

struct TargetEntry {
    double difficulty;
    const char* target_hex;
};

// Every difficulty is an exact binary fraction, so lookups compare doubles exactly.
constexpr TargetEntry TARGETS[] = {
    {2.0, "000000007fff8000000000000000000000000000000000000000000000000000"},
    {1.0, "00000000ffff0000000000000000000000000000000000000000000000000000"},
    {0.5, "00000001fffe0000000000000000000000000000000000000000000000000000"},
    {0.0009765625, "000003fffc000000000000000000000000000000000000000000000000000000"},      // 2^-10
    {0.00006103515625, "00003fffc0000000000000000000000000000000000000000000000000000000"},  // 2^-14
    {0.0000152587890625, "0000ffff00000000000000000000000000000000000000000000000000000000"},  // 2^-16
    {0.000003814697265625, "0003fffc00000000000000000000000000000000000000000000000000000000"},  // 2^-18
    // 2^-24: one hash in 256 qualifies, so a test can find a share by light evaluation.
    {0.000000059604644775390625, "00ffff0000000000000000000000000000000000000000000000000000000000"},
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

Bytes32 bytes_of_hex(const char* hex) {
    Bytes32 out{};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
    return out;
}

}  // namespace

Bytes32 target_of_difficulty(double difficulty) {
    for (const TargetEntry& entry : TARGETS)
        if (entry.difficulty == difficulty) return bytes_of_hex(entry.target_hex);
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", difficulty);
    throw std::invalid_argument(std::string("the test pool has no target for difficulty ") + text);
}

}  // namespace orvtool::testing
