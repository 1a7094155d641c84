// What the monitoring API says of the DAG files, from what the run has
// under way: a real background build on small files, held past half way
// while the summary and the metrics are read, and the rules that pick each
// epoch's state and percent.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/epoch_params.h"
#include "host_support/host_support.h"
#include "mine/dag_api_status.h"
#include "mine/next_epoch_build.h"
#include "monitor/api_json.h"
#include "monitor/metrics_text.h"
#include "support/temp_dir.h"
#include "tools/monitor/exposition_parser.h"

namespace orvtool::mine {
namespace {

using namespace std::chrono_literals;
using orv::testing::ScopedEnv;
using orv::testing::TempDir;
using testing::Exposition;
using testing::parse_exposition;

// The epoch's own light cache and 8198 items: a file of about 17 MiB.
uint64_t cache_bytes(uint64_t epoch) { return orv::cache_size_of_block(epoch * orv::EPOCH_LENGTH); }
constexpr uint64_t D = 128 * 4099;
// Long enough for anything here on a loaded machine; only reached on a fault.
constexpr auto kPatience = 60s;

std::string small_file_key(uint64_t epoch) {
    switch (orv::dag_file_state_sized(epoch, cache_bytes(epoch), D, nullptr)) {
        case orv::DagFileState::valid: return "valid";
        case orv::DagFileState::absent: return "absent";
        default: return "incomplete";
    }
}

// Holds a build at its first progress report past half way until released,
// so that it is under way for as long as the test reads it.
struct HalfwayGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
    float before = -1;  // the last progress reported before the hold
    float at = -1;      // the one it holds at

    bool wait_reached() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [this] { return reached; });
    }
    void release() {
        const std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

std::atomic<HalfwayGate*> g_gate{nullptr};

void hold_past_half(float value) {
    HalfwayGate* gate = g_gate.load();
    if (gate == nullptr || value < 0 || value > 100) return;
    std::unique_lock lock(gate->mutex);
    if (gate->reached) return;
    if (value < 50) {
        gate->before = value;
        return;
    }
    gate->at = value;
    gate->reached = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [gate] { return gate->released; });
}

EpochFileOps small_held_ops() {
    EpochFileOps ops;
    ops.is_valid = [](uint64_t epoch) { return small_file_key(epoch) == "valid"; };
    ops.build = [](uint64_t epoch, bool* was_valid, const EpochFileOps::Creating&,
                   orv::DagBuildControl& control) -> std::string {
        const int32_t status =
            orv::dag_file_build_sized(epoch, cache_bytes(epoch), D, 1, hold_past_half, was_valid, &control);
        return status == STORAGE_OK ? "" : orv::storage_status_text(status);
    };
    return ops;
}

monitor::MinerSnapshot snapshot_of(const DagsUnderWay& now) {
    monitor::MinerSnapshot snapshot;
    snapshot.state.epoch = now.mined;
    describe_dags(now, small_file_key, snapshot.state);
    return snapshot;
}

// Mining epoch 1 after a change to it preloaded: epoch 0 stays in memory
// beside it, and epoch 2's file is built in the background.
TEST(DagApiStatus, TheBackgroundBuildsPercentAndThePreloadedEpochWhileItRuns) {
    const TempDir home;
    ASSERT_TRUE(home.ok());
    const ScopedEnv profile("USERPROFILE", home.path().c_str());
    ASSERT_EQ(orv::dag_file_build_sized(1, cache_bytes(1), D, 1, nullptr, nullptr), STORAGE_OK);

    HalfwayGate gate;
    g_gate = &gate;
    struct Let {
        HalfwayGate& gate;
        ~Let() {
            gate.release();
            g_gate = nullptr;
        }
    } let_go{gate};
    NextEpochBuilds builds({}, small_held_ops(), BuildThreadPriority::unchanged);
    ASSERT_NE(builds.start(2), "");
    ASSERT_TRUE(gate.wait_reached());

    DagsUnderWay now;
    now.mined = 1;
    now.kept_aside = 0;
    now.build = builds.running();
    ASSERT_TRUE(now.build);
    EXPECT_EQ(now.build->epoch, 2u);
    ASSERT_TRUE(now.build->percent);
    const double percent = *now.build->percent;
    // The items written: as far as the last report before the hold, never
    // as far as the one it holds at, whose items are not counted yet (in
    // tenths, as both are given).
    const auto tenths = [](double value) { return std::lround(value * 10); };
    EXPECT_GE(tenths(percent), tenths(gate.before)) << percent << " after " << gate.before;
    EXPECT_LT(tenths(percent), tenths(gate.at)) << percent << " held at " << gate.at;
    EXPECT_GT(percent, 0);

    const monitor::MinerSnapshot during = snapshot_of(now);
    const nlohmann::json summary = nlohmann::json::parse(monitor::summary_json(during));
    EXPECT_EQ(summary["dag"]["current"], nlohmann::json::parse(R"({"epoch":1,"state":"valid","percent":null})"));
    EXPECT_EQ(summary["dag"]["next"]["epoch"], 2);
    EXPECT_EQ(summary["dag"]["next"]["state"], "building");
    EXPECT_EQ(summary["dag"]["next"]["percent"], percent) << summary["dag"];
    EXPECT_EQ(summary["dag"]["preloaded"], 0) << summary["dag"];
    const Exposition metrics = parse_exposition(monitor::metrics_text(during));
    ASSERT_EQ(metrics.error, "");
    EXPECT_EQ(metrics.samples.at("orvandelix_preloaded_epoch"), 0);
    EXPECT_EQ(metrics.samples.at("orvandelix_epoch"), 1);

    gate.release();
    ASSERT_EQ(builds.wait(2).state, EpochBuildState::built);
    EXPECT_FALSE(builds.running());
    now.build = builds.running();
    const nlohmann::json after = nlohmann::json::parse(monitor::summary_json(snapshot_of(now)));
    EXPECT_EQ(after["dag"]["next"], nlohmann::json::parse(R"({"epoch":2,"state":"valid","percent":null})"));
}

