// By hand, for the figures: the gap an epoch change leaves, from the pool's
// clean job of the other epoch to the first hashes counted on it, over the
// real library and DAG files already built for epochs 0 and 1, run as
//   ORVANDELIX_GAP_HOME=<home with both files> ./orvandelix_mine_change_gap_tests
//   --gtest_also_run_disabled_tests
// with ORVANDELIX_GAP_ARGS for more `mine` options (e.g. "--preload-next")
// and ORVANDELIX_GAP_CHANGES for the changes each way (5).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "mine_run.h"

namespace orvtool::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Epoch 1's seed hash.
constexpr Bytes32 kEpoch1Seed = {0x29, 0x0d, 0xec, 0xd9, 0x54, 0x8b, 0x62, 0xa8, 0xd6, 0x03, 0x45,
                                 0xa9, 0x88, 0x38, 0x6f, 0xc8, 0x4b, 0xa6, 0xbc, 0x95, 0x48, 0x40,
                                 0x08, 0xf6, 0x36, 0x2f, 0x93, 0x16, 0x0e, 0xf3, 0xe5, 0x63};

PoolJob job_of_epoch(const std::string& id, uint64_t epoch) {
    PoolJob job = job_of(id, true);
    if (epoch == 1) job.seed = kEpoch1Seed;
    return job;
}

size_t first_hashes_seen(const RunningTool& tool, uint64_t epoch) {
    size_t seen = 0;
    for (const nlohmann::json& e : events_of(json_lines(tool.out()), "first_hashes"))
        seen += e.value("epoch", uint64_t{9999}) == epoch;
    return seen;
}

std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text != nullptr ? text : "");
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

void print_gaps(const char* label, std::vector<double> gaps) {
    if (gaps.empty()) return;
    std::sort(gaps.begin(), gaps.end());
    std::printf("%s: median %.2f s (%.2f-%.2f) over %zu changes\n", label, gaps[gaps.size() / 2], gaps.front(),
                gaps.back(), gaps.size());
}

TEST(MineChangeGap, DISABLED_CleanJobOfTheOtherEpochToItsFirstHashes) {
    const char* home = std::getenv("ORVANDELIX_GAP_HOME");
    if (home == nullptr) GTEST_SKIP() << "set ORVANDELIX_GAP_HOME to a home with epoch 0 and 1 DAG files";
    const char* changes_text = std::getenv("ORVANDELIX_GAP_CHANGES");
    const int changes = changes_text != nullptr ? std::atoi(changes_text) : 5;
    std::vector<std::string> extra = {"--json", "--threads", "15", "--status-interval", "2"};
    for (const std::string& w : words_of(std::getenv("ORVANDELIX_GAP_ARGS"))) extra.push_back(w);

    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    RunOptions env = in_home(home);
    env.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});
    RunningTool tool(mine_args(pool, extra), env);
    ASSERT_TRUE(logged_in(pool, tool));

    std::vector<double> gaps[2];
    // Shares of the old job the pool received after it sent the clean job,
    // and the latest of them: those sent before the tool read the job are
    // still on their way then.
    size_t stale_submitted = 0;
    double latest_stale = 0;
    uint64_t epoch = 0;
    std::string old_id;
    for (int change = 0; change <= 2 * changes; ++change) {
        std::string id = "g";
        id += std::to_string(change);
        const size_t before = first_hashes_seen(tool, epoch);
        const Clock::time_point sent = Clock::now();
        pool.send_job(job_of_epoch(id, epoch));
        const Clock::time_point deadline = sent + std::chrono::minutes(3);
        while (first_hashes_seen(tool, epoch) == before && Clock::now() < deadline)
            tool.wait_for_out("\x01", std::chrono::seconds(0));
        ASSERT_GT(first_hashes_seen(tool, epoch), before) << output_of(tool);
        const double gap = std::chrono::duration<double>(Clock::now() - sent).count();
        // The first job only loads the first epoch; every later one is a change.
        if (change > 0)
            gaps[epoch].push_back(gap);
        else
            std::printf("first job to its first hashes: %.2f s\n", gap);
        // Some hashing on the new epoch before the next change.
        const Clock::time_point settle = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < settle) tool.wait_for_out("\x01", std::chrono::seconds(0));
        for (const ReceivedShare& s : pool.shares()) {
            if (old_id.empty() || s.job_id != old_id || s.at <= sent) continue;
            ++stale_submitted;
            latest_stale = std::max(latest_stale, std::chrono::duration<double>(s.at - sent).count());
        }
        old_id = id;
        epoch = 1 - epoch;
    }
    const RunResult r = interrupt(tool);
    print_gaps("epoch 0 -> 1", gaps[1]);
    print_gaps("epoch 1 -> 0", gaps[0]);
    std::printf("shares of the old job received after the new epoch's clean job was sent: %zu, the latest %.1f ms after\n",
                stale_submitted, latest_stale * 1000);
    // By the tool's own clock (ms resolution): shares of a job sent after
    // the tool had read the clean job that followed it.
    const std::vector<nlohmann::json> lines = json_lines(r.out);
    std::map<std::string, double> job_read_at;
    for (const nlohmann::json& job : events_of(lines, "job")) job_read_at[job.value("job", "")] = job["timestamp"];
    size_t sent_after_the_clean_job = 0;
    for (const nlohmann::json& share : events_of(lines, "share")) {
        const std::string id = share.value("job", "");
        if (id.size() < 2 || id[0] != 'g') continue;
        std::string next = "g";
        next += std::to_string(std::stoi(id.substr(1)) + 1);
        const auto cleared = job_read_at.find(next);
        const double sent_at = share["timestamp"].get<double>() - share["ms"].get<double>() / 1000;
        sent_after_the_clean_job += cleared != job_read_at.end() && sent_at > cleared->second + 0.001;
    }
    std::printf("shares of a job sent after the tool had read the clean job after it: %zu\n", sent_after_the_clean_job);
    const std::vector<nlohmann::json> summary = events_of(lines, "summary");
    if (!summary.empty()) std::printf("summary: %s\n", summary[0]["shares"].dump().c_str());
}

}  // namespace
}  // namespace orvtool::testing
