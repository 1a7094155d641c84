// What a load that generates shows while the library reports progress: a bar
// redrawn in place on a terminal, a line every 10 % in a log. The library is
// a stand-in that reports a whole generation at once (the real sequence of
// values is checked against the real library by the storage tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "progress_pace.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace orvtool::testing {
namespace {

using orv::testing::TempDir;

RunOptions fake_home(const TempDir& home) { return in_home(home.path()); }

const std::vector<std::string> kLoad = {"--lib", ORVANDELIX_FAKE_PROGRESS_LIBRARY, "load", "--epoch", "0"};

struct Redraw {
    std::string bar;  // between the brackets
    long tenths;
    std::string figures;
};

// Every redraw of the bar in a terminal's output, in order.
std::vector<Redraw> redraws_of(const std::string& out) {
    const std::string label = "\repoch 0 DAG [";
    std::vector<Redraw> redraws;
    for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
        const size_t open = at + label.size();
        const size_t close = out.find(']', open);
        if (close == std::string::npos) break;
        const size_t end = out.find('\r', close);
        Redraw r{out.substr(open, close - open), 0, out.substr(close + 1, end == std::string::npos ? end : end - close - 1)};
        r.tenths = std::lround(std::stod(r.figures) * 10);
        redraws.push_back(r);
    }
    return redraws;
}

// "27 s" or "4 min 05 s", as format_duration writes them.
bool is_duration(const std::string& text) {
    size_t i = 0;
    const auto digits = [&](size_t at_least, size_t at_most) {
        size_t n = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && n < at_most) ++i, ++n;
        return n >= at_least;
    };
    const auto word = [&](const std::string& w) {
        if (text.compare(i, w.size(), w) != 0) return false;
        i += w.size();
        return true;
    };
    if (!digits(1, 9)) return false;
    if (word(" s")) return i == text.size();
    return word(" min ") && digits(2, 2) && word(" s") && i == text.size();
}

TEST(LoadProgress, OnATerminalTheBarIsRedrawnForEveryTenthOfAPercent) {
    TempDir home;
    const RunResult r = run_tool_on_terminal(kLoad, fake_home(home));
    ASSERT_EQ(r.exit_status, 0) << r.out;
    // The estimate before it starts is a range (a quiet machine's figure up
    // to four times it), on the one processor the library generates on.
    const std::string prefix = "generating the epoch 0 DAG file (1.02 GiB, ";
    const size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 500);
    const size_t low_end = r.out.find(" to ", at + prefix.size());
    const size_t high_end = r.out.find(" on 1 processor) in ", at + prefix.size());
    ASSERT_TRUE(low_end != std::string::npos && high_end != std::string::npos && low_end < high_end)
        << r.out.substr(at, 200);
    const std::string low = r.out.substr(at + prefix.size(), low_end - at - prefix.size());
    const std::string high = r.out.substr(low_end + 4, high_end - low_end - 4);
    EXPECT_TRUE(is_duration(low)) << low;
    EXPECT_TRUE(is_duration(high)) << high;
    EXPECT_NE(low, high);

    const std::vector<Redraw> redraws = redraws_of(r.out);
    ASSERT_EQ(redraws.size(), 1001u) << r.out.substr(0, 2000);
    for (size_t i = 0; i < redraws.size(); ++i) {
        ASSERT_EQ(redraws[i].tenths, static_cast<long>(i)) << redraws[i].figures;
        // A line that wraps on the terminal's 100 columns would not be redrawn in place.
        const std::string line = "epoch 0 DAG [" + redraws[i].bar + "]" + redraws[i].figures;
        ASSERT_LT(line.size() - std::string("\033[K").size(), 100u) << line;
        ASSERT_EQ(line.substr(line.size() - 3), "\033[K") << "clears what a longer line left";
    }
    // Empty at the start, full at the end, with rate and time left once items are done.
    EXPECT_EQ(redraws.front().bar.find('#'), std::string::npos) << redraws.front().bar;
    EXPECT_EQ(redraws.back().bar, std::string(redraws.back().bar.size(), '#'));
    EXPECT_GE(redraws.back().bar.size(), 10u);
    EXPECT_NE(redraws[500].figures.find(" 50.0%  "), std::string::npos) << redraws[500].figures;
    EXPECT_NE(redraws[500].figures.find(" items/s  "), std::string::npos) << redraws[500].figures;
    EXPECT_NE(redraws[500].figures.find(" left"), std::string::npos) << redraws[500].figures;
    // Up to the first percent there is no rate to speak of yet.
    for (const size_t before : {size_t{0}, size_t{5}, size_t{10}}) {
        EXPECT_NE(redraws[before].figures.find("  estimating"), std::string::npos) << redraws[before].figures;
        EXPECT_EQ(redraws[before].figures.find(" left"), std::string::npos) << redraws[before].figures;
    }

    // The 10 % lines are for logs, not terminals; the summary follows the bar's line.
    EXPECT_EQ(r.out.find("DAG: 10%"), std::string::npos);
    EXPECT_EQ(r.out.find("computing"), std::string::npos);
    const size_t summary = r.out.find("epoch 0: DAG generated and loaded in");
    ASSERT_NE(summary, std::string::npos) << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 500));
    EXPECT_EQ(r.out.rfind("\r\n", summary), summary - 2) << "the summary starts a line of its own";
}

