/*
 * Turns command-line text into hashes and 64-bit numbers, and turns values back into text for
 * output. Both number parsers strip an optional 0x through one helper and judge characters with
 * hex_digit_value. On failure they return nothing and pass a message to set, which ignores a null
 * error pointer. The functions share no state, so calls may come in any order.
 */
#include "hex.h"

#include <cstdio>

namespace orvtool {
namespace {

// Takes off one prefix only: "0x0x1" leaves "0x1", whose x the parsers refuse. A bare "0x" leaves
// an empty view.
std::string_view strip_0x(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    return text;
}

// 'text', built without "literal" + std::string, which trips GCC 12's -Wrestrict.
std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out += text;
    out += '\'';
    return out;
}

void set(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
}

}  // namespace

std::optional<Hash256> parse_hash256(std::string_view text, std::string* error) {
    const std::string_view digits = strip_0x(text);
    for (size_t i = 0; i < digits.size(); ++i) {
        // Characters are checked before the length, so a stray one is named even when the count is
        // wrong too. Positions start at 1 after the prefix: "0x12g" reports digit 3.
        if (hex_digit_value(digits[i]) < 0) {
            set(error, "expected 64 hex digits, found " + quoted(digits.substr(i, 1)) + " at digit " +
                           std::to_string(i + 1));
            return std::nullopt;
        }
    }
    if (digits.size() != 64) {
        set(error, "expected 64 hex digits (32 bytes), got " + std::to_string(digits.size()));
        return std::nullopt;
    }
    Hash256 out;
    for (size_t i = 0; i < 32; ++i)
        out.bytes[i] = static_cast<uint8_t>(hex_digit_value(digits[2 * i]) << 4 | hex_digit_value(digits[2 * i + 1]));
    return out;
}

std::optional<uint64_t> parse_u64(std::string_view text, std::string* error) {
    const std::string_view digits = strip_0x(text);
    // A changed length means a prefix was there, and that alone picks the base: "010" is ten,
    // "0x10" sixteen.
    const bool hex = digits.size() != text.size();
    const uint64_t base = hex ? 16 : 10;
    if (digits.empty()) {
        set(error, "expected a number, got " + quoted(text));
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : digits) {
        const int d = hex_digit_value(c);
        // hex_digit_value takes a to f in any base, so the comparison with base is what refuses
        // "1a" as decimal.
        if (d < 0 || static_cast<uint64_t>(d) >= base) {
            set(error, "expected a decimal number or 0x followed by hex digits, got " + quoted(text));
            return std::nullopt;
        }
        // Tested before multiplying, as the product could wrap. In decimal, 1844674407370955161
        // may still take a 5, giving UINT64_MAX, but not a 6.
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / base) {
            set(error, quoted(text) + " does not fit in 64 bits");
            return std::nullopt;
        }
        value = value * base + static_cast<uint64_t>(d);
    }
    return value;
}

std::vector<std::string_view> comma_items(std::string_view text) {
    std::vector<std::string_view> items;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // The items are views into text, which must outlive them. After a trailing comma start
        // equals text.size(), which substr accepts, giving the empty last item.
        items.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return items;
        start = comma + 1;
    }
}

std::string to_hex(const uint8_t* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

Hash256 boundary_of_difficulty(uint64_t difficulty) {
    // Schoolbook long division of the all-ones number, one byte at a time
    // from the most significant; the remainder stays below difficulty, so
    // remainder * 256 + 255 fits in 128 bits.
    Hash256 out{};
    // With difficulty 256 the first byte is 255 / 256 = 0, remainder 255; the next is 65535 / 256
    // = 255, so the result is 00 ff ff and so on. A difficulty of 0 would divide by zero.
    unsigned __int128 remainder = 0;
    for (uint8_t& byte : out.bytes) {
        const unsigned __int128 value = remainder << 8 | 0xff;
        byte = static_cast<uint8_t>(value / difficulty);
        remainder = value % difficulty;
    }
    return out;
}

std::string with_thousands(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: in 1234567 before the 2 (six
        // left) and the 5 (three left). The test on i keeps "123" from starting with one.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string counted(uint64_t count, const std::string& noun) {
    return with_thousands(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string human_bytes(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at TiB, so larger values just grow in that unit. The unit is chosen before rounding:
    // 1048575 bytes print as "1024.00 KiB".
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.2f %s", value, kUnits[unit]);
    return text;
}

}  // namespace orvtool
