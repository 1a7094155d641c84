// Running `orvandelix mine` against a TestPool: the arguments and
// environment the tests share, waits that keep the tool's output flowing,
// and its lines read back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_pool.h"
#include "tool_runner.h"

namespace orvtool::testing {

inline constexpr double kDifficulty14 = 0.00006103515625;      // 2^-14
inline constexpr double kDifficulty16 = 0.0000152587890625;    // 2^-16
inline constexpr double kDifficulty18 = 0.000003814697265625;  // 2^-18
inline const std::string kUser = "0x5a0b54d5dc17e0aadc383d2db43b0a0d3e029c4c.rig1";
inline const std::string kPassword = "pool-password-1c2f";
// How long a test waits for shares: hashing under the sanitizers, beside
// other tests on a small machine, is twenty times slower or more than alone.
inline constexpr std::chrono::seconds kShareWait{240};

// A job of the epoch whose seed starts with the given byte (0: epoch 0, all zero).
inline PoolJob job_of(const std::string& id, bool clean, uint8_t seed_byte = 0) {
    PoolJob job;
    job.id = id;
    job.seed[0] = seed_byte;
    for (size_t i = 0; i < job.header.size(); ++i)
        job.header[i] = static_cast<uint8_t>(0x3d * (i + 1) + 7 * id.size() + static_cast<uint8_t>(id.back()));
    job.clean = clean;
    return job;
}

// Whether the run may build the next epoch's DAG file in the background:
// off but for the tests of that build, so that no other test writes 1 GiB;
// on: at the load (--next-build-delay 0); after_delay: after the tool's
// default delay, or the --next-build-delay the test gives.
enum class BackgroundBuild { off, on, after_delay };

// Short intervals so that the tests take seconds; extra options replace
// these defaults. Several pool URLs give failover in their order.
inline std::vector<std::string> mine_args_for(const std::vector<std::string>& pool_urls,
                                              const std::vector<std::string>& extra = {},
                                              BackgroundBuild build = BackgroundBuild::off) {
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"--threads", "2"}, {"--status-interval", "0.5"}, {"--reconnect-delay", "0.2"}, {"--response-timeout", "3"}};
    std::vector<std::string> args = {"mine"};
    for (const std::string& url : pool_urls) {
        args.push_back("--pool");
        args.push_back(url);
    }
    args.push_back("--user");
    args.push_back(kUser);
    for (const auto& [option, value] : defaults) {
        if (std::find(extra.begin(), extra.end(), option) != extra.end()) continue;
        args.push_back(option);
        args.push_back(value);
    }
    if (build == BackgroundBuild::off) args.push_back("--no-background-build");
    if (build == BackgroundBuild::on) args.insert(args.end(), {"--next-build-delay", "0"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

inline std::vector<std::string> mine_args(const TestPool& pool, const std::vector<std::string>& extra = {}) {
    return mine_args_for({pool.url()}, extra);
}

// For a failed wait: ends the tool and says what it printed.
inline std::string output_of(RunningTool& tool) {
    const RunResult r = tool.finish(std::chrono::seconds(1));
    return "the tool said:\n" + r.out + r.err;
}

// The handshake done within seconds; otherwise what the tool said.
inline ::testing::AssertionResult logged_in(TestPool& pool, RunningTool& tool) {
    if (pool.wait_for_login(kShareWait)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no login; " << output_of(tool);
}

// Waits for n shares at the pool while reading the tool's output, so that
// its pipes never fill up and stall it.
inline bool wait_for_shares(TestPool& pool, RunningTool& tool, size_t n, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pool.wait_for_shares(n, std::chrono::milliseconds(200))) return true;
        tool.wait_for_out("\x01", std::chrono::seconds(0));
    }
    return pool.wait_for_shares(n, std::chrono::milliseconds(0));
}

inline std::vector<ReceivedShare> shares_of(const TestPool& pool, const std::string& job_id) {
    std::vector<ReceivedShare> out;
    for (const ReceivedShare& share : pool.shares())
        if (share.job_id == job_id) out.push_back(share);
    return out;
}

// Until n shares of one job arrived.
inline bool wait_for_job_shares(TestPool& pool, RunningTool& tool, const std::string& job_id, size_t n,
                                std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (shares_of(pool, job_id).size() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        wait_for_shares(pool, tool, pool.shares().size() + 1, std::chrono::seconds(1));
    }
    return true;
}

// How often part occurs in the text (lines that say it, where it says a line's kind).
inline size_t count_lines(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

inline std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) lines.push_back(nlohmann::json::parse(out.substr(start, end - start), nullptr, false));
        start = end + 1;
    }
    return lines;
}

inline std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& lines, const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& line : lines)
        if (line.is_object() && line.value("event", "") == name) out.push_back(line);
    return out;
}

// How long a stop may take before the test calls it a hang: the workers'
// last batches and the pool's answers, on a machine as slow as kShareWait's.
inline constexpr std::chrono::seconds kStopWait{240};

// The last lines of what the tool wrote, for a failure's message.
inline std::string last_lines(const RunResult& r, size_t count = 15) {
    std::string text;
    for (const auto& [name, stream] : {std::pair{"stdout", &r.out}, std::pair{"stderr", &r.err}}) {
        size_t start = stream->size();
        for (size_t n = 0; n <= count && start > 0;) {
            start = stream->rfind('\n', start - 1);
            if (start == std::string::npos) {
                start = 0;
                break;
            }
            ++n;
        }
        text += std::string("\nthe tool's last lines on ") + name + ":\n" + stream->substr(start);
    }
    return text;
}

// Ctrl-C, then the run's end: the tool's own "stopping" line and its
// summary, a clean exit, and never the password shown.
inline RunResult interrupt(RunningTool& tool) {
    tool.send(SIGINT);
    const bool stopping = tool.wait_for_err("orvandelix: stopping", kStopWait);
    RunResult r = tool.finish(kStopWait);
    EXPECT_TRUE(stopping) << "no \"stopping\" line after SIGINT" << last_lines(r);
    EXPECT_NE(r.out.find("summary"), std::string::npos) << "no summary" << last_lines(r);
    EXPECT_EQ(r.exit_status, 0) << last_lines(r);
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    EXPECT_EQ(r.err.find(kPassword), std::string::npos);
    return r;
}

// A home of the test's own, with the pool password in the environment (the
// recording stand-in's runs, which need no DAG file).
inline RunOptions recording_env(const std::string& home) {
    RunOptions options = in_home(home);
    options.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});
    return options;
}

#ifdef ORVANDELIX_EPOCH0_HOME
// The run's shared epoch 0 DAG as the tool's home, the password in the
// environment (out of the process list).
inline RunOptions epoch0_env() {
    RunOptions options = in_home(ORVANDELIX_EPOCH0_HOME);
    options.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});
    return options;
}
#endif

}  // namespace orvtool::testing
