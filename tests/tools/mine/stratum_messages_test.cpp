// EthereumStratum/1.0.0 lines in and out: every message kind the pool
// sends, a table of lines to refuse, and our requests as the pool reads them.
#include "mine/stratum_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hex.h"
#include "small_stack.h"

namespace orvtool::mine {
namespace {

const std::string kSeed = "0101010101010101010101010101010101010101010101010101010101010101";
const std::string kHeader = "23a1b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f80";

PoolEvent only_event(const std::string& line) {
    const ParsedLine parsed = parse_stratum_line(line);
    EXPECT_EQ(parsed.error, "") << line;
    EXPECT_EQ(parsed.events.size(), 1u) << line;
    return parsed.events.empty() ? PoolEvent{} : parsed.events[0];
}

TEST(StratumMessages, Notify) {
    for (const bool clean : {true, false}) {
        // Hashes with and without 0x, as pools send both.
        const PoolEvent e = only_event(R"({"id":null,"method":"mining.notify","params":["bf0488aa","0x)" + kSeed +
                                       R"(",")" + kHeader + "\"," + (clean ? "true" : "false") + "]}");
        ASSERT_EQ(e.kind, PoolEventKind::job);
        EXPECT_EQ(e.job.id, "bf0488aa");
        EXPECT_EQ(to_hex(e.job.seed), kSeed);
        EXPECT_EQ(to_hex(e.job.header), kHeader);
        EXPECT_EQ(e.job.clean, clean);
    }
}

TEST(StratumMessages, DifficultyAndExtranonce) {
    struct Case {
        const char* line;
        double difficulty;
    };
    for (const Case c : {Case{R"({"id":null,"method":"mining.set_difficulty","params":[2]})", 2},
                         Case{R"({"method":"mining.set_difficulty","params":[0.000061035]})", 0.000061035}}) {
        const PoolEvent e = only_event(c.line);
        ASSERT_EQ(e.kind, PoolEventKind::difficulty) << c.line;
        EXPECT_EQ(e.difficulty, c.difficulty);
    }
    const PoolEvent e = only_event(R"({"id":null,"method":"mining.set_extranonce","params":["a1b2"]})");
    ASSERT_EQ(e.kind, PoolEventKind::extranonce);
    EXPECT_EQ(extranonce_hex(e.extranonce), "a1b2");
}

TEST(StratumMessages, SubscriptionGivesTheExtranonceThenTheAnswer) {
    const ParsedLine parsed = parse_stratum_line(
        R"({"id":1,"result":[["mining.notify","ae6812eb4cd7735a302a8a9dd95cf71f","EthereumStratum/1.0.0"],"080c"],"error":null})");
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.events.size(), 2u);
    EXPECT_EQ(parsed.events[0].kind, PoolEventKind::extranonce);
    EXPECT_EQ(extranonce_hex(parsed.events[0].extranonce), "080c");
    EXPECT_EQ(parsed.events[1].kind, PoolEventKind::answer);
    EXPECT_EQ(parsed.events[1].answer.id, 1u);
    EXPECT_TRUE(parsed.events[1].answer.ok);
}

TEST(StratumMessages, Answers) {
    struct Case {
        const char* line;
        uint64_t id;
        bool ok;
        const char* message;
    };
    const Case cases[] = {
        {R"({"id":2,"result":true,"error":null})", 2, true, ""},
        {R"({"id":7,"result":true})", 7, true, ""},
        {R"({"id":9,"result":false,"error":[23,"Low difficulty share",null]})", 9, false, "Low difficulty share"},
        {R"({"id":10,"result":null,"error":{"code":21,"message":"Job not found"}})", 10, false, "Job not found"},
        {R"({"id":11,"error":"Unauthorized worker"})", 11, false, "Unauthorized worker"},
        {R"({"id":12,"result":false})", 12, false, "no reason given"},
        // An error beside true: not an acceptance.
        {R"({"id":13,"result":true,"error":[20,"Other",null]})", 13, false, "Other"},
    };
    for (const Case& c : cases) {
        const PoolEvent e = only_event(c.line);
        ASSERT_EQ(e.kind, PoolEventKind::answer) << c.line;
        EXPECT_EQ(e.answer.id, c.id) << c.line;
        EXPECT_EQ(e.answer.ok, c.ok) << c.line;
        EXPECT_EQ(e.answer.message, c.message) << c.line;
    }
}

