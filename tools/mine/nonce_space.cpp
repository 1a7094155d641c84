/*
 * Treats a 64-bit nonce as a fixed prefix of 0 to 3 bytes above a free miner part. Parsing yields
 * the prefix, nonce_range its bounds, and the last three functions choose a start and tell when
 * the search nears the end.
 */
#include "nonce_space.h"

#include "hex.h"

namespace orvtool::mine {
namespace {

// 3 bytes leave 40 bits. No bytes leave 64, and shifting a uint64_t by 64 is undefined, so callers
// handle length 0 apart.
unsigned miner_bits(const Extranonce& extranonce) { return 8 * (8 - extranonce.length); }

}  // namespace

std::optional<Extranonce> parse_extranonce(std::string_view hex) {
    if (hex.size() % 2 != 0 || hex.size() > 2 * MAX_EXTRANONCE_BYTES) return std::nullopt;
    Extranonce out;
    out.length = static_cast<unsigned>(hex.size() / 2);
    for (unsigned i = 0; i < out.length; ++i) {
        const int high = hex_digit_value(hex[2 * i]);
        const int low = hex_digit_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return out;
}

std::string extranonce_hex(const Extranonce& extranonce) { return to_hex(extranonce.bytes.data(), extranonce.length); }

// The prefix abcd12 gives 0xabcd120000000000 to 0xabcd12ffffffffff.
NonceRange nonce_range(const Extranonce& extranonce) {
    if (extranonce.length == 0) return {};
    const uint64_t first = compose_nonce(extranonce, 0);
    return {first, first + ((uint64_t{1} << miner_bits(extranonce)) - 1)};
}

uint64_t compose_nonce(const Extranonce& extranonce, uint64_t miner_part) {
    uint64_t prefix = 0;
    for (unsigned i = 0; i < extranonce.length; ++i) prefix = prefix << 8 | extranonce.bytes[i];
    return extranonce.length == 0 ? miner_part : prefix << miner_bits(extranonce) | miner_part;
}

std::string miner_part_hex(const Extranonce& extranonce, uint64_t nonce) {
    uint8_t bytes[8];
    for (int i = 7; i >= 0; --i, nonce >>= 8) bytes[i] = static_cast<uint8_t>(nonce);
    return to_hex(bytes + extranonce.length, 8 - extranonce.length);
}

uint64_t start_in_range(const NonceRange& range, uint64_t random_bits) {
    const uint64_t span = range.last - range.first;  // size - 1
    // For the full range span + 1 would wrap to 0 and the modulo would divide by zero.
    return span == UINT64_MAX ? random_bits : range.first + random_bits % (span + 1);
}

uint64_t republish_margin(uint64_t threads, uint64_t batch, uint64_t nonces_per_check) {
    return 2 * threads * batch + 2 * nonces_per_check;
}

bool should_republish(const NonceRange& range, uint64_t start, uint64_t handed_out, uint64_t margin) {
    const uint64_t left = range.last - start;  // nonces after start in the range
    // The first test keeps the subtraction from wrapping. With 49 left and a margin of 20, 29
    // handed out goes on and 30 starts over.
    return handed_out > left || left - handed_out < margin;
}

}  // namespace orvtool::mine
