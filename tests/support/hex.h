// Hex helpers for test vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::testing {

// Expects an even number of hex digits without a 0x prefix: characters are not checked, and an odd
// last digit is dropped. "4F" gives 4 and 'F' - 'A' + 10 = 15, hence the byte 0x4f.
inline std::vector<uint8_t> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        return static_cast<uint8_t>(c - 'A' + 10);
    };
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return out;
}

inline std::string to_hex(const void* bytes, size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Prints the object's bytes in memory order, so on a little-endian machine the uint16_t 0x1234
// gives "3412".
template <typename T>
std::string to_hex(const T& value) {
    return to_hex(&value, sizeof value);
}

// Bytes 0, 1, 2, ... n - 1.
inline std::vector<uint8_t> counting_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    // The cast wraps after 255: byte 256 is 0 again.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
    return out;
}

}  // namespace orv::testing
