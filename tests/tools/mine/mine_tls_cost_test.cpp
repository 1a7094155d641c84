// By hand, for the figures: what TLS costs the network thread (the tool's
// main thread runs the pool client) at the test pool's highest share rate,
// against plain TCP, with the hashrate of each, over the real library and an
// epoch 0 DAG file already built, run as
//   ORVANDELIX_TLS_COST_HOME=<home with the epoch 0 file> ./orvandelix_mine_tls_cost_tests
//   --gtest_also_run_disabled_tests
// with ORVANDELIX_TLS_COST_RUNS (3 of each, alternating), ORVANDELIX_TLS_COST_SECONDS
// (60 s a window) and ORVANDELIX_TLS_COST_THREADS (12).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "mine_run.h"
#include "test_certs.h"

namespace orvtool::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLowestDifficulty = 0.000000059604644775390625;  // 2^-24, the pool's lowest

int env_number(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// The one child process of this test (the running tool); 0 when none.
pid_t child_pid() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    pid_t found = 0;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t end = text.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(text.substr(end + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == getpid()) found = pid;
    }
    closedir(proc);
    return found;
}

// The main thread's user + system time, in ms.
double main_thread_cpu_ms(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) fields >> skip;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads the tool's output as it comes, looking only at what is new (at
// thousands of share lines a second, rescanning all of it would be the
// test's own bottleneck).
class OutputCursor {
public:
    explicit OutputCursor(RunningTool& tool) : tool_(tool) {}

    // Until a line holding text arrives; that line as JSON (null after
    // timeout). Reads without waiting: the line's moment is what counts.
    nlohmann::json next_line_with(const std::string& text, std::chrono::seconds timeout) {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            const std::string& out = tool_.out();
            size_t end;
            while ((end = out.find('\n', at_)) != std::string::npos) {
                const std::string line = out.substr(at_, end - at_);
                at_ = end + 1;
                if (line.find(text) != std::string::npos) return nlohmann::json::parse(line, nullptr, false);
            }
            if (Clock::now() > deadline) return nlohmann::json();
            tool_.wait_for_out("\x01", std::chrono::seconds(0));
        }
    }
    // Reads on until about the time given, keeping the pipes flowing
    // (waiting in the read, so as not to take a core from the miner), and
    // calls each_second about once a second.
    void skip_until(Clock::time_point until, const std::function<void()>& each_second) {
        while (Clock::now() + std::chrono::seconds(1) < until) {
            each_second();
            tool_.wait_for_out("\x01", std::chrono::seconds(1));
        }
        while (Clock::now() < until) tool_.wait_for_out("\x01", std::chrono::seconds(0));
        at_ = tool_.out().size();
    }

private:
    RunningTool& tool_;
    size_t at_ = 0;
};

struct Window {
    uint64_t shares = 0;    // submitted by the tool within the window
    uint64_t answered = 0;  // answers it had by the window's end, minus those at its start
    uint64_t held = 0;      // hits it did not send for the limits on unanswered and per-job shares
    double cpu_ms = 0;
    double hashrate = 0;  // the tool's own, over the last minute at the window's end
};

