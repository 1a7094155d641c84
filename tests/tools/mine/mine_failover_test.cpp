// `orvandelix mine` with several --pool addresses, over the epoch 0 DAG
// file: the waits between attempts, the move to the next pool, a pool taken
// for down, and the way back to the first pool. The times come from the
// tool's --json timestamps; they are checked with wide margins only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "mine_run.h"

namespace orvtool::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A port on 127.0.0.1 bound for the test's whole run but never listening:
// connections to it are refused, and no other test (under ctest -j) can
// take it and answer them.
class RefusingPort {
public:
    RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

std::string label(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

double timestamp(const nlohmann::json& line) { return line["timestamp"].get<double>(); }

void expect_all_accepted(const std::vector<ReceivedShare>& shares) {
    for (const ReceivedShare& s : shares) {
        EXPECT_TRUE(s.valid) << "nonce " << std::hex << s.nonce;
        EXPECT_TRUE(s.accepted) << "nonce " << std::hex << s.nonce;
    }
}

// Until done(wait) says so or the timeout passes, sends a new job (not
// clean: the earlier ones stay valid) every 300 ms to each of the feeding
// pools, so that none of them is taken for silent.
template <class Done>
bool feed_until(RunningTool& tool, const std::vector<TestPool*>& feeding, const std::string& prefix,
                seconds timeout, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int job = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        for (TestPool* p : feeding) p->send_job(job_of(prefix + std::to_string(++job % 100), false));
        if (done(milliseconds(300))) return true;
        tool.wait_for_out("\x01", seconds(0));
    }
    return false;
}

bool feed_until_shares(TestPool& pool, RunningTool& tool, size_t n, const std::vector<TestPool*>& feeding,
                       const std::string& prefix, seconds timeout) {
    return feed_until(tool, feeding, prefix, timeout, [&](milliseconds wait) { return pool.wait_for_shares(n, wait); });
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(MineFailover, BackoffDoublesAndThreeFailedAttemptsMoveToTheNextPool) {
    const RefusingPort refusing_a, refusing_b;
    const uint16_t a = refusing_a.port(), b = refusing_b.port();
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    RunningTool tool(mine_args_for({"stratum+tcp://" + label(a), "stratum+tcp://" + label(b)},
                                   {"--json", "--reconnect-delay", "0.2", "--reconnect-delay-max", "1.6"}),
                     epoch0_env());
    // Seven attempts: three at a, three at b, the sixth failure going back to a.
    const auto deadline = std::chrono::steady_clock::now() + kShareWait;
    while (count_of(tool.out(), "\"event\":\"connecting\"") < 7 && std::chrono::steady_clock::now() < deadline)
        tool.wait_for_out("\x01", seconds(1));
    const RunResult r = interrupt(tool);
    const std::vector<nlohmann::json> lines = json_lines(r.out);
    const std::vector<nlohmann::json> attempts = events_of(lines, "connecting");
    const std::vector<nlohmann::json> failures = events_of(lines, "connect_failed");

    // Each attempt: its pool, and the wait after the failure before it.
    struct Attempt {
        uint16_t pool;
        double wait;
    };
    const Attempt expected[] = {{a, 0}, {a, 0.2}, {a, 0.4}, {b, 0.8}, {b, 1.6}, {b, 1.6}, {a, 1.6}};
    ASSERT_GE(attempts.size(), std::size(expected)) << r.out;
    ASSERT_GE(failures.size(), std::size(expected) - 1) << r.out;
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        EXPECT_EQ(attempts[i]["pool"], label(expected[i].pool));
        if (i == 0) continue;
        const nlohmann::json& failure = failures[i - 1];
        EXPECT_EQ(failure["pool"], label(expected[i - 1].pool));
        EXPECT_EQ(failure["next_pool"], label(expected[i].pool));
        EXPECT_DOUBLE_EQ(failure["retry_in"].get<double>(), expected[i].wait);
        // Never sooner than said (a busy machine may make it later).
        const double waited = timestamp(attempts[i]) - timestamp(failure);
        EXPECT_GE(waited, failure["retry_in"].get<double>() - 0.002);
    }
    EXPECT_NE(r.err.find("connecting to " + label(a) + " failed: cannot connect: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; trying " + label(b) + " in 0.8 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; reconnecting in 1.6 s"), std::string::npos) << r.err;
}

TEST(MineFailover, APoolWithoutJobsIsLeftAndTheFirstPoolComesBack) {
    constexpr double failback_after = 8;
    TestPool first({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    TestPool second({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    second.send_job(job_of("b0", true));  // what its logins get
    RunningTool tool(mine_args_for({first.url(), second.url()},
                                   {"--json", "--job-timeout", "1", "--reconnect-delay", "0.1",
                                    "--failback-after", std::to_string(failback_after)}),
                     epoch0_env());
    // Three silent attempts at the first pool, then the second one.
    const std::string on_second = "\"event\":\"connected\",\"pool\":\"" + label(second.port()) + "\"";
    ASSERT_TRUE(feed_until(tool, {&second}, "b", kShareWait,
                           [&](milliseconds wait) {
                               std::this_thread::sleep_for(wait);
                               return tool.wait_for_out(on_second, seconds(0));
                           }))
        << output_of(tool);
    EXPECT_EQ(first.connections(), 3);
    // The first pool has work again before the tool comes back to it on its
    // own (whatever the tool has mined on the second pool by then).
    first.send_job(job_of("a0", true));
    ASSERT_TRUE(feed_until_shares(first, tool, 3, {&first, &second}, "a", kShareWait)) << output_of(tool);
    const RunResult r = interrupt(tool);

    expect_all_accepted(first.shares());
    expect_all_accepted(second.shares());
    EXPECT_EQ(second.connections(), 1);
    EXPECT_EQ(first.connections(), 4);
    // No share of the second pool after the return to the first.
    for (const ReceivedShare& s : second.shares()) EXPECT_LT(s.at, first.shares().front().at);

    const std::vector<nlohmann::json> lines = json_lines(r.out);
    const std::vector<nlohmann::json> ends = events_of(lines, "disconnected");
    ASSERT_EQ(ends.size(), 4u) << r.out;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ends[i]["pool"], label(first.port()));
        EXPECT_EQ(ends[i]["reason"], "taken for down: no job for 1 s");
        EXPECT_EQ(ends[i]["next_pool"], label(i < 2 ? first.port() : second.port()));
    }
    EXPECT_EQ(ends[3]["pool"], label(second.port()));
    EXPECT_EQ(ends[3]["reason"], "going back to the first pool");
    EXPECT_EQ(ends[3]["next_pool"], label(first.port()));
    EXPECT_EQ(ends[3]["retry_in"], 0);
    // Back after --failback-after, counted from the move away; the upper
    // bound only tells a return on schedule from none, however busy the machine.
    const double away = timestamp(ends[3]) - timestamp(ends[2]);
    EXPECT_GE(away, failback_after - 0.01);
    EXPECT_LT(away, failback_after * 10);

    const std::vector<nlohmann::json> connected = events_of(lines, "connected");
    ASSERT_EQ(connected.size(), 5u) << r.out;
    const std::vector<nlohmann::json> mining = events_of(lines, "first_hashes");
    ASSERT_FALSE(mining.empty()) << r.out;
    std::printf("failover: first pool taken for down at %.3f s, hashing on the second pool %.3f s later (%zu shares "
                "there); back on the first pool %.3f s after leaving it (connected %.3f s after the decision)\n",
                timestamp(ends[2]) - timestamp(connected[0]), timestamp(mining.front()) - timestamp(ends[2]),
                second.shares().size(), away, timestamp(connected[4]) - timestamp(ends[3]));
}

TEST(MineFailover, APoolThatStopsAnsweringSharesIsTakenForDown) {
    TestPool silent({PoolDialect::ethereum_stratum, "", kDifficulty14, false});
    TestPool second({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    silent.send_job(job_of("s1", true));
    second.send_job(job_of("t1", true));
    RunningTool tool(
        mine_args_for({silent.url(), second.url()}, {"--json", "--submit-timeout", "0.5", "--reconnect-delay", "0.1"}),
        epoch0_env());
    ASSERT_TRUE(wait_for_shares(second, tool, 3, kShareWait)) << output_of(tool);
    const RunResult r = interrupt(tool);
    // The counts below are compared with what each pool read to the end of its connections.
    ASSERT_TRUE(silent.wait_for_no_client(kShareWait));
    ASSERT_TRUE(second.wait_for_no_client(kShareWait));

    EXPECT_EQ(silent.connections(), 3);
    EXPECT_GE(silent.shares().size(), 3u);  // at least one per connection before it was left
    expect_all_accepted(second.shares());
    const std::vector<nlohmann::json> lines = json_lines(r.out);
    const std::vector<nlohmann::json> ends = events_of(lines, "disconnected");
    ASSERT_GE(ends.size(), 3u) << r.out;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ends[i]["pool"], label(silent.port()));
        EXPECT_EQ(ends[i]["reason"], "taken for down: no answer to a submit for 0.5 s");
    }
    EXPECT_EQ(ends[2]["next_pool"], label(second.port()));
    const std::vector<nlohmann::json> summary = events_of(lines, "summary");
    ASSERT_EQ(summary.size(), 1u) << r.out;
    EXPECT_EQ(summary[0]["shares"]["unanswered"].get<uint64_t>(), silent.shares().size());
    EXPECT_EQ(summary[0]["shares"]["accepted"].get<uint64_t>(), second.shares().size());
    const std::vector<nlohmann::json> shares = events_of(lines, "share");
    ASSERT_FALSE(shares.empty());
    std::printf("unanswered pool: left %.3f s after the first connection; first share accepted on the next pool "
                "%.3f s after that\n",
                timestamp(ends[2]) - timestamp(events_of(lines, "connected").front()),
                timestamp(shares.front()) - timestamp(ends[2]));
}

}  // namespace
}  // namespace orvtool::testing
