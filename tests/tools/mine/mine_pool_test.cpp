// `orvandelix mine` with the real library over the epoch 0 DAG file,
// against the test pool, which checks every share on its own.
#include <gtest/gtest.h>

#include <thread>

#include "mine_run.h"

namespace orvtool::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every share valid, and every one accepted but for a share of a job that a
// clean job cleared while the share was on its way (the pool rightly refuses
// those; CleanJobsEndTheSharesOfEarlierOnes checks none is sent after the
// miner has seen the clean job).
void expect_all_valid(const std::vector<ReceivedShare>& shares) {
    for (const ReceivedShare& s : shares) {
        EXPECT_TRUE(s.valid) << "job " << s.job_id << " nonce " << std::hex << s.nonce;
        EXPECT_EQ(s.accepted, s.known_job) << "job " << s.job_id << " nonce " << std::hex << s.nonce;
    }
}

bool wait_for_connections(TestPool& pool, int n, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pool.connections() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return pool.wait_for_login(timeout);
}

TEST(MinePool, HandshakeSharesAndTheClosingSummary) {
    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    RunningTool tool(mine_args(pool), epoch0_env());
    ASSERT_TRUE(logged_in(pool, tool));

    const std::vector<std::string> lines = pool.received_lines();
    ASSERT_GE(lines.size(), 2u);
    const nlohmann::json subscribe = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(subscribe["method"], "mining.subscribe");
    EXPECT_EQ(subscribe["params"][0].get<std::string>().rfind("orvandelix/", 0), 0u) << lines[0];
    EXPECT_EQ(subscribe["params"][1], "EthereumStratum/1.0.0");
    const nlohmann::json authorize = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(authorize["method"], "mining.authorize");
    EXPECT_EQ(authorize["params"], nlohmann::json::array({kUser, kPassword}));  // from the environment
    EXPECT_GT(authorize["id"].get<uint64_t>(), subscribe["id"].get<uint64_t>());

    pool.send_job(job_of("a0", true));
    ASSERT_TRUE(wait_for_shares(pool, tool, 6, kShareWait)) << output_of(tool);
    // Status lines came before the job too; wait for one from the mining.
    const std::string hashing_status = "; pool 127.0.0.1:" + std::to_string(pool.port()) + "; epoch 0; uptime ";
    ASSERT_TRUE(tool.wait_for_out(hashing_status, kShareWait)) << output_of(tool);
    const RunResult r = interrupt(tool);

    const std::vector<ReceivedShare> shares = pool.shares();
    expect_all_valid(shares);
    for (const ReceivedShare& s : shares) {
        EXPECT_EQ(s.job_id, "a0");
        EXPECT_TRUE(s.known_job);
        EXPECT_EQ(s.miner_part.size(), 16u);  // no extranonce: all eight bytes are ours
    }
    // One line per answer, and a summary that agrees with the pool.
    EXPECT_EQ(count_lines(r.out, "share accepted: job a0, nonce 0x"), shares.size()) << r.out;
    EXPECT_NE(r.out.find("summary: shares " + std::to_string(shares.size()) + " accepted, 0 rejected"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("over the last minute; shares "), std::string::npos) << r.out;
}

TEST(MinePool, DifficultyChangeHoldsFromTheNextJob) {
    // The change makes shares harder: a miner that kept the old target for
    // the new job would send shares the pool finds invalid.
    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty16, true});
    RunOptions env = epoch0_env();
    env.env.push_back({"ORVANDELIX_POOL_PASSWORD", std::nullopt});
    RunningTool tool(mine_args(pool, {"--json", "--password", kPassword}), env);
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(job_of("b1", true));
    ASSERT_TRUE(wait_for_job_shares(pool, tool, "b1", 4, kShareWait)) << output_of(tool);
    pool.set_difficulty(kDifficulty14);
    pool.send_job(job_of("b2", false));
    ASSERT_TRUE(wait_for_job_shares(pool, tool, "b2", 8, kShareWait)) << output_of(tool);
    const RunResult r = interrupt(tool);

    expect_all_valid(pool.shares());
    for (const ReceivedShare& s : shares_of(pool, "b2")) EXPECT_EQ(s.difficulty, kDifficulty14);
    const std::vector<nlohmann::json> jobs = events_of(json_lines(r.out), "job");
    ASSERT_EQ(jobs.size(), 2u) << r.out;
    EXPECT_EQ(jobs[0]["difficulty"], kDifficulty16);
    EXPECT_EQ(jobs[1]["difficulty"], kDifficulty14);
    const nlohmann::json authorize = nlohmann::json::parse(pool.received_lines().at(1));
    EXPECT_EQ(authorize["params"][1], kPassword);  // from --password
}

