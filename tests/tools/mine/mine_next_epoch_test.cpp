// `orvandelix mine` building the next epoch's DAG file in the background:
// epoch 1's, started by the first job of epoch 0, in a home of the test's
// own (epoch 0's file copied there from the run's shared one), removed
// however the test ends. About a minute: the build has one thread until
// the change waits for it. And `mine`'s first DAG, built before any hashing.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "mine_run.h"

namespace orvtool::testing {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

// Epoch 1's seed hash: keccak-256 of 32 zero bytes.
Bytes32 epoch1_seed() {
    static constexpr const char* kHex = "290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563";
    Bytes32 seed{};
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<uint8_t>(std::stoi(std::string(kHex + 2 * i, 2), nullptr, 16));
    return seed;
}

PoolJob epoch1_job(const std::string& id) {
    PoolJob job = job_of(id, true);
    job.seed = epoch1_seed();
    return job;
}

// A home holding a copy of the shared home's DAG directory (epoch 0's file).
struct HomeWithEpoch0 {
    HomeWithEpoch0() {
        char name[] = "/tmp/orvandelix-mine-next-XXXXXX";
        if (mkdtemp(name) == nullptr) return;
        path = name;
        std::error_code ec;
        for (const fs::directory_entry& dir : fs::directory_iterator(ORVANDELIX_EPOCH0_HOME, ec)) {
            if (!dir.is_directory()) continue;
            const fs::path copy = fs::path(path) / dir.path().filename();
            fs::create_directory(copy, ec);
            for (const fs::directory_entry& file : fs::directory_iterator(dir.path(), ec))
                if (file.path().extension() == ".dat") {
                    fs::copy_file(file.path(), copy / file.path().filename(), ec);
                    copied += ec ? 0 : 1;
                }
        }
    }
    ~HomeWithEpoch0() {
        if (!path.empty()) fs::remove_all(path);
    }
    std::string path;
    int copied = 0;
};

std::string event_text(const std::string& name, const std::string& rest) {
    return "\"event\":\"" + name + "\"," + rest;
}

const nlohmann::json* find_event(const std::vector<nlohmann::json>& lines, const std::string& name,
                                 const std::string& field, const nlohmann::json& value) {
    for (const nlohmann::json& line : lines)
        if (line.is_object() && line.value("event", "") == name && line.contains(field) && line[field] == value)
            return &line;
    return nullptr;
}

TEST(MineNextEpoch, BuiltWhileMiningSoThatTheChangeOnlyLoads) {
    const HomeWithEpoch0 home;
    ASSERT_FALSE(home.path.empty());
    ASSERT_EQ(home.copied, 1) << "the epoch 0 DAG file of " << ORVANDELIX_EPOCH0_HOME;
    RunOptions env = in_home(home.path);
    env.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});

    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty14, true});
    // One worker: the build runs at the lowest priority, so on a two-core
    // machine two workers would leave it next to nothing while the change waits.
    RunningTool tool(mine_args_for({pool.url()}, {"--json", "--threads", "1"}, BackgroundBuild::on), env);
    ASSERT_TRUE(logged_in(pool, tool));
    pool.send_job(job_of("c0", true));
    ASSERT_TRUE(tool.wait_for_out(event_text("background_build", R"("epoch":1,"state":"started")"), kShareWait))
        << output_of(tool);
    ASSERT_TRUE(wait_for_job_shares(pool, tool, "c0", 2, kShareWait)) << output_of(tool);

    // The change comes while the file is being built: its load waits for
    // the build rather than reading a file in the making or building it again.
    pool.send_job(epoch1_job("c1"));
    ASSERT_TRUE(tool.wait_for_out(event_text("background_build", R"("epoch":1,"state":"built")"), seconds(600)))
        << output_of(tool);
    ASSERT_TRUE(tool.wait_for_out(event_text("first_hashes", R"("epoch":1,"job":"c1")"), kShareWait))
        << output_of(tool);

    // Changes with both files there: back to epoch 0, then to epoch 1 again.
    pool.send_job(job_of("c2", true));
    ASSERT_TRUE(tool.wait_for_out(event_text("first_hashes", R"("epoch":0,"job":"c2")"), kShareWait))
        << output_of(tool);
    ASSERT_TRUE(wait_for_job_shares(pool, tool, "c2", 2, kShareWait)) << output_of(tool);
    pool.send_job(epoch1_job("c3"));
    ASSERT_TRUE(tool.wait_for_out(event_text("first_hashes", R"("epoch":1,"job":"c3")"), kShareWait))
        << output_of(tool);
    const RunResult r = interrupt(tool);

    const std::vector<nlohmann::json> lines = json_lines(r.out);
    const nlohmann::json* started = find_event(lines, "background_build", "state", "started");
    const nlohmann::json* built = find_event(lines, "background_build", "state", "built");
    const nlohmann::json* change = find_event(lines, "job", "job", "c1");
    const nlohmann::json* loaded = find_event(lines, "epoch", "epoch", 1);
    ASSERT_TRUE(started && built && change && loaded) << r.out;
    EXPECT_EQ((*started)["epoch"], 1);
    EXPECT_EQ((*built)["epoch"], 1);
    EXPECT_EQ((*change)["epoch"], 1);
    // The change came during the build; the load followed its end.
    EXPECT_LT((*change)["timestamp"].get<double>(), (*built)["timestamp"].get<double>()) << r.out;
    EXPECT_GE((*loaded)["timestamp"].get<double>(), (*built)["timestamp"].get<double>()) << r.out;
    // Waited for, the same build went on at normal priority on more threads.
    EXPECT_NE((*built)["message"].get<std::string>().find(" once the epoch change needed it"), std::string::npos)
        << r.out;
    EXPECT_EQ((*loaded)["summary"].get<std::string>().rfind("epoch 1: DAG loaded in ", 0), 0u) << r.out;
    EXPECT_EQ(r.err.find("another process is building"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("generating the epoch 1 DAG"), std::string::npos) << r.err;
    // Jobs of epoch 1 came while its build ran, which kept epoch 2's from
    // starting: it starts when epoch 1's ends.
    const nlohmann::json* next = find_event(lines, "background_build", "epoch", 2);
    ASSERT_TRUE(next) << r.out;
    EXPECT_EQ((*next)["state"], "started");
    EXPECT_GE((*next)["timestamp"].get<double>(), (*built)["timestamp"].get<double>());
    // Epoch 0's shares check out at the pool; one on its way when the next
    // clean job came may find its job gone, no other is refused.
    for (const std::string job : {"c0", "c2"})
        for (const ReceivedShare& s : shares_of(pool, job)) {
            EXPECT_TRUE(s.valid) << job << " nonce " << std::hex << s.nonce;
            EXPECT_EQ(s.accepted, s.known_job) << job << " nonce " << std::hex << s.nonce;
        }

    // The gaps: first job of the new epoch to the first batch counted on it.
    const nlohmann::json* back = find_event(lines, "first_hashes", "job", "c2");
    const nlohmann::json* again = find_event(lines, "first_hashes", "job", "c3");
    ASSERT_TRUE(back && again) << r.out;
    std::printf("background build of epoch 1: %.1f s; epoch change gaps with the next DAG prepared: 1 -> 0 %.3f s, "
                "0 -> 1 %.3f s\n",
                (*built)["seconds"].get<double>(), (*back)["seconds_after_job"].get<double>(),
                (*again)["seconds_after_job"].get<double>());
}

