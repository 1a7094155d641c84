// `orvandelix mine` with its standard output a small pipe that nobody
// reads (the real library over the epoch 0 DAG file, against the test
// pool): shares still go out and come back, the API's figures keep moving,
// the lines the output cannot take are counted, and once it is read again
// each gap is said and the summary comes.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "mine_api_run.h"
#include "monitor/exposition_parser.h"

namespace orvtool::testing {
namespace {

size_t accepted_at(const TestPool& pool) {
    const std::vector<ReceivedShare> shares = pool.shares();
    return static_cast<size_t>(std::count_if(shares.begin(), shares.end(), [](const ReceivedShare& s) { return s.accepted; }));
}

uint64_t count_in(const nlohmann::json& summary, const char* key) {
    return summary.is_object() && summary[key].is_number() ? summary[key].get<uint64_t>() : 0;
}

// "... 12 lines of output dropped here ..." -> 12, summed over the lines that say it.
uint64_t dropped_said(const std::string& err) {
    uint64_t sum = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(" of output dropped here");
        if (line.rfind("orvandelix: warning: ", 0) != 0 || at == std::string::npos) continue;
        sum += std::stoull(line.substr(21));
    }
    return sum;
}

TEST(MineOutput, AnOutputNobodyReadsHoldsUpNeitherThePoolNorTheApi) {
    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    RunOptions options = epoch0_env();
    options.stdout_pipe_bytes = 4096;
    // A status line every 10 ms fills the queue's bound within seconds.
    RunningTool tool(mine_args(pool, {"--api", "0", "--json", "--status-interval", "0.01"}), options);
    const uint16_t port = api_port_of(tool);
    ASSERT_NE(port, 0) << output_of(tool);
    tool.stop_reading_out();
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(job_of("a0", true));

    nlohmann::json summary;
    const auto wait_until = [&](const auto& done) {
        const auto deadline = std::chrono::steady_clock::now() + kShareWait;
        while (std::chrono::steady_clock::now() < deadline) {
            summary = summary_of(tool, port);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return count_in(summary, "output_lines_dropped") > 0; })) << summary.dump();

    // From the first line dropped on, with the output still unread: the
    // pool gets shares and the miner their answers, on fresh figures.
    const size_t pool_accepted = accepted_at(pool);
    const uint64_t accepted = summary["shares"]["accepted"];
    const double uptime = summary["uptime"];
    const uint64_t dropped = summary["output_lines_dropped"];
    EXPECT_TRUE(wait_until([&] {
        return accepted_at(pool) >= pool_accepted + 3 && summary["shares"]["accepted"].get<uint64_t>() >= accepted + 3 &&
               summary["uptime"].get<double>() > uptime + 1 && count_in(summary, "output_lines_dropped") > dropped;
    })) << "the pool accepted " << accepted_at(pool) << " (" << pool_accepted << " at the first line dropped); "
        << summary.dump();
    EXPECT_EQ(summary["stale"], false) << summary.dump();
    EXPECT_EQ(summary["pool"]["state"], "connected") << summary.dump();

    const Exposition metrics = parse_exposition(body_of(fetch(tool, port, "/metrics")));
    ASSERT_EQ(metrics.error, "");
    EXPECT_GE(metrics.samples.at("orvandelix_output_lines_dropped_total"), static_cast<double>(dropped));
    EXPECT_LT(metrics.samples.at("orvandelix_snapshot_age_seconds"), 3);
    EXPECT_EQ(metrics.samples.at("orvandelix_pool_connected{pool=\"127.0.0.1:" + std::to_string(pool.port()) + "\"}"), 1);

    // Read again: every line that got out is whole, each gap is said where
    // it was, and the summary counts them all.
    tool.read_out_again();
    const RunResult r = interrupt(tool);
    const std::vector<nlohmann::json> lines = json_lines(r.out);
    for (const nlohmann::json& line : lines) EXPECT_TRUE(line.is_object()) << line.dump();
    const std::vector<nlohmann::json> summaries = events_of(lines, "summary");
    ASSERT_EQ(summaries.size(), 1u) << last_lines(r);
    const uint64_t dropped_in_all = summaries[0]["output_lines_dropped"];
    EXPECT_GT(dropped_in_all, dropped);
    EXPECT_EQ(dropped_said(r.err), dropped_in_all) << last_lines(r);
    EXPECT_GE(summaries[0]["shares"]["accepted"].get<uint64_t>(), accepted + 3);
}

}  // namespace
}  // namespace orvtool::testing