TEST(MinePool, ExtranonceInEveryNonce) {
    TestPool pool({PoolDialect::ethereum_stratum, "a1b2c3", kDifficulty14, true});
    RunningTool tool(mine_args(pool), epoch0_env());
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(job_of("c1", true));
    ASSERT_TRUE(wait_for_job_shares(pool, tool, "c1", 4, kShareWait)) << output_of(tool);
    pool.set_extranonce("0d0e");
    pool.send_job(job_of("c2", true));
    ASSERT_TRUE(wait_for_job_shares(pool, tool, "c2", 4, kShareWait)) << output_of(tool);
    interrupt(tool);

    expect_all_valid(pool.shares());
    for (const ReceivedShare& s : shares_of(pool, "c1")) {
        EXPECT_EQ(s.nonce >> 40, 0xa1b2c3u) << std::hex << s.nonce;
        EXPECT_EQ(s.miner_part.size(), 10u) << s.miner_part;
    }
    for (const ReceivedShare& s : shares_of(pool, "c2")) {
        EXPECT_EQ(s.nonce >> 48, 0x0d0eu) << std::hex << s.nonce;
        EXPECT_EQ(s.miner_part.size(), 12u) << s.miner_part;
    }
}

TEST(MinePool, CleanJobsEndTheSharesOfEarlierOnes) {
    // Big batches at a low difficulty: the batches in flight at a switch
    // hold hits of the old job, which must be counted stale, not sent.
    // That is hundreds of shares a second, each of which the test pool
    // checks itself, over the run's DAG file (the light evaluation would
    // fall minutes behind). Long timeouts keep the miner from taking it for
    // down when a loaded machine slows it (its connection would then be
    // replaced with shares still unread) and let the stop wait for every
    // answer, so that the counts compared below are exact.
    TestPoolOptions options{PoolDialect::ethereum_stratum, "", kDifficulty18, true};
    options.epoch0_dag_file = epoch0_dag_file_in_home(ORVANDELIX_EPOCH0_HOME);
    TestPool pool(options);
    RunningTool tool(mine_args(pool, {"--json", "--batch", "65536", "--submit-timeout", "1000", "--response-timeout",
                                      "120"}),
                     epoch0_env());
    ASSERT_TRUE(logged_in(pool, tool));
    const std::vector<std::string> ids = {"d1", "d2", "d3", "d4"};
    for (const std::string& id : ids) {
        pool.send_job(job_of(id, true));
        ASSERT_TRUE(wait_for_job_shares(pool, tool, id, 3, kShareWait)) << id << output_of(tool);
    }
    const RunResult r = interrupt(tool);
    // Thousands of shares: the pool may still be checking the last of them.
    ASSERT_TRUE(pool.wait_for_no_client(kShareWait)) << "the pool never reached the end of the connection";

    // One stream: once a share of the new job has arrived, everything sent
    // before the switch has too, so no share of an earlier job may follow.
    const std::vector<ReceivedShare> shares = pool.shares();
    size_t newest = 0;
    for (const ReceivedShare& s : shares) {
        const size_t job = static_cast<size_t>(std::find(ids.begin(), ids.end(), s.job_id) - ids.begin());
        ASSERT_LT(job, ids.size()) << s.job_id;
        EXPECT_GE(job, newest) << "a share of " << s.job_id << " after one of " << ids[newest];
        newest = std::max(newest, job);
        EXPECT_TRUE(s.valid);
    }
    const std::vector<nlohmann::json> summary = events_of(json_lines(r.out), "summary");
    ASSERT_EQ(summary.size(), 1u) << r.out;
    EXPECT_GE(summary[0]["shares"]["stale"].get<uint64_t>(), 1u) << r.out;
    EXPECT_EQ(summary[0]["shares"]["submitted"].get<uint64_t>(), shares.size()) << r.out;
}