TEST(StratumMessages, OtherValidMessagesAreNotices) {
    for (const char* line : {R"({"id":null,"method":"client.show_message","params":["hello"]})",
                             R"({"id":5,"method":"client.get_version","params":[]})",
                             R"({"id":null,"result":null,"error":[24,"Unauthorized",null]})"}) {
        const PoolEvent e = only_event(line);
        EXPECT_EQ(e.kind, PoolEventKind::notice) << line;
        EXPECT_FALSE(e.notice.empty()) << line;
    }
}

TEST(StratumMessages, RefusesMalformedLines) {
    const std::string notify = R"({"id":null,"method":"mining.notify","params":)";
    const std::string good_hashes = "\"" + kSeed + "\",\"" + kHeader + "\"";
    const std::string cases[] = {
        "",
        "not json",
        R"({"id":1,"result":true)",
        "[1,2,3]",
        "42",
        R"("mining.notify")",
        "{}",
        R"({"jsonrpc":"2.0"})",
        R"({"method":7,"params":[]})",
        notify + R"("bf0488aa")" + "}",
        notify + "[\"bf0488aa\"," + good_hashes + "]}",
        notify + "[\"bf0488aa\",\"" + kSeed.substr(1) + "\",\"" + kHeader + "\",true]}",
        notify + "[\"bf0488aa\",\"" + kSeed + "\",\"xyz\",true]}",
        notify + "[\"bf0488aa\"," + good_hashes + ",\"true\"]}",
        notify + "[17," + good_hashes + ",true]}",
        notify + "[\"\"," + good_hashes + ",true]}",
        notify + "[\"bad id\"," + good_hashes + ",true]}",
        R"({"method":"mining.set_difficulty","params":["1"]})",
        R"({"method":"mining.set_difficulty","params":[0]})",
        R"({"method":"mining.set_difficulty","params":[-2]})",
        R"({"method":"mining.set_difficulty","params":[]})",
        R"({"method":"mining.set_difficulty","params":{"difficulty":1}})",
        R"({"method":"mining.set_extranonce","params":["abcdef01"]})",
        R"({"method":"mining.set_extranonce","params":["abc"]})",
        R"({"method":"mining.set_extranonce","params":[12]})",
        R"({"id":3})",
        R"({"id":"3","result":true})",
        R"({"id":-3,"result":true})",
        R"({"id":3,"result":17})",
        R"({"id":3,"result":"ok"})",
        R"({"id":1,"result":[["mining.notify","x","EthereumStratum/1.0.0"],"0a0b0c0d"],"error":null})",
        R"({"id":1,"result":[["mining.notify","x","EthereumStratum/1.0.0"]],"error":null})",
        // Over the limit, though valid JSON.
        R"({"id":1,"result":true,"error":null})" + std::string(MAX_LINE_BYTES, ' '),
    };
    for (const std::string& line : cases) {
        const ParsedLine parsed = parse_stratum_line(line);
        EXPECT_NE(parsed.error, "") << line.substr(0, 120);
        EXPECT_TRUE(parsed.events.empty()) << line.substr(0, 120);
    }
}

TEST(StratumMessages, TakesALineOfExactlyTheLimit) {
    std::string line = R"({"id":4,"result":true,"error":null})";
    line.append(MAX_LINE_BYTES - line.size(), ' ');
    const PoolEvent e = only_event(line);
    EXPECT_EQ(e.kind, PoolEventKind::answer);
    EXPECT_TRUE(e.answer.ok);
}