Window measure(bool tls, const TestCertificates& certs, const IssuedCertificate& cert, const char* home,
               int seconds, int threads) {
    TestPoolOptions options{PoolDialect::ethereum_stratum, "", kLowestDifficulty, true};
    if (tls) options.tls = TestPoolTls{cert.cert_path, cert.key_path, "", ""};
    TestPool pool(options);
    pool.send_job(job_of("c1", true));
    std::vector<std::string> extra = {"--json",           "--threads",       std::to_string(threads),
                                      "--status-interval", "1",               "--submit-timeout",
                                      "600",              "--response-timeout", "600"};
    if (tls) extra.insert(extra.end(), {"--pool-ca", certs.ca_path()});
    RunOptions env = in_home(home);
    env.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});
    RunningTool tool(mine_args(pool, extra), env);
    Window w;
    EXPECT_TRUE(logged_in(pool, tool));
    OutputCursor cursor(tool);
    // A job a second, as a pool does: the tool sends at most so many shares of one job.
    int jobs = 1;
    const auto new_job = [&pool, &jobs] {
        std::string id = "c";  // appended, not "c" + ...: g++ 12 -O3 warns wrongly of the latter (-Wrestrict)
        id += std::to_string(++jobs);
        pool.send_job(job_of(id, false));
    };
    // Past the load, hashing at full rate for a few seconds.
    EXPECT_TRUE(cursor.next_line_with("\"event\":\"first_hashes\"", std::chrono::minutes(3)).is_object());
    cursor.skip_until(Clock::now() + std::chrono::seconds(5), new_job);
    const pid_t pid = child_pid();
    EXPECT_NE(pid, 0);
    const nlohmann::json start = cursor.next_line_with("\"event\":\"status\"", std::chrono::seconds(30));
    const double cpu_start = main_thread_cpu_ms(pid);
    cursor.skip_until(Clock::now() + std::chrono::seconds(seconds) - std::chrono::milliseconds(500), new_job);
    const nlohmann::json finish = cursor.next_line_with("\"event\":\"status\"", std::chrono::seconds(30));
    const double cpu_end = main_thread_cpu_ms(pid);
    interrupt(tool);
    if (start.is_object() && finish.is_object()) {
        w.shares = finish["shares"]["submitted"].get<uint64_t>() - start["shares"]["submitted"].get<uint64_t>();
        w.hashrate = finish["hashrate"].get<double>();
        const auto answered = [](const nlohmann::json& s) {
            return s["shares"]["accepted"].get<uint64_t>() + s["shares"]["rejected"].get<uint64_t>() +
                   s["shares"]["stale"].get<uint64_t>();
        };
        const auto held = [](const nlohmann::json& s) {
            return s["shares"]["not_submitted"]["too_many_unanswered"].get<uint64_t>() +
                   s["shares"]["not_submitted"]["job_share_limit"].get<uint64_t>();
        };
        w.answered = answered(finish) - answered(start);
        w.held = held(finish) - held(start);
    }
    w.cpu_ms = cpu_end - cpu_start;
    return w;
}

TEST(MineTlsCost, DISABLED_NetworkThreadCpuPerShareOverTlsAndTcp) {
    const char* home = std::getenv("ORVANDELIX_TLS_COST_HOME");
    if (home == nullptr) GTEST_SKIP() << "set ORVANDELIX_TLS_COST_HOME to a home with the epoch 0 DAG file";
    const int runs = env_number("ORVANDELIX_TLS_COST_RUNS", 3);
    const int seconds = env_number("ORVANDELIX_TLS_COST_SECONDS", 60);
    const int threads = env_number("ORVANDELIX_TLS_COST_THREADS", 12);
    TestCertificates certs;
    const IssuedCertificate cert = certs.signed_by_ca("pool");
    std::printf("run  transport  shares  answered  held back  main-thread CPU ms  CPU us/share  hashrate (H/s)\n");
    for (int run = 0; run < 2 * runs; ++run) {
        const bool tls = run % 2 == 1;
        const Window w = measure(tls, certs, cert, home, seconds, threads);
        std::printf("%3d  %-9s  %6llu  %8llu  %9llu  %18.0f  %12.1f  %14.0f\n", run / 2 + 1, tls ? "TLS" : "TCP",
                    static_cast<unsigned long long>(w.shares), static_cast<unsigned long long>(w.answered),
                    static_cast<unsigned long long>(w.held), w.cpu_ms,
                    w.shares > 0 ? w.cpu_ms * 1000.0 / static_cast<double>(w.shares) : 0.0, w.hashrate);
        std::fflush(stdout);
    }
}

}  // namespace
}  // namespace orvtool::testing
