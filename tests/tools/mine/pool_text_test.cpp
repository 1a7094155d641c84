// Pool text as the tool shows it: nothing but printable ASCII, bounded, and
// never the password.
#include "mine/pool_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvtool::mine {
namespace {

struct HiddenPassword {
    explicit HiddenPassword(const std::string& secret) { hide_in_pool_text(secret); }
    ~HiddenPassword() { hide_in_pool_text(""); }
};

TEST(PoolText, EveryByteOutsidePrintableAsciiIsEscaped) {
    const struct {
        const char* what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text", "low difficulty share", "low difficulty share"},
        {"controls and escape sequences", "a\nb\r\x1b[2Jc\x7f", "a\\x0ab\\x0d\\x1b[2Jc\\x7f"},
        {"raw high bytes", std::string("\x80\xff", 2), "\\x80\\xff"},
        {"right-to-left override (U+202E)", "x\xe2\x80\xaey", "x\\xe2\\x80\\xaey"},
        {"a zero byte", std::string("a\0b", 3), "a\\x00b"},
        {"escaping twice changes nothing", "a\\x0ab", "a\\x0ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.what;
}

TEST(PoolText, CutAtTwoHundredCharactersWithoutSplittingAnEscape) {
    EXPECT_EQ(printable(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(printable(std::string(201, 'a')), std::string(200, 'a') + "...");
    // 198 plain bytes leave no room for a whole \xNN.
    EXPECT_EQ(printable(std::string(198, 'a') + "\x01" + "b"), std::string(198, 'a') + "...");
    EXPECT_EQ(printable(std::string(10000, '\x01')).size(), 200u / 4 * 4 + 3);
}

TEST(PoolText, ThePasswordIsHiddenWhereverItAppears) {
    const HiddenPassword hidden("s3cr\x01t");
    EXPECT_EQ(printable("bad password s3cr\x01t for s3cr\x01ts3cr\x01t"), "bad password *** for ******");
    // Hidden before the cut: none of it shows at the end of a long line.
    EXPECT_EQ(printable(std::string(197, '.') + "s3cr\x01t"), std::string(197, '.') + "***");
}

TEST(PoolText, AShortPasswordIsNotHidden) {
    const HiddenPassword hidden("x");
    EXPECT_EQ(printable("max x"), "max x");
}

}  // namespace
}  // namespace orvtool::mine
