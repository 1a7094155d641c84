// `orvandelix mine --api` over the recording stand-in for the library (no
// job is mined): the address said at start, an address that cannot be
// served, and what the endpoints show of a pool's text, its floods and the
// password.
#include <gtest/gtest.h>

#include <thread>

#include "mine_api_run.h"
#include "monitor/exposition_parser.h"
#include "support/temp_dir.h"

namespace orvtool::testing {
namespace {

using std::chrono::seconds;

std::vector<std::string> recording_args(const TestPool& pool, std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--lib", ORVANDELIX_RECORDING_LIBRARY});
    return mine_args(pool, extra);
}

TEST(MineApiStart, AnAddressThatCannotBeServedEndsTheRunAtStartWithOneLine) {
    const orv::testing::TempDir home;
    TestPool pool;  // its port is taken
    const std::string busy = "127.0.0.1:" + std::to_string(pool.port());
    const struct {
        std::string api;
        int exit_status;
        std::string said;
    } cases[] = {
        {std::to_string(pool.port()), 1, "orvandelix: error: cannot serve the API on " + busy + ": "},
        {busy, 1, "orvandelix: error: cannot serve the API on " + busy + ": "},
        {"localhost:4068", 2, "orvandelix: error: --api takes [ADDRESS:]PORT"},
        {"70000", 2, "orvandelix: error: --api takes [ADDRESS:]PORT"},
        {"", 2, "orvandelix: error: --api takes [ADDRESS:]PORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        const RunResult r = run_tool(recording_args(pool, {"--api", c.api}), recording_env(home.path()), seconds(60));
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        EXPECT_EQ(r.err.find(c.said), 0u) << r.err;
        EXPECT_EQ(r.err_lines().size(), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(pool.connections(), 0);  // nothing was mined
}

TEST(MineApiStart, OffByDefaultAndTheFirstLineGivesTheAddressServed) {
    const orv::testing::TempDir home;
    TestPool pool;
    {
        RunningTool tool(recording_args(pool, {}), recording_env(home.path()));
        ASSERT_TRUE(logged_in(pool, tool));
        const RunResult r = interrupt(tool);
        EXPECT_EQ(r.out.find("api"), std::string::npos) << r.out;
    }
    RunningTool tool(recording_args(pool, {"--api", "0"}), recording_env(home.path()));
    ASSERT_TRUE(tool.wait_for_out("\n", seconds(60))) << output_of(tool);
    const std::string first = tool.out().substr(0, tool.out().find('\n'));
    EXPECT_EQ(first.rfind("api: serving http://127.0.0.1:", 0), 0u) << first;
    const uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(first.find("127.0.0.1:") + 10)));
    ASSERT_TRUE(logged_in(pool, tool));
    EXPECT_EQ(status_of(fetch(tool, port, "/api/summary")), 200);
    interrupt(tool);
}

// A pool's complaint made to look like markup, quoting the password: the
// endpoints carry it only escaped and with the password hidden, and the
// password is in no response.
TEST(MineApiStart, PoolTextOnlyEscapedAndThePasswordNowhere) {
    const orv::testing::TempDir home;
    TestPool pool;
    RunningTool tool(recording_args(pool, {"--api", "0", "--json"}), recording_env(home.path()));
    const uint16_t port = api_port_of(tool);
    ASSERT_NE(port, 0) << output_of(tool);
    ASSERT_TRUE(logged_in(pool, tool));
    const std::string complaint = "<img src=x onerror=alert(1)> </script> for " + kPassword;
    pool.send_raw(R"({"id":null,"result":null,"error":[20,")" + complaint + R"(",null]})");
    ASSERT_TRUE(tool.wait_for_err("onerror", seconds(60))) << output_of(tool);

    // The notice reaches the summary within a publication or two.
    nlohmann::json summary;
    std::string said;
    for (int attempt = 0; attempt < 200 && said.empty(); ++attempt) {
        summary = summary_of(tool, port);
        for (const nlohmann::json& notice : summary.value("pool_notices", nlohmann::json::array()))
            if (notice["text"].get<std::string>().find("onerror") != std::string::npos) said = notice["text"];
        if (said.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(said.empty()) << summary.dump();
    EXPECT_NE(said.find("<img src=x onerror=alert(1)> </script> for ***"), std::string::npos) << said;
    EXPECT_EQ(summary["pool"]["address"], "127.0.0.1:" + std::to_string(pool.port()));
    EXPECT_EQ(summary["pool"]["state"], "connected");
    EXPECT_EQ(summary["threads"], 2);

    for (const char* path : {"/", "/api/summary", "/api/history", "/metrics", "/nothing"}) {
        SCOPED_TRACE(path);
        const std::optional<std::string> r = fetch(tool, port, path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->find(kPassword), std::string::npos) << *r;
        // Markup characters are never written as themselves by the JSON.
        if (std::string(path).rfind("/api/", 0) == 0) {
            EXPECT_EQ(body_of(r).find_first_of("<>&"), std::string::npos) << *r;
        } else {
            EXPECT_EQ(r->find("onerror"), std::string::npos) << *r;
        }
    }

    // Two scrapes: both in the format, no counter lower in the second.
    const Exposition first = parse_exposition(body_of(fetch(tool, port, "/metrics")));
    ASSERT_EQ(first.error, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a publication between them
    const std::optional<std::string> second_response = fetch(tool, port, "/metrics");
    EXPECT_EQ(header_of(second_response, "Content-Type"), "text/plain; version=0.0.4");
    const Exposition second = parse_exposition(body_of(second_response));
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(counter_went_down(first, second), "");
    EXPECT_EQ(second.samples.at("orvandelix_pool_connected{pool=\"127.0.0.1:" + std::to_string(pool.port()) + "\"}"),
              1);
    interrupt(tool);
}

size_t texts_with(const nlohmann::json& list, const std::string& part) {
    size_t n = 0;
    for (const nlohmann::json& entry : list) n += entry["text"].get<std::string>().find(part) != std::string::npos;
    return n;
}

// A pool that floods what the tool would warn about gets five lines and a
// count; the tool's own warning stays in the API's list, the pool's notices
// go in theirs.
TEST(MineApiStart, APoolsFloodIsFiveLinesAndACountAndLeavesTheToolsWarnings) {
    const struct {
        const char* name;
        void (*send)(TestPool&, int);
        int count;
        std::string line;      // of each one said
        std::string distinct;  // the count line's end
    } floods[] = {
        {"notices",
         [](TestPool& pool, int i) {
             pool.send_raw(R"({"id":null,"error":"complaint )" + std::to_string(i) + R"("})");
         },
         2000, "the pool says: complaint ", "at least 1024 distinct"},
        {"jobs of no epoch",
         [](TestPool& pool, int i) {
             PoolJob job = job_of("j" + std::to_string(i), true, 0xee);
             job.seed[1] = static_cast<uint8_t>(i);
             job.seed[2] = static_cast<uint8_t>(i >> 8);
             job.seed[31] = 1;  // no epoch's, also for the recording library's seeds (the epoch's number)
             pool.send_job(job);
         },
         300, "has seed hash ee", "295 distinct"},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        const orv::testing::TempDir home;
        TestPool pool;
        RunningTool tool(recording_args(pool, {"--api", "0", "--json"}), recording_env(home.path()));
        const uint16_t port = api_port_of(tool);
        ASSERT_NE(port, 0) << output_of(tool);
        ASSERT_TRUE(logged_in(pool, tool));
        pool.drop_connection();  // the tool's own warning: the connection lost
        ASSERT_TRUE(tool.wait_for_err("lost", seconds(60))) << output_of(tool);
        ASSERT_TRUE(logged_in(pool, tool));

        for (int i = 0; i < flood.count; ++i) flood.send(pool, i);
        const uint64_t unsaid = static_cast<uint64_t>(flood.count) - 5;
        ASSERT_TRUE(tool.wait_for_out("\"repeated_notices\":" + std::to_string(unsaid), seconds(60)))
            << output_of(tool);

        nlohmann::json summary;
        for (int attempt = 0; attempt < 200; ++attempt) {
            summary = summary_of(tool, port);
            if (summary.value("repeated_notices", uint64_t{0}) == unsaid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(summary["repeated_notices"], unsaid) << summary.dump();
        EXPECT_EQ(texts_with(summary["warnings"], "lost"), 1u) << summary.dump();
        EXPECT_EQ(texts_with(summary["warnings"], flood.line), 0u) << summary.dump();
        EXPECT_EQ(texts_with(summary["pool_notices"], flood.line), 5u) << summary.dump();

        // The stop tells the count.
        const RunResult r = interrupt(tool);
        EXPECT_EQ(count_lines(r.err, flood.line), 5u) << r.err;
        const std::string count_line = "orvandelix: warning: " + std::to_string(unsaid) + " more pool notices in the last ";
        EXPECT_NE(r.err.find(count_line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" s, " + flood.distinct + "\n"), std::string::npos) << r.err;
        EXPECT_LE(r.err_lines().size(), 10u) << r.err;
        const std::vector<nlohmann::json> end = events_of(json_lines(r.out), "summary");
        ASSERT_EQ(end.size(), 1u) << r.out;
        EXPECT_EQ(end[0]["repeated_notices"], unsaid);
    }
}

}  // namespace
}  // namespace orvtool::testing
