// The dashboard page in a real browser: headless Chromium loads / from a
// running `orvandelix mine --api 0` (the real library over the epoch 0 DAG
// file, shares coming in), and the DOM its script leaves behind shows the
// hashrate, one chart point per history interval ending on the history's
// last hashrate, and a pool's markup only as text, among the pool's notices.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "chromium_run.h"
#include "mine_api_run.h"
#include "monitor/api_routes.h"
#include "monitor/http_server.h"
#include "support/temp_dir.h"

namespace orvtool::testing {
namespace {

using std::chrono::seconds;

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The text of the element with this id, up to its first child tag.
std::string text_of_id(const std::string& dom, const std::string& id) {
    const size_t at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "";
    const size_t open_end = dom.find('>', at);
    return dom.substr(open_end + 1, dom.find('<', open_end) - open_end - 1);
}

// The markup of the list with this id, its items included.
std::string list_of_id(const std::string& dom, const std::string& id) {
    const size_t at = dom.find("<ul id=\"" + id + "\"");
    if (at == std::string::npos) return "";
    return dom.substr(at, dom.find("</ul>", at) - at);
}

// The values of one attribute on the chart's points, in document order.
std::vector<double> point_values(const std::string& dom, const std::string& attribute) {
    std::vector<double> values;
    for (size_t at = dom.find("class=\"point\""); at != std::string::npos; at = dom.find("class=\"point\"", at + 1)) {
        const size_t end = dom.find('>', at);
        const size_t value = dom.find(attribute + "=\"", at);
        if (value == std::string::npos || value > end) {
            values.push_back(NAN);
            continue;
        }
        values.push_back(std::stod(dom.substr(value + attribute.size() + 2)));
    }
    return values;
}

nlohmann::json history_of(RunningTool& tool, uint16_t port) {
    return nlohmann::json::parse(body_of(fetch(tool, port, "/api/history")), nullptr, false);
}

TEST(MineDashboard, TheBrowserShowsTheHashrateTheHistoryAndPoolMarkupAsText) {
    if (chromium_path().empty()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium): no browser test";
    const orv::testing::TempDir browser_home;
    ASSERT_TRUE(browser_home.ok());

    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    RunningTool tool(mine_args(pool, {"--api", "0", "--json"}), epoch0_env());
    const uint16_t port = api_port_of(tool);
    ASSERT_NE(port, 0) << output_of(tool);
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(job_of("a0", true));
    ASSERT_TRUE(wait_for_shares(pool, tool, 2, kShareWait)) << output_of(tool);
    const std::string complaint = "<img src=x onerror=alert(1)> </script> bad share";
    pool.send_raw(R"({"id":null,"result":null,"error":[20,")" + complaint + R"(",null]})");
    ASSERT_TRUE(tool.wait_for_err("onerror", seconds(60))) << output_of(tool);

    // Two intervals of history: a line, not a dot.
    nlohmann::json before;
    const auto deadline = std::chrono::steady_clock::now() + kShareWait;
    while (std::chrono::steady_clock::now() < deadline) {
        before = history_of(tool, port);
        if (before.is_object() && before["intervals"].size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_GE(before["intervals"].size(), 2u) << before.dump();

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const RunResult browser = run_chromium(browser_home.path(), {"--virtual-time-budget=4000", "--dump-dom", url});
    const nlohmann::json after = history_of(tool, port);
    ASSERT_EQ(browser.exit_status, 0) << browser.err;
    const std::string& dom = browser.out;

    EXPECT_NE(text_of_id(dom, "hashrate-10s").find("H/s"), std::string::npos) << text_of_id(dom, "hashrate-10s");
    EXPECT_NE(text_of_id(dom, "hashrate-60s").find("H/s"), std::string::npos) << text_of_id(dom, "hashrate-60s");
    EXPECT_EQ(text_of_id(dom, "shares-accepted").find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(text_of_id(dom, "shares-accepted"), "");

    // As many points as the history had when the page fetched it, the last
    // one at the last interval's hashrate.
    const std::vector<double> points = point_values(dom, "data-hashrate");
    ASSERT_GE(points.size(), 2u) << dom;
    const nlohmann::json& seen = points.size() == before["intervals"].size() ? before : after;
    ASSERT_EQ(points.size(), seen["intervals"].size()) << before.dump() << "\n" << after.dump();
    const double last = seen["intervals"].back()["hashrate"].get<double>();
    EXPECT_GT(last, 0);
    EXPECT_NEAR(points.back(), last, std::abs(last) * 1e-9) << seen.dump();
    EXPECT_EQ(point_values(dom, "data-time").back(), seen["intervals"].back()["time"].get<double>());

    // The complaint is shown as the text it is; nothing in the page became
    // an element of it.
    EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt; &lt;/script&gt; bad share"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("onerror=\""), std::string::npos) << dom;
    EXPECT_EQ(count_of(dom, "<script"), 1u) << dom;
    // It is the pool's notice, listed apart from the tool's own warnings.
    EXPECT_NE(list_of_id(dom, "pool-notices").find("bad share"), std::string::npos) << dom;
    EXPECT_EQ(list_of_id(dom, "warnings").find("bad share"), std::string::npos) << dom;
    EXPECT_EQ(text_of_id(dom, "status").find("updated "), 0u) << text_of_id(dom, "status");

    // A developer's knob: the README's screenshots, from this same run.
    if (const char* shots = std::getenv("ORVANDELIX_DASHBOARD_SCREENSHOTS"); shots != nullptr && shots[0] != '\0') {
        for (const char* size : {"390,844", "1280,800"}) {
            std::string name = size;
            name[name.find(',')] = 'x';
            const RunResult shot = run_chromium(
                browser_home.path(), {"--virtual-time-budget=4000", "--hide-scrollbars", std::string("--window-size=") + size,
                                      "--screenshot=" + std::string(shots) + "/dashboard-" + name + ".png", url});
            EXPECT_EQ(shot.exit_status, 0) << shot.err;
        }
    }
    interrupt(tool);
}

// Figures that stopped coming (here a box whose one snapshot is a minute
// old) read stale on the page, with their age, and not as "updated".
TEST(MineDashboard, FiguresThatStoppedComingShowAsStale) {
    if (chromium_path().empty()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium): no browser test";
    const orv::testing::TempDir browser_home;
    ASSERT_TRUE(browser_home.ok());
    monitor::RunFacts facts;
    facts.pools = {"pool.example:4444"};
    monitor::SnapshotBox box(facts);
    monitor::MinerState state;
    state.unix_time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 60;
    state.pools = {{"pool.example:4444", "connected"}};
    state.current_pool = 0;
    box.publish(state);
    monitor::HttpServer server([&box](std::string_view path) { return monitor::api_content(box, path); });
    std::string error;
    ASSERT_TRUE(server.start({"127.0.0.1", 0}, &error)) << error;

    const RunResult browser = run_chromium(browser_home.path(),
                                           {"--virtual-time-budget=4000", "--dump-dom", "http://" + server.bound() + "/"});
    ASSERT_EQ(browser.exit_status, 0) << browser.err;
    const std::string status = text_of_id(browser.out, "status");
    EXPECT_EQ(status.find("stale: these figures are 1 min "), 0u) << status;  // and some seconds, as chromium starts
    EXPECT_NE(browser.out.find("id=\"status\" class=\"stale\""), std::string::npos) << browser.out;
}

}  // namespace
}  // namespace orvtool::testing
