// `orvandelix mine` on a stratum1+tcp pool (eth_submitLogin, eth_getWork,
// eth_submitWork with the mix digest, eth_submitHashrate), with the real
// library over the epoch 0 DAG file; the test pool checks every share's
// final hash and mix digest on its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "mine_run.h"

namespace orvtool::testing {
namespace {

using std::chrono::seconds;

std::string hex32(const Bytes32& bytes) {
    std::string out;
    char digit[3];
    for (const uint8_t b : bytes) {
        std::snprintf(digit, sizeof digit, "%02x", b);
        out += digit;
    }
    return out;
}

std::vector<nlohmann::json> requests_of(const TestPool& pool, const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const std::string& line : pool.received_lines()) {
        const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        if (message.is_object() && message.value("method", "") == method) out.push_back(message);
    }
    return out;
}

size_t submits_for(const TestPool& pool, const PoolJob& job) {
    size_t n = 0;
    for (const nlohmann::json& submit : requests_of(pool, "eth_submitWork"))
        n += submit["params"][1] == "0x" + hex32(job.header);
    return n;
}

bool wait_for_submits(TestPool& pool, RunningTool& tool, const PoolJob& job, size_t n, seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (submits_for(pool, job) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        wait_for_shares(pool, tool, pool.shares().size() + 1, seconds(1));
    }
    return true;
}

void expect_all_valid_and_accepted(const TestPool& pool) {
    for (const ReceivedShare& s : pool.shares()) {
        EXPECT_TRUE(s.valid) << "nonce " << std::hex << s.nonce << " (final hash and mix digest)";
        EXPECT_TRUE(s.accepted) << "nonce " << std::hex << s.nonce;
        EXPECT_EQ(s.miner_part.size(), 16u) << s.miner_part;
    }
}

// A home of its own holding a copy of the epoch 0 DAG file whose dataset
// reads as zeros (header and light cache copied, the rest left sparse): its
// header is valid, so the library trusts it whole and hashes wrongly.
// Removed however the test ends.
struct ZeroedDatasetHome {
    ZeroedDatasetHome() {
        char name[] = "/tmp/orvandelix-mine-zeroed-XXXXXX";
        if (mkdtemp(name) == nullptr) return;
        path = name;
        const std::string dir = path + "/.tindleharrow";
        const std::string file = "/vesparin_0000_0000000000000000.dat";
        std::filesystem::create_directory(dir);
        const int from = ::open((std::string(ORVANDELIX_EPOCH0_HOME) + "/.tindleharrow" + file).c_str(), O_RDONLY);
        const int to = ::open((dir + file).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        const off_t size = from >= 0 ? ::lseek(from, 0, SEEK_END) : -1;
        // The epoch 0 light cache is 16 MiB; its end is rounded up to whole pages.
        std::vector<char> kept(size_t{17} << 20);
        ok = from >= 0 && to >= 0 && size > static_cast<off_t>(kept.size()) &&
             ::pread(from, kept.data(), kept.size(), 0) == static_cast<ssize_t>(kept.size()) &&
             ::write(to, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size()) && ::ftruncate(to, size) == 0;
        if (from >= 0) ::close(from);
        if (to >= 0) ::close(to);
    }
    ~ZeroedDatasetHome() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::string path;
    bool ok = false;
};

TEST(MineEthProxy, HitsWithAFinalHashNotTheEpochsAreNeverSubmitted) {
    const ZeroedDatasetHome home;
    ASSERT_TRUE(home.ok) << home.path;
    TestPool pool({PoolDialect::eth_proxy, "", kDifficulty14, true});
    RunOptions env = in_home(home.path);
    env.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});
    RunningTool tool(mine_args(pool), env);
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(job_of("z1", true));
    ASSERT_TRUE(tool.wait_for_err("differs from the light evaluation's", kShareWait)) << output_of(tool);
    ASSERT_TRUE(tool.wait_for_err("share not submitted", kShareWait)) << output_of(tool);
    const RunResult r = interrupt(tool);
    // Every hash reads items of the zeroed part (all but its first MiB): no
    // share is right, and none reaches the pool.
    EXPECT_TRUE(pool.shares().empty()) << r.out;
    EXPECT_NE(r.out.find("summary: shares 0 accepted, 0 rejected"), std::string::npos) << r.out;
}

