// Certificate pins as typed after --pool-fingerprint: the forms accepted
// and the typos refused rather than taken for another pin.
#include "mine/tls_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace orvtool::mine {
namespace {

// One 32-byte pin in 64 lowercase digits is the source of both tables of cases: respelled by the
// two helpers it must parse to the same bytes, and cut, padded or given stray separators it must
// fail with an error naming the option. Its byte values are all different, so bytes dropped or
// swapped in parsing show up in the comparison.
const std::string HEX = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// Splits into pairs: 64 digits give 32 groups and 31 colons, 95 characters in all.
std::string with_colons(const std::string& hex) {
    std::string text;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i != 0) text += ':';
        text.append(hex, i, 2);
    }
    return text;
}

std::string upper(std::string text) {
    // toupper takes the values of unsigned char or EOF, so a negative char has to be converted
    // first; colons pass through unchanged.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(PoolTlsFingerprint, AcceptedFormsGiveTheSameBytes) {
    const std::string forms[] = {HEX, upper(HEX), with_colons(HEX), upper(with_colons(HEX))};
    for (const std::string& form : forms) {
        std::string error;
        const std::optional<CertificateFingerprint> pin = parse_fingerprint(form, &error);
        ASSERT_TRUE(pin) << form << ": " << error;
        EXPECT_EQ((*pin)[0], 0x00) << form;
        EXPECT_EQ((*pin)[1], 0x11) << form;
        EXPECT_EQ((*pin)[10], 0xaa) << form;
        EXPECT_EQ((*pin)[31], 0x10) << form;
        // Formatting gives one spelling, lowercase with colons, whichever form was typed.
        EXPECT_EQ(fingerprint_text(*pin), with_colons(HEX)) << form;
    }
}

TEST(PoolTlsFingerprint, MalformedPinsAreRefused) {
    const std::string colons = with_colons(HEX);
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"63 digits", HEX.substr(1)},
        {"65 digits", HEX + "0"},
        {"66 digits", HEX + "00"},
        {"a SHA-1 (40 digits)", HEX.substr(0, 40)},
        {"a non-hex letter", HEX.substr(0, 63) + "g"},
        {"a space", HEX.substr(0, 32) + " " + HEX.substr(32)},
        {"a leading colon", ":" + colons},
        {"a trailing colon", colons + ":"},
        {"two colons in a row", colons.substr(0, 2) + ":" + colons.substr(2)},
        {"a colon inside a byte", "0:0" + HEX.substr(2)},
        {"colons between only some bytes", colons.substr(0, 3) + HEX.substr(2)},
        {"colons and one byte too many", colons + ":00"},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, so a message left by an earlier one cannot satisfy the
        // check.
        std::string error;
        EXPECT_FALSE(parse_fingerprint(c.text, &error)) << c.what;
        EXPECT_NE(error.find("--pool-fingerprint"), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
}  // namespace orvtool::mine
