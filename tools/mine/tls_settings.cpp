/*
 * Turns a certificate fingerprint typed as an option into 32 bytes, and such bytes back into text.
 * Parsing is one pass that counts hex digits, and that count decides which byte is filled, where a
 * colon may stand and whether the length is right. Colons are all or nothing: one colon anywhere
 * makes them required between all bytes.
 */
#include "tls_settings.h"

#include "hex.h"

namespace orvtool::mine {

std::optional<CertificateFingerprint> parse_fingerprint(const std::string& text, std::string* error) {
    const std::string form = "--pool-fingerprint takes the certificate's SHA-256: 64 hex digits, colons allowed";
    CertificateFingerprint fingerprint{};
    size_t digits = 0;
    bool colons = text.find(':') != std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            // Only between whole bytes, one at a time: "a:bc" or "ab::cd" is a typo, not a pin.
            if (digits == 0 || digits % 2 != 0 || digits == 64 || text[i - 1] == ':') {
                *error = form + ", got a misplaced ':'";
                return std::nullopt;
            }
            continue;
        }
        const int value = hex_digit_value(c);
        if (value < 0) {
            *error = form + ", got a character that is no hex digit";
            return std::nullopt;
        }
        if (colons && digits % 2 == 0 && digits > 0 && text[i - 1] != ':') {
            *error = form + ", got colons between only some bytes";
            return std::nullopt;
        }
        // A 65th digit would write past the array, so the count is set to 65 to mark the excess
        // and the check below reports "more than 64".
        if (digits == 64) {
            digits = 65;
            break;
        }
        // The high half comes first: for "ab" the byte goes from 0 to 10, then 10 << 4 | 11 gives
        // 171.
        fingerprint[digits / 2] = static_cast<uint8_t>(fingerprint[digits / 2] << 4 | value);
        ++digits;
    }
    if (digits != 64 || (!text.empty() && text.back() == ':')) {
        *error = form + (digits > 64 ? ", got more than 64" : ", got " + std::to_string(digits)) + " hex digits";
        return std::nullopt;
    }
    return fingerprint;
}

std::string fingerprint_text(const CertificateFingerprint& fingerprint) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : fingerprint) {
        if (!text.empty()) text += ':';
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 15];
    }
    return text;
}

}  // namespace orvtool::mine
