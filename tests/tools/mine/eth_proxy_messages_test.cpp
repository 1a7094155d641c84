// The older dialect's lines in and out: work answered and pushed, answers,
// a table of lines to refuse, our requests as a pool reads them, and the
// stratum1+tcp address that selects the dialect.
#include "mine/eth_proxy_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hex.h"
#include "mine/pool_url.h"
#include "small_stack.h"

namespace orvtool::mine {
namespace {

// Both are bare hex of 64 digits, the form to_hex gives back, so parsed hashes compare with them
// directly; the lines built below add the 0x.
const std::string kSeed = "290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563";
const std::string kHeader = "23a1b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f80";
// Difficulty 2^-14: 0xffff * 2^208 * 2^14.
const std::string kBoundary14 = "00003fffc0000000000000000000000000000000000000000000000000000000";

// The id is pasted in as raw JSON, so "null" becomes a null and "7" a number. The boundary brings
// its own 0x, which lets a test shorten or break it. A non-empty extra must begin with a comma, as
// it lands inside the result array after the third string.
std::string work_line(const std::string& id, const std::string& boundary, const std::string& extra = "") {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":["0x)" + kHeader + R"(","0x)" + kSeed + R"(",")" +
           boundary + "\"" + extra + "]}";
}

// The id alone tells the two apart: 0 or null is pushed work and gives two events, while 7 also
// gives the answer that settles the request. The difficulty comes before the job it applies to.
TEST(EthProxyMessages, WorkPushedOrAnsweredBecomesDifficultyThenJob) {
    struct Case {
        std::string line;
        bool answer;  // an answer to our eth_getWork follows the job
    };
    const Case cases[] = {
        {work_line("0", "0x" + kBoundary14), false},
        {work_line("null", "0x" + kBoundary14), false},
        // Leading zeros left out, and the block number some pools add.
        {work_line("0", "0x3fffc0000000000000000000000000000000000000000000000000000000", R"(,"0x1b4")"), false},
        {work_line("7", "0x" + kBoundary14), true},
    };
    for (const Case& c : cases) {
        const ParsedLine parsed = parse_eth_proxy_line(c.line);
        ASSERT_EQ(parsed.error, "") << c.line;
        // An assertion that ends the test, since the lines below index up to the third event.
        ASSERT_EQ(parsed.events.size(), c.answer ? 3u : 2u) << c.line;
        EXPECT_EQ(parsed.events[0].kind, PoolEventKind::difficulty);
        EXPECT_DOUBLE_EQ(parsed.events[0].difficulty, 0.00006103515625) << c.line;
        const PoolEvent& job = parsed.events[1];
        ASSERT_EQ(job.kind, PoolEventKind::job);
        EXPECT_EQ(to_hex(job.job.header), kHeader);
        EXPECT_EQ(to_hex(job.job.seed), kSeed);
        ASSERT_TRUE(job.job.target.has_value());
        // The target comes out at full width even from the shortened line: its 60 digits are
        // padded on the left with four zeros, giving the same 64 digits as the other cases.
        EXPECT_EQ(to_hex(*job.job.target), kBoundary14) << c.line;
        EXPECT_EQ(job.job.id, "0x23a1b3c4");  // the header's start names the work in our lines
        EXPECT_FALSE(job.job.clean);
        if (c.answer) {
            EXPECT_EQ(parsed.events[2].kind, PoolEventKind::answer);
            EXPECT_EQ(parsed.events[2].answer.id, 7u);
            EXPECT_TRUE(parsed.events[2].answer.ok);
        }
    }
}

// The reason is found in either shape of error, the second element of an array or the message of
// an object. A bare false still gets a fixed text, so a refusal never shows up with an empty
// reason.
TEST(EthProxyMessages, Answers) {
    struct Case {
        const char* line;
        bool ok;
        const char* message;
    };
    const Case cases[] = {
        {R"({"id":3,"jsonrpc":"2.0","result":true})", true, ""},
        {R"({"id":3,"jsonrpc":"2.0","result":false,"error":[23,"low difficulty share",null]})", false,
         "low difficulty share"},
        {R"({"id":3,"jsonrpc":"2.0","result":false})", false, "no reason given"},
        {R"({"id":3,"result":null,"error":{"code":-1,"message":"no work yet"}})", false, "no work yet"},
    };
    for (const Case& c : cases) {
        const ParsedLine parsed = parse_eth_proxy_line(c.line);
        ASSERT_EQ(parsed.error, "") << c.line;
        ASSERT_EQ(parsed.events.size(), 1u) << c.line;
        EXPECT_EQ(parsed.events[0].kind, PoolEventKind::answer);
        EXPECT_EQ(parsed.events[0].answer.id, 3u);
        EXPECT_EQ(parsed.events[0].answer.ok, c.ok) << c.line;
        EXPECT_EQ(parsed.events[0].answer.message, c.message) << c.line;
    }
    // Not tied to a request of ours, or a method we have no use for: said, not acted on.
    for (const char* line : {R"({"id":0,"result":false,"error":"rate limited"})",
                             R"({"id":null,"method":"client.show_message","params":["hi"]})"}) {
        const ParsedLine parsed = parse_eth_proxy_line(line);
        ASSERT_EQ(parsed.error, "") << line;
        ASSERT_EQ(parsed.events.size(), 1u) << line;
        EXPECT_EQ(parsed.events[0].kind, PoolEventKind::notice) << line;
    }
    // Only the pool's own words are looked for, so the text around them can change without
    // breaking this test.
    EXPECT_NE(parse_eth_proxy_line(R"({"id":0,"result":false,"error":"rate limited"})").events[0].notice.find(
                  "rate limited"),
              std::string::npos);
}

TEST(EthProxyMessages, RefusedLines) {
    const std::string zero(64, '0');
    // From the top: text that is no JSON object, messages lacking a usable method, id or result,
    // then work with a missing, short or non-string field. The boundaries that follow are zero,
    // empty, 65 digits long and not hex. The last line is one byte over the length limit.
    const std::string cases[] = {
        "not json",
        "[1,2]",
        R"({"id":1})",
        R"({"method":7})",
        R"({"result":true})",
        R"({"id":"a","result":true})",
        R"({"id":-1,"result":true})",
        R"({"id":1,"result":"yes"})",
        R"({"id":0,"result":["0x)" + kHeader + R"(","0x)" + kSeed + R"("]})",
        R"({"id":0,"result":["0x12","0x)" + kSeed + R"(","0x)" + kBoundary14 + R"("]})",
        R"({"id":0,"result":["0x)" + kHeader + R"(",7,"0x)" + kBoundary14 + R"("]})",
        work_line("0", "0x" + zero),
        work_line("0", "0x"),
        work_line("0", "0x0" + kBoundary14),
        work_line("0", "0xnothex"),
        std::string(MAX_LINE_BYTES + 1, ' '),
    };
    for (const std::string& line : cases) {
        const ParsedLine parsed = parse_eth_proxy_line(line);
        EXPECT_NE(parsed.error, "") << line.substr(0, 120);
        // A refused line must leave no events at all, or a caller could act on the half that was
        // read before the fault.
        EXPECT_TRUE(parsed.events.empty()) << line.substr(0, 120);
    }
}

// A value tens of thousands of levels deep fits well within the line limit;
// copying or printing it recursed once a level and overflowed the stack.
TEST(EthProxyMessages, RefusesDeeplyNestedValuesOnASmallStack) {
    const std::string deep = nested_arrays(32000);
    const std::string cases[] = {
        R"({"id":0,"error":)" + deep + "}",  // pushed: a complaint, whose text is printed
        R"({"id":null,"result":false,"error":)" + deep + "}",
        R"({"id":3,"result":false,"error":)" + deep + "}",  // a refusal's reason
        R"({"id":3,"result":)" + deep + "}",
        R"({"id":0,"jsonrpc":"2.0","result":)" + deep + "}",
        R"({"id":null,"method":"client.show_message","params":)" + deep + "}",
        deep,
    };
    for (const std::string& line : cases) {
        // Keeps the length limit out of play: a longer line would be refused for its size and the
        // depth check would go untested.
        ASSERT_LT(line.size(), MAX_LINE_BYTES);
        const std::optional<ParsedLine> parsed = parse_on_small_stack(parse_eth_proxy_line, line);
        ASSERT_TRUE(parsed) << "no thread with a small stack";
        // The text is checked, not just that there is an error, because some of these lines would
        // be refused anyway: a bare array is no message at any depth.
        EXPECT_NE(parsed->error.find("nested deeper than 32 levels"), std::string::npos)
            << line.substr(0, 60) << ": " << parsed->error;
        EXPECT_TRUE(parsed->events.empty()) << line.substr(0, 60);
    }
}

TEST(EthProxyMessages, NestingUpToTheLimitParsesAndOneLevelMoreIsRefused) {
    // The line's own object is the first level.
    const std::string refusal = R"({"id":3,"result":false,"error":)";
    // With the object as level 1, an error value may nest 31 deep (1 + 31 = 32) and 32 is refused.
    // Work's extra field sits inside the result array, level 2, so its limit is 30. In the last
    // case the string is one escaped backslash, so the quote after it does close the string and
    // the arrays count: 2 + 31 = 33.
    const DepthCase cases[] = {
        {refusal + nested_arrays(31) + "}", false, PoolEventKind::answer, nested_arrays(31)},
        {refusal + nested_arrays(32) + "}", true, {}, ""},
        // Work's extra fields are ignored, however deep, up to the limit.
        {work_line("0", "0x" + kBoundary14, std::string(",").append(nested_arrays(30))), false, PoolEventKind::job, ""},
        {work_line("0", "0x" + kBoundary14, std::string(",").append(nested_arrays(31))), true, {}, ""},
        // Brackets in strings are text, also after an escaped quote.
        {refusal + R"("\")" + std::string(40, '[') + R"("})", false, PoolEventKind::answer, std::string(1, '"').append(40, '[')},
        {refusal + R"(["\\",)" + nested_arrays(31) + "]}", true, {}, ""},
    };
    expect_depth_cases(parse_eth_proxy_line, cases);
}

// Difficulty 1 is the boundary 0xffff * 2^208, and difficulty grows as the boundary shrinks:
// moving ffff down by eight hex digits divides the boundary by 2^32, hence 4294967296.
TEST(EthProxyMessages, BoundaryToDifficultyForReports) {
    EXPECT_DOUBLE_EQ(difficulty_of_boundary(*parse_hash256("00000000ffff" + std::string(52, '0'))), 1.0);
    EXPECT_DOUBLE_EQ(difficulty_of_boundary(*parse_hash256(kBoundary14)), 0.00006103515625);
    EXPECT_DOUBLE_EQ(difficulty_of_boundary(*parse_hash256("0000000000000000ffff" + std::string(44, '0'))),
                     4294967296.0);
    // A zero boundary has no finite difficulty; it must give 0 rather than the infinity a plain
    // division would.
    EXPECT_EQ(difficulty_of_boundary(Hash256{}), 0.0);
}

TEST(EthProxyMessages, RequestsAsThePoolReadsThem) {
    using nlohmann::json;
    const json login = json::parse(eth_proxy_login(1, "0xabc.rig1", "x"));
    EXPECT_EQ(login["id"], 1);
    EXPECT_EQ(login["method"], "eth_submitLogin");
    EXPECT_EQ(login["params"], json::array({"0xabc.rig1", "x"}));
    const json work = json::parse(eth_proxy_get_work(2));
    EXPECT_EQ(work["method"], "eth_getWork");
    EXPECT_EQ(work["params"], json::array());

    // Header bytes run 00 to 1f and mix bytes ff down to e0, so swapped arguments or a reversed
    // byte order would change the expected strings.
    Hash256 header{}, mix{};
    for (size_t i = 0; i < 32; ++i) {
        header.bytes[i] = static_cast<uint8_t>(i);
        mix.bytes[i] = static_cast<uint8_t>(0xff - i);
    }
    const std::string submit_line = eth_proxy_submit_work(3, 0x1a0a, header, mix);
    // The newline ends the message on the wire; the JSON parser skips it as whitespace, so parsing
    // alone would not notice its absence.
    ASSERT_EQ(submit_line.back(), '\n');
    const json submit = json::parse(submit_line);
    EXPECT_EQ(submit["id"], 3);
    EXPECT_EQ(submit["method"], "eth_submitWork");
    // The order is nonce, header, mix. The nonce is padded to 16 digits, so 0x1a0a goes out with
    // twelve zeros in front.
    EXPECT_EQ(submit["params"], json::array({"0x0000000000001a0a", "0x" + to_hex(header), "0x" + to_hex(mix)}));

    // The rate goes out as a 32-byte hex number, not a JSON one: 0x12d687 is 1234567 and takes six
    // digits after 58 zeros. The mix only serves here as some 32-byte value for the second
    // parameter.
    const json rate = json::parse(eth_proxy_submit_hashrate(4, 0x12d687, mix));
    EXPECT_EQ(rate["method"], "eth_submitHashrate");
    EXPECT_EQ(rate["params"], json::array({"0x" + std::string(58, '0') + "12d687", "0x" + to_hex(mix)}));
}

TEST(EthProxyMessages, Stratum1AddressSelectsTheDialect) {
    struct Case {
        const char* url;
        PoolDialect dialect;
    };
    for (const Case& c : {Case{"stratum1+tcp://pool.example:4444", PoolDialect::eth_proxy},
                          Case{"stratum+tcp://pool.example:4444", PoolDialect::ethereum_stratum}}) {
        std::string error;
        const std::optional<PoolAddress> pool = parse_pool_url(c.url, &error);
        ASSERT_TRUE(pool) << c.url << ": " << error;
        EXPECT_EQ(pool->dialect, c.dialect) << c.url;
        EXPECT_EQ(pool->host, "pool.example");
        EXPECT_EQ(pool->port, 4444);
    }
    // An unknown scheme, a missing port and a scheme without +tcp each fail, and the error must
    // show the accepted form so that a user can correct the address.
    for (const char* url : {"stratum2+tcp://pool.example:4444", "stratum1+tcp://pool.example", "stratum1://h:1"}) {
        std::string error;
        EXPECT_FALSE(parse_pool_url(url, &error)) << url;
        EXPECT_NE(error.find("stratum1+tcp://host:port"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace orvtool::mine
