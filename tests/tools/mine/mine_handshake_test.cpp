// The start of a mining run: the arguments, an unusable DAG directory and
// a refused processor, all refused before anything connects, and the
// handshake: "connected" only once the pool answered its first request,
// and a missing answer named by its request. Over the recording stand-in
// for the library: no job is mined.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mine_run.h"
#include "support/temp_dir.h"

namespace orvtool::testing {
namespace {

using std::chrono::seconds;

TEST(MineArguments, ThreadsOutOfRangeAreRefusedWithTheValueGiven) {
    const orv::testing::TempDir home;
    for (const char* threads : {"0", "65", "1000"}) {
        SCOPED_TRACE(threads);
        const RunResult r = run_tool({"mine", "--lib", ORVANDELIX_RECORDING_LIBRARY, "--pool",
                                      "stratum+tcp://127.0.0.1:1", "--user", kUser, "--threads", threads},
                                     recording_env(home.path()), seconds(60));
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_NE(r.err.find("--threads must be 1 to 64, got " + std::string(threads) + "\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("connect"), std::string::npos) << r.out;
    }
}

// What `info` says is wrong, for the refusal of `mine` to be checked
// against: its directory warning, or its processor line.
std::string info_problem(const std::vector<std::string>& library, const RunOptions& env) {
    std::vector<std::string> args = library;
    args.push_back("info");
    const RunResult info = run_tool(args, env, seconds(60));
    const std::string warning = "orvandelix: warning: ", mended = "; loads will fail until that is mended";
    if (const size_t at = info.err.find(warning); at != std::string::npos) {
        const size_t start = at + warning.size();
        return info.err.substr(start, info.err.find(mended, start) - start);
    }
    const std::string unsupported = "processor    NOT supported: ";
    if (const size_t at = info.out.find(unsupported); at != std::string::npos) {
        const size_t start = at + unsupported.size();
        return info.out.substr(start, info.out.find('\n', start) - start);
    }
    return {};
}

// A DAG directory no load can use, or a processor the library refuses, ends
// `mine` before it connects, in the words `info` finds the fault in: no
// login that a job's load would end at once. The pool has a job waiting.
TEST(MineRefusals, AnUnusableDagDirectoryOrProcessorBeforeAnyConnection) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // Spoils the home (its DAG directory at home/.tindleharrow); gives
        // the base the tool is to use, or "" to skip the case here.
        std::string (*spoil)(const std::string& home);
        bool refusing_library;
    };
    const Case cases[] = {
        {"a symlink in the directory's place",
         [](const std::string& home) {
             fs::create_directory(home + "/elsewhere");
             fs::create_directory_symlink(home + "/elsewhere", home + "/.tindleharrow");
             return home;
         },
         false},
        {"a file in the directory's place",
         [](const std::string& home) {
             std::ofstream(home + "/.tindleharrow") << "not a directory";
             return home;
         },
         false},
        {"a base that does not exist", [](const std::string& home) { return home + "/gone"; }, false},
        {"a base that is a file",
         [](const std::string& home) {
             std::ofstream(home + "/base") << "a file";
             return home + "/base";
         },
         false},
        {"a directory others can write to",
         [](const std::string& home) {
             fs::create_directory(home + "/.tindleharrow");
             fs::permissions(home + "/.tindleharrow", fs::perms::all);
             return home;
         },
         false},
        {"a directory of another user",
         [](const std::string& home) -> std::string {
             if (geteuid() != 0) return "";
             fs::create_directory(home + "/.tindleharrow");
             return chown((home + "/.tindleharrow").c_str(), 65534, 65534) == 0 ? home : "";
         },
         false},
        {"a processor the library refuses", [](const std::string& home) { return home; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const orv::testing::TempDir home;
        ASSERT_TRUE(home.ok());
        const std::string base = c.spoil(home.path());
        if (base.empty()) continue;  // needs root
        const RunOptions env = recording_env(base);
        const std::vector<std::string> library = {
            "--lib", c.refusing_library ? ORVANDELIX_FAKE_LIBRARY : ORVANDELIX_RECORDING_LIBRARY};
        const std::string problem = info_problem(library, env);
        ASSERT_FALSE(problem.empty()) << "info found nothing wrong";

        TestPool pool;
        pool.send_job(job_of("r0", true));
        std::vector<std::string> args = library;
        const std::vector<std::string> mine = mine_args(pool);
        args.insert(args.end(), mine.begin(), mine.end());
        const RunResult r = run_tool(args, env, seconds(60));
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("orvandelix: error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(problem), std::string::npos) << "info: " << problem << "\nmine: " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(pool.connections(), 0);
        EXPECT_TRUE(pool.received_lines().empty());
    }
}

// A pool that takes the connection and never answers one request of the
// handshake: the wait for it ends naming that request, and "connected" is
// said only when an earlier request of the handshake was answered.
TEST(MineHandshake, ConnectedAfterTheFirstAnswerAndAMissingAnswerNamed) {
    struct Case {
        const char* name;
        PoolDialect dialect;
        const char* unanswered;
        bool json;
        bool connected;  // said before the wait ends
    };
    const Case cases[] = {
        {"stratum, no answer to the subscription", PoolDialect::ethereum_stratum, "mining.subscribe", false, false},
        {"stratum, no answer to the subscription, JSON", PoolDialect::ethereum_stratum, "mining.subscribe", true,
         false},
        {"stratum, no answer to the login", PoolDialect::ethereum_stratum, "mining.authorize", false, true},
        {"stratum, no answer to the login, JSON", PoolDialect::ethereum_stratum, "mining.authorize", true, true},
        {"older dialect, no answer to the login", PoolDialect::eth_proxy, "eth_submitLogin", false, false},
        {"older dialect, no answer to the login, JSON", PoolDialect::eth_proxy, "eth_submitLogin", true, false},
    };
    const orv::testing::TempDir home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPool pool({c.dialect, "", 1.0, true});
        pool.leave_unanswered(c.unanswered);
        std::vector<std::string> extra = {"--lib", ORVANDELIX_RECORDING_LIBRARY, "--response-timeout", "0.3"};
        if (c.json) extra.push_back("--json");
        RunningTool tool(mine_args(pool, extra), recording_env(home.path()));
        const std::string missing = std::string("no answer to ") + c.unanswered + " within 300 ms";
        ASSERT_TRUE(tool.wait_for_err(missing, kShareWait)) << output_of(tool);
        const RunResult r = interrupt(tool);
        EXPECT_EQ(r.err.find("no answer to the login"), std::string::npos) << r.err;

        const std::string label = "127.0.0.1:" + std::to_string(pool.port());
        if (!c.json) {
            EXPECT_EQ(r.out.find("connected to ") != std::string::npos, c.connected) << r.out;
            continue;
        }
        const std::vector<nlohmann::json> lines = json_lines(r.out);
        EXPECT_EQ(events_of(lines, "connected").empty(), !c.connected) << r.out;
        for (const nlohmann::json& connected : events_of(lines, "connected")) {
            EXPECT_EQ(connected["pool"], label);
            EXPECT_EQ(connected["protocol"], "EthereumStratum/1.0.0");
        }
        // The failover still counts the open connection as one: it was lost,
        // not failed to connect.
        const std::vector<nlohmann::json> ends = events_of(lines, "disconnected");
        ASSERT_FALSE(ends.empty()) << r.out;
        EXPECT_EQ(ends[0]["reason"], missing);
        EXPECT_TRUE(events_of(lines, "connect_failed").empty()) << r.out;
    }
}

}  // namespace
}  // namespace orvtool::testing