struct Shown {
    uint64_t epoch;
    std::string state;
    std::optional<double> percent;
};

struct DescribeCase {
    const char* name;
    DagsUnderWay now;
    std::optional<Shown> current, next;
};

// Epochs 0 and 1 have files on disk here, no other.
std::string file_key(uint64_t epoch) { return epoch <= 1 ? "valid" : "absent"; }

TEST(DagApiStatus, EachEpochShowsWhatIsUnderWayForItElseItsFile) {
    const auto mined = [](uint64_t epoch) {
        DagsUnderWay now;
        now.mined = epoch;
        return now;
    };
    const auto with = [](DagsUnderWay now, auto change) {
        change(now);
        return now;
    };
    const DescribeCase cases[] = {
        {"nothing mined or loading yet", {}, std::nullopt, std::nullopt},
        {"the first load, generating the file",
         with({}, [](DagsUnderWay& n) { n.load = LoadUnderWay{0, false}, n.load_percent = 41.5; }),
         Shown{0, "loading", 41.5}, Shown{1, "valid", std::nullopt}},
        {"the next one built in the background, before its items",
         with(mined(0), [](DagsUnderWay& n) { n.build = NextEpochBuilds::Running{1, std::nullopt}; }),
         Shown{0, "valid", std::nullopt}, Shown{1, "building", std::nullopt}},
        {"the next one built in the background, mid-way",
         with(mined(0), [](DagsUnderWay& n) { n.build = NextEpochBuilds::Running{1, 63.2}; }),
         Shown{0, "valid", std::nullopt}, Shown{1, "building", 63.2}},
        // The change's load waits for the build, which goes on as its own.
        {"a change whose load waits for that build",
         with(mined(0), [](DagsUnderWay& n) {
             n.load = LoadUnderWay{1, false}, n.build = NextEpochBuilds::Running{1, 63.2};
         }),
         Shown{1, "loading", 63.2}, Shown{2, "absent", std::nullopt}},
        {"the next one preloaded", with(mined(0), [](DagsUnderWay& n) { n.load = LoadUnderWay{1, true}; }),
         Shown{0, "valid", std::nullopt}, Shown{1, "loading", std::nullopt}},
        {"the last epoch has no next", mined(2047), Shown{2047, "absent", std::nullopt}, std::nullopt},
    };
    const auto expect_shown = [](const std::optional<monitor::DagFileStatus>& got, const std::optional<Shown>& want,
                                 const char* which) {
        ASSERT_EQ(got.has_value(), want.has_value()) << which;
        if (!want) return;
        EXPECT_EQ(got->epoch, want->epoch) << which;
        EXPECT_EQ(got->state, want->state) << which;
        EXPECT_EQ(got->percent, want->percent) << which;
    };
    for (const DescribeCase& c : cases) {
        SCOPED_TRACE(c.name);
        monitor::MinerState state;
        describe_dags(c.now, file_key, state);
        expect_shown(state.current_dag, c.current, "current");
        expect_shown(state.next_dag, c.next, "next");
        EXPECT_FALSE(state.preloaded_epoch);
    }
}

}  // namespace
}  // namespace orvtool::mine