TEST(MinePool, ReconnectsAfterALostConnection) {
    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    RunningTool tool(mine_args(pool), epoch0_env());
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(job_of("e1", true));
    ASSERT_TRUE(wait_for_job_shares(pool, tool, "e1", 2, kShareWait)) << output_of(tool);

    pool.drop_connection();
    ASSERT_TRUE(tool.wait_for_err("reconnecting in 0.2 s", kShareWait)) << tool.finish(seconds(0)).err;
    ASSERT_TRUE(wait_for_connections(pool, 2, kShareWait));
    pool.send_job(job_of("e2", true));
    ASSERT_TRUE(wait_for_job_shares(pool, tool, "e2", 2, kShareWait)) << output_of(tool);
    const RunResult r = interrupt(tool);
    EXPECT_NE(r.err.find("connection to 127.0.0.1:" + std::to_string(pool.port()) + " lost"), std::string::npos)
        << r.err;
    EXPECT_EQ(count_lines(r.out, "connected to 127.0.0.1"), 2u) << r.out;
    // The new connection's login hands out e1 again, and e2 clears it soon
    // after: an e1 share already on its way then finds it gone. Any other
    // share must be accepted.
    for (const ReceivedShare& s : pool.shares()) {
        EXPECT_TRUE(s.valid) << "job " << s.job_id << " nonce " << std::hex << s.nonce;
        EXPECT_EQ(s.accepted, s.known_job) << "job " << s.job_id << " nonce " << std::hex << s.nonce;
        if (!s.known_job) {
            EXPECT_EQ(s.job_id, "e1");
        }
    }
}

// Each line refused with its reason, the connection dropped and made again,
// and mining goes on; a row names the dialects it is sent in.
TEST(MinePool, MalformedLinesDropTheConnectionAndTheMinerReconnects) {
    const std::vector<PoolDialect> both = {PoolDialect::ethereum_stratum, PoolDialect::eth_proxy};
    const std::vector<PoolDialect> stratum = {PoolDialect::ethereum_stratum};
    // Far deeper than any message, in a line well within the limit: copying
    // or printing such a value recursed once a level and overflowed the stack.
    const std::string deep = std::string(32000, '[') + std::string(32000, ']');
    struct Case {
        std::string line;
        std::string message;
        std::vector<PoolDialect> dialects;
    };
    const Case cases[] = {
        {"this is not json", "not valid JSON in 'this is not json'", both},
        {R"({"id":null,"method":"mining.notify","params":["f1","00"]})", "mining.notify needs", stratum},
        {R"({"id":null,"method":"mining.set_difficulty","params":[0]})", "must be a positive number", stratum},
        {R"({"id":0,"result":["0x)" + std::string(64, '1') + R"(","0x)" + std::string(64, '0') + R"(","0x0"]})",
         "the boundary must be 1 to 64 hex digits, not zero", {PoolDialect::eth_proxy}},
        {std::string(70000, 'x'), "over 65536 bytes", both},
        {R"({"id":null,"error":)" + deep + "}", R"(nested deeper than 32 levels in '{"id":null,"error":[[[)", both},
        {R"({"id":null,"result":)" + deep + "}", R"(nested deeper than 32 levels in '{"id":null,"result":[[[)", both},
        {R"({"id":null,"method":"mining.notify","params":)" + deep + "}",
         R"(nested deeper than 32 levels in '{"id":null,"method":"mining.notify","params":[[[)", both},
    };
    for (const PoolDialect dialect : both) {
        SCOPED_TRACE(dialect == PoolDialect::eth_proxy ? "stratum1+tcp" : "stratum+tcp");
        TestPool pool({dialect, "", kDifficulty14, true});
        // A stack of 1 MiB, under the 2 MB of a MinGW thread: the deep rows
        // overflowed it.
        RunOptions env = epoch0_env();
        env.stack_limit = uint64_t{1} << 20;
        // Every refusal is a failed attempt: keep the doubling wait short.
        RunningTool tool(mine_args(pool, {"--reconnect-delay-max", "0.4"}), env);
        ASSERT_TRUE(logged_in(pool, tool));
        int connections = 1;
        size_t refused = 0;
        for (const Case& c : cases) {
            if (std::find(c.dialects.begin(), c.dialects.end(), dialect) == c.dialects.end()) continue;
            pool.send_raw(c.line);
            if (!tool.wait_for_err(c.message, kShareWait)) {
                const RunResult r = tool.finish(seconds(1));
                FAIL() << "no \"" << c.message << "\" (signal " << r.signal << ")" << last_lines(r);
            }
            EXPECT_TRUE(wait_for_connections(pool, ++connections, kShareWait)) << c.message;
            ++refused;
        }
        // The run's only job: every share is of it.
        pool.send_job(job_of("f2", true));
        ASSERT_TRUE(wait_for_shares(pool, tool, 2, kShareWait)) << output_of(tool);
        const RunResult r = interrupt(tool);
        EXPECT_EQ(count_lines(r.err, "dropping the connection"), refused) << r.err;
        expect_all_valid(pool.shares());
    }
}