// Processors this process may run on, at most 64: what `mine` mines with
// when not told.
unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::clamp(CPU_COUNT(&set), 1, 64));
}

// `mine` in a home without the epoch's file builds it as `dags build` does,
// on the threads it mines with (all usable processors by default), and
// Ctrl-C during that build ends the run with no DAG file left behind.
TEST(MineFirstDag, BuiltOnItsThreadsAndStoppedByCtrlCWithoutALeftover) {
    char name[] = "/tmp/orvandelix-mine-first-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string home = name;
    struct Cleanup {
        std::string path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{home};
    RunOptions env = in_home(home);
    env.env.push_back({"ORVANDELIX_POOL_PASSWORD", kPassword});

    TestPool pool;
    pool.send_job(job_of("f0", true));
    const unsigned threads = usable_processors();
    RunningTool tool(mine_args_for({pool.url()}, {"--threads", std::to_string(threads)}), env);
    const std::string announced = "generating the epoch 0 DAG file (1.02 GiB, ";
    ASSERT_TRUE(tool.wait_for_err(announced, kShareWait)) << output_of(tool);
    ASSERT_TRUE(tool.wait_for_err("epoch 0 DAG: computing 16,777,186 items", kShareWait)) << output_of(tool);
    const RunResult r = interrupt(tool);

    const size_t line = r.err.find(announced);
    ASSERT_NE(line, std::string::npos) << r.err;
    const std::string on = " on " + std::to_string(threads) + (threads == 1 ? " processor)" : " processors)");
    EXPECT_NE(r.err.substr(line, r.err.find('\n', line) - line).find(on), std::string::npos) << r.err;
    std::error_code ec;
    // Nor its lock file: the stopped build removes both.
    for (const fs::directory_entry& file : fs::directory_iterator(fs::path(home) / ".tindleharrow", ec)) {
        EXPECT_NE(file.path().extension(), ".dat") << file.path() << " left behind";
        EXPECT_NE(file.path().extension(), ".lock") << file.path() << " left behind";
    }
}

}  // namespace
}  // namespace orvtool::testing
