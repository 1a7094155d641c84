// The start of a mining run: the arguments refused before anything
// connects, and the handshake: "connected" only once the pool answered its
// first request, and a missing answer named by its request. Over the
// recording stand-in for the library: no job is mined.
#include <gtest/gtest.h>

#include <filesystem>

#include "mine_run.h"
#include "support/temp_dir.h"

namespace orvtool::testing {
namespace {

using std::chrono::seconds;

TEST(MineArguments, ThreadsOutOfRangeAreRefusedWithTheValueGiven) {
    const orv::testing::TempDir home;
    for (const char* threads : {"0", "65", "1000"}) {
        SCOPED_TRACE(threads);
        const RunResult r = run_tool({"mine", "--lib", ORVANDELIX_RECORDING_LIBRARY, "--pool",
                                      "stratum+tcp://127.0.0.1:1", "--user", kUser, "--threads", threads},
                                     recording_env(home.path()), seconds(60));
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_NE(r.err.find("--threads must be 1 to 64, got " + std::string(threads) + "\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("connect"), std::string::npos) << r.out;
    }
}

// A pool that takes the connection and never answers one request of the
// handshake: the wait for it ends naming that request, and "connected" is
// said only when an earlier request of the handshake was answered.
TEST(MineHandshake, ConnectedAfterTheFirstAnswerAndAMissingAnswerNamed) {
    struct Case {
        const char* name;
        PoolDialect dialect;
        const char* unanswered;
        bool json;
        bool connected;  // said before the wait ends
    };
    const Case cases[] = {
        {"stratum, no answer to the subscription", PoolDialect::ethereum_stratum, "mining.subscribe", false, false},
        {"stratum, no answer to the subscription, JSON", PoolDialect::ethereum_stratum, "mining.subscribe", true,
         false},
        {"stratum, no answer to the login", PoolDialect::ethereum_stratum, "mining.authorize", false, true},
        {"stratum, no answer to the login, JSON", PoolDialect::ethereum_stratum, "mining.authorize", true, true},
        {"older dialect, no answer to the login", PoolDialect::eth_proxy, "eth_submitLogin", false, false},
        {"older dialect, no answer to the login, JSON", PoolDialect::eth_proxy, "eth_submitLogin", true, false},
    };
    const orv::testing::TempDir home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPool pool({c.dialect, "", 1.0, true});
        pool.leave_unanswered(c.unanswered);
        std::vector<std::string> extra = {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--response-timeout", "0.3"};
        if (c.json) extra.push_back("--json");
        RunningTool tool(mine_args(pool, extra), recording_env(home.path()));
        const std::string missing = std::string("no answer to ") + c.unanswered + " within 300 ms";
        ASSERT_TRUE(tool.wait_for_err(missing, kShareWait)) << output_of(tool);
        const RunResult r = interrupt(tool);
        EXPECT_EQ(r.err.find("no answer to the login"), std::string::npos) << r.err;

        const std::string label = "127.0.0.1:" + std::to_string(pool.port());
        if (!c.json) {
            EXPECT_EQ(r.out.find("connected to ") != std::string::npos, c.connected) << r.out;
            continue;
        }
        const std::vector<nlohmann::json> lines = json_lines(r.out);
        EXPECT_EQ(events_of(lines, "connected").empty(), !c.connected) << r.out;
        for (const nlohmann::json& connected : events_of(lines, "connected")) {
            EXPECT_EQ(connected["pool"], label);
            EXPECT_EQ(connected["protocol"], "EthereumStratum/1.0.0");
        }
        // The failover still counts the open connection as one: it was lost,
        // not failed to connect.
        const std::vector<nlohmann::json> ends = events_of(lines, "disconnected");
        ASSERT_FALSE(ends.empty()) << r.out;
        EXPECT_EQ(ends[0]["reason"], missing);
        EXPECT_TRUE(events_of(lines, "connect_failed").empty()) << r.out;
    }
}

}  // namespace
}  // namespace orvtool::testing