TEST(LoadProgress, InALogOneLineForEveryTenPercent) {
    TempDir home;
    const RunResult r = run_tool(kLoad, fake_home(home));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_EQ(r.err.find('['), std::string::npos) << r.err;

    std::vector<std::string> progress;
    for (const std::string& line : r.err_lines())
        if (line.rfind("epoch 0 DAG: ", 0) == 0) progress.push_back(line);
    ASSERT_EQ(progress.size(), 11u) << r.err;
    EXPECT_EQ(progress[0], "epoch 0 DAG: computing 16,777,186 items");
    for (int k = 1; k <= 10; ++k) {
        const std::string& line = progress[static_cast<size_t>(k)];
        EXPECT_EQ(line.rfind("epoch 0 DAG: " + std::to_string(10 * k) + "% (", 0), 0u) << line;
        EXPECT_NE(line.find(" items/s, "), std::string::npos) << line;
        EXPECT_NE(line.find(k == 10 ? ", done in " : " left)"), std::string::npos) << line;
    }
    EXPECT_EQ(r.out.rfind("epoch 0: DAG generated and loaded in ", 0), 0u) << r.out;
}

// The pace is what was done since the first percent over the time it took:
// a slow start (threads starting, fresh pages) does not stretch the time
// left, and nothing is said before there is anything to measure.
TEST(ProgressPace, RateAndTimeLeftComeFromWhatFollowedTheFirstPercent) {
    struct Step {
        long tenths;
        double seconds;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool known;
        double items_per_s;
        double seconds_left;
    };
    constexpr uint64_t kItems = 1'000'000;  // 1,000 items a tenth
    const Case cases[] = {
        {"nothing reported", {}, false, 0, 0},
        {"short of the first percent", {{1, 2.0}, {5, 6.0}, {9, 9.0}}, false, 0, 0},
        {"at the first percent only", {{5, 6.0}, {10, 10.0}}, false, 0, 0},
        {"no time passed since it", {{10, 10.0}, {20, 10.0}}, false, 0, 0},
        // 1 % took 10 s, then 1 % a second: from the start it would say 162 s.
        {"slow start, steady after", {{1, 9.0}, {10, 10.0}, {60, 15.0}, {110, 20.0}}, true, 10'000, 89},
        {"first value past the percent", {{15, 3.0}, {25, 4.0}}, true, 10'000, 97.5},
        {"done", {{10, 1.0}, {1000, 100.0}}, true, 10'000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgressPace pace(kItems);
        for (const Step& step : c.steps) pace.record(step.tenths, step.seconds);
        const std::optional<PaceEstimate> estimate = pace.estimate();
        ASSERT_EQ(estimate.has_value(), c.known);
        if (!c.known) continue;
        EXPECT_NEAR(estimate->items_per_s, c.items_per_s, 1e-6 * c.items_per_s);
        EXPECT_NEAR(estimate->seconds_left, c.seconds_left, 1e-6);
    }
}

}  // namespace
}  // namespace orvtool::testing
