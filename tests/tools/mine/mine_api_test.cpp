// `orvandelix mine --api 0` with the real library over the epoch 0 DAG
// file, against the test pool: the summary's share counts are the pool's,
// and the history fills in as the run goes.
#include <gtest/gtest.h>

#include <thread>

#include "mine_api_run.h"

namespace orvtool::testing {
namespace {

using std::chrono::seconds;

TEST(MineApi, TheSummaryCountsTheSharesThePoolCounted) {
    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    RunningTool tool(mine_args(pool, {"--api", "0", "--json"}), epoch0_env());
    const uint16_t port = api_port_of(tool);
    ASSERT_NE(port, 0) << output_of(tool);
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(job_of("a0", true));
    ASSERT_TRUE(wait_for_shares(pool, tool, 4, kShareWait)) << output_of(tool);

    // A difficulty no search here meets within the test: the shares stop,
    // and once every one sent has its answer both sides must agree. The job
    // is not clean, so that a0's shares still on their way when it goes out
    // stay valid for the pool: a clean one would make the last of them
    // stale, and which share comes last is up to the machine's load.
    pool.set_difficulty(2.0);
    pool.send_job(job_of("b1", false));
    nlohmann::json summary;
    size_t pool_accepted = 0;
    const auto deadline = std::chrono::steady_clock::now() + kShareWait;
    while (std::chrono::steady_clock::now() < deadline) {
        summary = summary_of(tool, port);
        const std::vector<ReceivedShare> shares = pool.shares();
        pool_accepted = static_cast<size_t>(std::count_if(shares.begin(), shares.end(),
                                                          [](const ReceivedShare& s) { return s.accepted; }));
        const nlohmann::json& counts = summary["shares"];
        const bool settled = counts["submitted"] == shares.size() &&
                             counts["accepted"].get<uint64_t>() + counts["rejected"].get<uint64_t>() == shares.size();
        // Two intervals of history as well, so that the chart has a line.
        if (settled && nlohmann::json::parse(body_of(fetch(tool, port, "/api/history")))["intervals"].size() >= 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GE(pool_accepted, 4u);
    EXPECT_EQ(summary["shares"]["accepted"], pool_accepted) << summary.dump();
    EXPECT_EQ(summary["shares"]["submitted"], pool.shares().size()) << summary.dump();
    EXPECT_EQ(summary["epoch"], 0);
    EXPECT_EQ(summary["dag"]["current"]["state"], "valid");
    EXPECT_GT(summary["hashrate"]["10s"].get<double>() + summary["hashrate"]["60s"].get<double>(), 0);
    EXPECT_EQ(summary["last_share"]["result"], "accepted");

    const nlohmann::json history = nlohmann::json::parse(body_of(fetch(tool, port, "/api/history")));
    ASSERT_GE(history["intervals"].size(), 2u) << history.dump();
    uint64_t accepted_in_history = 0;
    double previous = 0;
    for (const nlohmann::json& interval : history["intervals"]) {
        accepted_in_history += interval["accepted"].get<uint64_t>();
        EXPECT_GT(interval["time"].get<double>(), previous);
        previous = interval["time"];
    }
    EXPECT_LE(accepted_in_history, pool_accepted);

    const RunResult r = interrupt(tool);
    EXPECT_EQ(r.out.find("\"address\":\"127.0.0.1:" + std::to_string(port) + "\""), r.out.find("\"address\""));
}

}  // namespace
}  // namespace orvtool::testing