TEST(MineEthProxy, HandshakeAnsweredAndPushedWorkSharesAndHashrate) {
    TestPool pool({PoolDialect::eth_proxy, "", kDifficulty14, true});
    const PoolJob first = job_of("w1", true);
    pool.send_job(first);  // there before the login: eth_getWork's answer carries it
    RunningTool tool(mine_args(pool, {"--json", "--hashrate-interval", "0.3"}), epoch0_env());
    ASSERT_TRUE(logged_in(pool, tool));

    const std::vector<std::string> lines = pool.received_lines();
    ASSERT_GE(lines.size(), 1u);
    const nlohmann::json login = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(login["method"], "eth_submitLogin");
    EXPECT_EQ(login["params"], nlohmann::json::array({kUser, kPassword}));
    ASSERT_TRUE(wait_for_submits(pool, tool, first, 3, kShareWait)) << output_of(tool);
    const std::vector<nlohmann::json> get_work = requests_of(pool, "eth_getWork");
    ASSERT_EQ(get_work.size(), 1u);
    EXPECT_GT(get_work[0]["id"].get<uint64_t>(), login["id"].get<uint64_t>());

    // New work pushed unasked ({"id":0,"result":[...]}): the search moves to
    // it. The pool keeps taking the older work, as the tool keeps submitting
    // its late hits; the same work pushed again is no new job.
    const PoolJob second = job_of("w2", false);
    pool.send_job(second);
    pool.send_job(second);
    ASSERT_TRUE(wait_for_submits(pool, tool, second, 3, kShareWait)) << output_of(tool);
    // Reports sent while the DAG was still loading rightly say 0: wait for
    // three, the last of them from a running search.
    const auto reported_a_rate = [&pool] {
        const std::vector<uint64_t> rates = pool.hashrate_reports();
        return rates.size() >= 3 && rates.back() > 1000u;
    };
    const auto deadline = std::chrono::steady_clock::now() + kShareWait;
    while (!reported_a_rate() && std::chrono::steady_clock::now() < deadline)
        if (!pool.wait_for_shares(pool.shares().size() + 1, std::chrono::milliseconds(100)))
            tool.wait_for_out("\x01", seconds(0));
    const RunResult r = interrupt(tool);

    expect_all_valid_and_accepted(pool);
    for (const nlohmann::json& submit : requests_of(pool, "eth_submitWork")) {
        const nlohmann::json& params = submit["params"];
        ASSERT_EQ(params.size(), 3u) << submit;
        EXPECT_EQ(params[0].get<std::string>().size(), 18u) << submit;  // 0x and 16 digits
        EXPECT_EQ(params[2].get<std::string>().size(), 66u) << submit;
    }

    // Hashrate reports under one 32-byte id, with the search's rate.
    const std::vector<uint64_t> rates = pool.hashrate_reports();
    ASSERT_GE(rates.size(), 3u) << r.out;
    EXPECT_GT(rates.back(), 1000u);
    std::set<std::string> ids;
    for (const nlohmann::json& report : requests_of(pool, "eth_submitHashrate"))
        ids.insert(report["params"][1].get<std::string>());
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids.begin()->size(), 66u);
    EXPECT_NE(*ids.begin(), "0x" + std::string(64, '0'));

    // The shared reports: each job once with the boundary's difficulty, each answer, a summary that agrees.
    const std::vector<nlohmann::json> out = json_lines(r.out);
    const std::vector<nlohmann::json> connected = events_of(out, "connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0]["protocol"], "eth_submitLogin/eth_getWork");
    const std::vector<nlohmann::json> jobs = events_of(out, "job");
    ASSERT_EQ(jobs.size(), 2u) << r.out;
    EXPECT_EQ(jobs[0]["job"], "0x" + hex32(first.header).substr(0, 8));
    for (const nlohmann::json& job : jobs) {
        EXPECT_EQ(job["epoch"], 0);
        EXPECT_DOUBLE_EQ(job["difficulty"].get<double>(), kDifficulty14);
    }
    size_t accepted = 0;
    for (const nlohmann::json& share : events_of(out, "share")) accepted += share["result"] == "accepted";
    EXPECT_EQ(accepted, pool.shares().size());
    const std::vector<nlohmann::json> summary = events_of(out, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["shares"]["accepted"], pool.shares().size());
    EXPECT_EQ(summary[0]["shares"]["rejected"], 0);
    RecordProperty("shares_accepted", static_cast<int>(pool.shares().size()));
    RecordProperty("hashrate_reports", static_cast<int>(rates.size()));
}

TEST(MineEthProxy, NoWorkAtLoginThenPushedAndAgainAfterAReconnect) {
    TestPool pool({PoolDialect::eth_proxy, "", kDifficulty14, true});
    RunningTool tool(mine_args(pool), epoch0_env());
    ASSERT_TRUE(logged_in(pool, tool));
    ASSERT_TRUE(tool.wait_for_out("logged in to 127.0.0.1:" + std::to_string(pool.port()), kShareWait))
        << output_of(tool);

    // eth_getWork was refused (no work yet); the pushed work is searched.
    const PoolJob first = job_of("p1", true);
    pool.send_job(first);
    ASSERT_TRUE(wait_for_submits(pool, tool, first, 2, kShareWait)) << output_of(tool);

    // After a reconnect the login's eth_getWork brings the current work back.
    const PoolJob second = job_of("p2", true);
    pool.send_job(second);
    pool.drop_connection();
    for (const auto until = std::chrono::steady_clock::now() + kShareWait;
         pool.connections() < 2 && std::chrono::steady_clock::now() < until;)
        tool.wait_for_out("\x01", seconds(0));
    ASSERT_EQ(pool.connections(), 2) << output_of(tool);
    ASSERT_TRUE(logged_in(pool, tool));
    const size_t before = submits_for(pool, second);
    ASSERT_TRUE(wait_for_submits(pool, tool, second, before + 2, kShareWait)) << output_of(tool);
    const RunResult r = interrupt(tool);

    EXPECT_EQ(requests_of(pool, "eth_submitLogin").size(), 2u);
    EXPECT_EQ(requests_of(pool, "eth_getWork").size(), 2u);
    for (const ReceivedShare& s : pool.shares()) EXPECT_TRUE(s.valid) << std::hex << s.nonce;
    EXPECT_NE(r.out.find("connected to 127.0.0.1:" + std::to_string(pool.port()) + " (eth_submitLogin/eth_getWork)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("share accepted: job 0x" + hex32(second.header).substr(0, 8) + ", nonce 0x"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("summary: shares "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orvtool::testing