// A value tens of thousands of levels deep fits well within the line limit;
// copying or printing it recursed once a level and overflowed the stack.
TEST(StratumMessages, RefusesDeeplyNestedValuesOnASmallStack) {
    const std::string deep = nested_arrays(32000);
    const std::string cases[] = {
        R"({"id":null,"error":)" + deep + "}",  // a complaint, whose text is printed
        R"({"id":9,"result":false,"error":)" + deep + "}",  // a refusal's reason
        R"({"id":1,"result":)" + deep + "}",
        R"({"id":1,"result":)" + deep + R"(,"error":null})",
        R"({"id":null,"method":"mining.notify","params":)" + deep + "}",
        R"({"id":null,"method":"client.show_message","params":)" + deep + "}",
        deep,
    };
    for (const std::string& line : cases) {
        ASSERT_LT(line.size(), MAX_LINE_BYTES);
        const std::optional<ParsedLine> parsed = parse_on_small_stack(parse_stratum_line, line);
        ASSERT_TRUE(parsed) << "no thread with a small stack";
        EXPECT_NE(parsed->error.find("nested deeper than 32 levels"), std::string::npos)
            << line.substr(0, 60) << ": " << parsed->error;
        EXPECT_TRUE(parsed->events.empty()) << line.substr(0, 60);
    }
}

// {"a":{"a":...value...}}, that many objects deep.
std::string objects_around(const std::string& value, size_t levels) {
    std::string out;
    for (size_t i = 0; i < levels; ++i) out += R"({"a":)";
    return out + value + std::string(levels, '}');
}

TEST(StratumMessages, NestingUpToTheLimitParsesAndOneLevelMoreIsRefused) {
    // The line's own object is the first level.
    const std::string refusal = R"({"id":9,"result":false,"error":)";
    const std::string notify =
        R"({"id":null,"method":"mining.notify","params":["f1",")" + kSeed + R"(",")" + kHeader + R"(",true,)";
    const DepthCase cases[] = {
        {refusal + nested_arrays(31) + "}", false, PoolEventKind::answer, nested_arrays(31)},
        {refusal + nested_arrays(32) + "}", true, {}, ""},
        // Extra params are ignored, however deep, up to the limit.
        {notify + nested_arrays(30) + "]}", false, PoolEventKind::job, ""},
        {notify + nested_arrays(31) + "]}", true, {}, ""},
        // Brackets in strings are text, also after an escaped quote; an
        // escaped backslash ends no string; a string's ] closes nothing.
        {refusal + R"("\")" + std::string(40, '[') + R"("})", false, PoolEventKind::answer, std::string(1, '"').append(40, '[')},
        {refusal + R"(["\\",)" + nested_arrays(31) + "]}", true, {}, ""},
        {refusal + R"(["]]]]]",)" + nested_arrays(31) + "]}", true, {}, ""},
        // Objects count as arrays do.
        {refusal + objects_around(nested_arrays(16), 15) + "}", false, PoolEventKind::answer,
         objects_around(nested_arrays(16), 15)},
        {refusal + objects_around(nested_arrays(16), 16) + "}", true, {}, ""},
    };
    expect_depth_cases(parse_stratum_line, cases);
}

// What the pool reads from each of our lines: one line, and these fields.
nlohmann::json sent(const std::string& text) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    return nlohmann::json::parse(text);
}

TEST(StratumMessages, Requests) {
    using nlohmann::json;
    EXPECT_EQ(
        sent(stratum_subscribe(1, "orvandelix/0.1.0")),
        json::parse(R"({"id":1,"method":"mining.subscribe","params":["orvandelix/0.1.0","EthereumStratum/1.0.0"]})"));
    EXPECT_EQ(sent(stratum_authorize(2, "0xabc.rig1", "p\"w\n\\d")),
              json::parse(R"({"id":2,"method":"mining.authorize","params":["0xabc.rig1","p\"w\n\\d"]})"));
    EXPECT_EQ(sent(stratum_extranonce_subscribe(3)),
              json::parse(R"({"id":3,"method":"mining.extranonce.subscribe","params":[]})"));
    EXPECT_EQ(
        sent(stratum_submit(18446744073709551615u, "0xabc.rig1", "bf0488aa", "6a909d9bbc0f")),
        json::parse(
            R"({"id":18446744073709551615,"method":"mining.submit","params":["0xabc.rig1","bf0488aa","6a909d9bbc0f"]})"));
    // A user that is not UTF-8 still makes one valid line.
    EXPECT_EQ(sent(stratum_authorize(4, "rig\xff", "x"))["params"][0], "rig\xef\xbf\xbd");
}

}  // namespace
}  // namespace orvtool::mine