TEST(MinePool, UnknownSeedIsReportedAndSkipped) {
    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    RunningTool tool(mine_args(pool), epoch0_env());
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(job_of("g1", true, 0xee));
    ASSERT_TRUE(tool.wait_for_err("job g1 from 127.0.0.1", kShareWait));
    pool.send_job(job_of("g2", true));
    ASSERT_TRUE(wait_for_job_shares(pool, tool, "g2", 2, kShareWait)) << output_of(tool);
    const RunResult r = interrupt(tool);
    EXPECT_NE(r.err.find("has seed hash ee00000000000000000000000000000000000000000000000000000000000000, which is "
                         "no epoch's (0 to 2047); job skipped"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(shares_of(pool, "g1").empty());
    expect_all_valid(pool.shares());
}

TEST(MinePool, StopWaitsForUnansweredSharesAtMostTheResponseTimeout) {
    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty14, false});
    RunningTool tool(mine_args(pool, {"--json", "--response-timeout", "1"}), epoch0_env());
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(job_of("h1", true));
    ASSERT_TRUE(wait_for_shares(pool, tool, 2, kShareWait)) << output_of(tool);
    const RunResult r = interrupt(tool);
    const std::vector<nlohmann::json> summary = events_of(json_lines(r.out), "summary");
    ASSERT_EQ(summary.size(), 1u) << r.out;
    EXPECT_EQ(summary[0]["shares"]["accepted"], 0u);
    EXPECT_GE(summary[0]["shares"]["unanswered"].get<uint64_t>(), 2u);
    EXPECT_EQ(summary[0]["shares"]["unanswered"], summary[0]["shares"]["submitted"]);
}

}  // namespace
}  // namespace orvtool::testing

namespace orvtool::testing {
namespace {

// By hand, for the figures: about a minute at one clean job every 10 s.
// ./orvandelix_mine_pool_tests --gtest_also_run_disabled_tests --gtest_filter='*StaleRate*'
TEST(MinePool, DISABLED_StaleRateAtACleanJobEvery10Seconds) {
    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    RunningTool tool(mine_args(pool, {"--json", "--status-interval", "10"}), epoch0_env());
    ASSERT_TRUE(logged_in(pool, tool));
    for (int i = 0; i < 6; ++i) {
        std::string id = "s";
        id += std::to_string(i);
        pool.send_job(job_of(id, true));
        const auto next = std::chrono::steady_clock::now() + seconds(10);
        while (std::chrono::steady_clock::now() < next) tool.wait_for_out("\x01", seconds(0));
    }
    const RunResult r = interrupt(tool);
    const std::vector<nlohmann::json> summary = events_of(json_lines(r.out), "summary");
    ASSERT_EQ(summary.size(), 1u) << r.out;
    const nlohmann::json& shares = summary[0]["shares"];
    const double stale = shares["stale"].get<double>();
    const double submitted = shares["submitted"].get<double>();
    size_t valid = 0, accepted = 0;
    for (const ReceivedShare& s : pool.shares()) {
        valid += s.valid;
        accepted += s.accepted;
    }
    std::printf(
        "shares submitted %.0f, accepted %zu (pool: %zu received, %zu valid), stale %.0f: stale rate %.2f %% "
        "of hits; hashrate %s H/s\n",
        submitted, accepted, pool.shares().size(), valid, stale, 100 * stale / (submitted + stale),
        summary[0]["hashrate"].dump().c_str());
}

}  // namespace
}  // namespace orvtool::testing
