// Text forms of the values the command line takes and prints: 32-byte
// hashes in hex, 64-bit numbers in decimal or 0x hex, difficulty targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvandelix.h"

namespace orvtool {

// Exactly 64 hex digits, optionally after "0x". On failure returns nothing
// and, when error is given, says what was wrong with the text.
std::optional<Hash256> parse_hash256(std::string_view text, std::string* error = nullptr);

// A decimal number, or hex after "0x"; no sign, no octal, no overflow.
std::optional<uint64_t> parse_u64(std::string_view text, std::string* error = nullptr);

// The items of a comma list, "0,1,5" -> "0", "1", "5". Empty items stay
// ("", "1,,2", "1,"), for the item's parser to refuse.
std::vector<std::string_view> comma_items(std::string_view text);

// The value of one hex digit in either case, -1 for any other character.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string to_hex(const uint8_t* bytes, size_t length);
inline std::string to_hex(const Hash256& h) { return to_hex(h.bytes, sizeof h.bytes); }

// floor((2^256 - 1) / difficulty) as a big-endian 256-bit number; difficulty >= 1.
Hash256 boundary_of_difficulty(uint64_t difficulty);

// 1234567 -> "1,234,567".
std::string with_thousands(uint64_t value);

// The count and the noun, plural unless one: "1 thread", "2,048 threads".
std::string counted(uint64_t count, const std::string& noun);

// Bytes in binary units: "1.02 GiB", "512 MiB".
std::string human_bytes(uint64_t bytes);

}  // namespace orvtool
