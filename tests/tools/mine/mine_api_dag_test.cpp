// `orvandelix mine --api` over the recording stand-in for the library while
// DAG work is under way: the epoch preloaded beside the mined one, and the
// next epoch's file built in the background (the tool's own build, for
// real, ended early by the stop, which removes the file) with how far it
// is, in the summary, the metrics and the page; and a load that stays at
// 41.5 % shown on the page as a bar. The page is loaded in headless
// Chromium where it is installed.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "available_memory.h"
#include "chromium_run.h"
#include "dag_home.h"
#include "mine_api_run.h"
#include "monitor/exposition_parser.h"
#include "storage/dag_file.h"
#include "support/temp_dir.h"

namespace orvtool::testing {
namespace {

using orv::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kGiB = uint64_t{1} << 30;

std::vector<std::string> recording_api_args(const TestPool& pool, const std::vector<std::string>& extra,
                                            BackgroundBuild build = BackgroundBuild::off) {
    std::vector<std::string> args = {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--json", "--api", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return mine_args_for({pool.url()}, args, build);
}

// The first summary that shows what the test waits for (the figures are
// published every second), or the last one read.
nlohmann::json summary_once(RunningTool& tool, uint16_t port, const std::function<bool(const nlohmann::json&)>& shows) {
    nlohmann::json summary;
    const auto deadline = std::chrono::steady_clock::now() + kShareWait;
    while (std::chrono::steady_clock::now() < deadline) {
        summary = summary_of(tool, port);
        if (summary.is_object() && shows(summary)) break;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return summary;
}

Exposition metrics_of(RunningTool& tool, uint16_t port) { return parse_exposition(body_of(fetch(tool, port, "/metrics"))); }

nlohmann::json dag_of(uint64_t epoch, const std::string& state) {
    return {{"epoch", epoch}, {"state", state}, {"percent", nullptr}};
}

// The page as its script leaves it, a few seconds after it loaded.
std::string page_dom(uint16_t port, const TempDir& browser_home) {
    const RunResult browser = run_chromium(
        browser_home.path(), {"--virtual-time-budget=4000", "--dump-dom", "http://127.0.0.1:" + std::to_string(port) + "/"});
    EXPECT_EQ(browser.exit_status, 0) << browser.err;
    return browser.out;
}

// The aria-valuenow of the progress bar inside the element with this id.
std::optional<double> bar_value(const std::string& dom, const std::string& id) {
    const size_t at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return std::nullopt;
    const size_t end = dom.find("</dd>", at);
    const size_t bar = dom.find("role=\"progressbar\"", at);
    if (bar == std::string::npos || bar > end) return std::nullopt;
    const size_t tag_end = dom.find('>', bar);
    const size_t value = dom.find("aria-valuenow=\"", dom.rfind('<', bar));
    if (value == std::string::npos || value > tag_end) return std::nullopt;
    return std::stod(dom.substr(value + 15));
}

// Epochs 0 and 1 have valid files (planted) and epoch 1 is preloaded; then
// the pool moves to epoch 1, which is switched to without a load, epoch 0
// stays in memory beside it and epoch 2's file is built in the background.
TEST(MineApiDag, ThePreloadedEpochAndTheNextOnesBuildAsTheyAre) {
    if (available_memory() < orv::dag_file_size_of_epoch(1) + 2 * kGiB)
        GTEST_SKIP() << "too little memory available for the tool to preload epoch 1";
    const TempDir scratch;
    ASSERT_TRUE(scratch.ok());
    if (scratch.free_bytes() < orv::dag_file_size_of_epoch(2) + 2 * kGiB)
        GTEST_SKIP() << "epoch 2's build needs its file's size and 1 GiB free";
    const DagHome home(scratch.path());
    home.plant_valid(0);
    home.plant_valid(1);

    TestPool pool;
    RunningTool tool(recording_api_args(pool, {"--preload-next"}, BackgroundBuild::on), recording_env(home.path()));
    const uint16_t port = api_port_of(tool);
    ASSERT_NE(port, 0) << output_of(tool);
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(recorded_job("p0", 0));
    ASSERT_TRUE(tool.wait_for_out(R"("event":"preloaded","epoch":1)", kShareWait)) << output_of(tool);

    nlohmann::json summary = summary_once(tool, port, [](const nlohmann::json& s) { return s["dag"]["preloaded"] == 1; });
    EXPECT_EQ(summary["dag"]["preloaded"], 1) << summary.dump();
    EXPECT_EQ(summary["dag"]["current"], dag_of(0, "valid")) << summary.dump();
    EXPECT_EQ(summary["dag"]["next"], dag_of(1, "valid")) << summary.dump();
    Exposition metrics = metrics_of(tool, port);
    ASSERT_EQ(metrics.error, "");
    EXPECT_EQ(metrics.samples["orvandelix_preloaded_epoch"], 1);

    pool.send_job(recorded_job("p1", 1));
    ASSERT_TRUE(tool.wait_for_out(R"("event":"background_build","epoch":2,"state":"started")", kShareWait))
        << output_of(tool);
    const auto building = [](const nlohmann::json& s) {
        const nlohmann::json& next = s["dag"]["next"];
        return next.is_object() && next["state"] == "building" && next["percent"].is_number() &&
               next["percent"].get<double>() > 0;
    };
    summary = summary_once(tool, port, building);
    ASSERT_TRUE(building(summary)) << summary.dump() << output_of(tool);
    const double percent = summary["dag"]["next"]["percent"].get<double>();
    EXPECT_LT(percent, 100);
    EXPECT_EQ(summary["dag"]["next"]["epoch"], 2);
    EXPECT_EQ(summary["dag"]["current"], dag_of(1, "valid")) << summary.dump();
    EXPECT_EQ(summary["dag"]["preloaded"], 0) << summary.dump();
    metrics = metrics_of(tool, port);
    ASSERT_EQ(metrics.error, "");
    EXPECT_EQ(metrics.samples["orvandelix_preloaded_epoch"], 0);
    EXPECT_EQ(metrics.samples["orvandelix_epoch"], 1);

    // The page shows the build as a bar (one thread at the lowest priority
    // takes far longer than the page for a file of 1 GiB).
    if (!chromium_path().empty()) {
        const TempDir browser_home;
        ASSERT_TRUE(browser_home.ok());
        const std::string dom = page_dom(port, browser_home);
        const std::optional<double> bar = bar_value(dom, "dag-next");
        ASSERT_TRUE(bar) << dom;
        EXPECT_GE(*bar, percent);
        EXPECT_LT(*bar, 100);
        EXPECT_FALSE(bar_value(dom, "dag-current")) << dom;
        EXPECT_NE(dom.find("id=\"dag-preloaded\">epoch 0<"), std::string::npos) << dom;
    }
    const nlohmann::json later = summary_of(tool, port);
    if (later["dag"]["next"]["state"] == "building") {
        EXPECT_GE(later["dag"]["next"]["percent"].get<double>(), percent) << later.dump();
    }

    interrupt(tool);
    EXPECT_FALSE(home.has(2)) << "the unfinished epoch 2 file was left";
}

// The stand-in's load of epoch 0 stays at 41.5 % for ten minutes.
TEST(MineApiDag, ThePageShowsALoadUnderWayAsAProgressBar) {
    if (chromium_path().empty()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium): no browser test";
    const TempDir scratch, browser_home;
    ASSERT_TRUE(scratch.ok() && browser_home.ok());
    TestPool pool;
    RunOptions env = recording_env(scratch.path());
    env.env.push_back({"ORVANDELIX_FAKE_SLOW_LOAD_EPOCH", "0"});
    RunningTool tool(recording_api_args(pool, {}), env);
    const uint16_t port = api_port_of(tool);
    ASSERT_NE(port, 0) << output_of(tool);
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(recorded_job("s0", 0));
    const nlohmann::json summary = summary_once(tool, port, [](const nlohmann::json& s) {
        const nlohmann::json& current = s["dag"]["current"];
        return current.is_object() && current["percent"] == 41.5;
    });
    ASSERT_EQ(summary["dag"]["current"]["state"], "loading") << summary.dump();

    const std::string dom = page_dom(port, browser_home);
    EXPECT_EQ(bar_value(dom, "dag-current"), 41.5) << dom;
    EXPECT_NE(dom.find("epoch 0: loading (41.5 %)"), std::string::npos) << dom;
    EXPECT_FALSE(bar_value(dom, "dag-next")) << "epoch 1's file is absent, nothing is under way for it";
    EXPECT_NE(dom.find("id=\"dag-preloaded\">none<"), std::string::npos) << dom;
    interrupt(tool);
}

}  // namespace
}  // namespace orvtool::testing
