// Every subcommand's main path over the real epoch 0 DAG file, generated
// once for the run by the setup test and reused here.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <set>

#include "tool_runner.h"

namespace orvtool::testing {
namespace {

const std::string kFile = "vesparin_0000_0000000000000000.dat";

RunOptions dag_home() { return in_home(ORVANDELIX_TOOL_DAG_HOME); }

RunResult run(const std::vector<std::string>& args) { return run_tool(args, dag_home()); }

uint64_t number(const std::string& line, const std::string& field) {
    const std::optional<std::string> value = json_field(line, field);
    EXPECT_TRUE(value.has_value()) << field << " missing in " << line;
    return value ? std::strtoull(value->c_str(), nullptr, 10) : 0;
}

double real(const std::string& line, const std::string& field) {
    const std::optional<std::string> value = json_field(line, field);
    EXPECT_TRUE(value.has_value()) << field << " missing in " << line;
    return value ? std::strtod(value->c_str(), nullptr) : 0;
}

struct Hit {
    uint64_t nonce;
    std::string final_hash;
};

// The hit lines and the closing line of a search's output.
std::vector<Hit> hits_of(const RunResult& r, std::string* closing) {
    std::vector<Hit> hits;
    const std::vector<std::string> lines = r.out_lines();
    EXPECT_FALSE(lines.empty());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i + 1 == lines.size()) {
            *closing = lines[i];
            break;
        }
        EXPECT_EQ(json_field(lines[i], "job_id"), "1") << lines[i];
        const uint64_t nonce = number(lines[i], "nonce");
        EXPECT_EQ(std::strtoull(json_field(lines[i], "nonce_hex").value_or("").c_str(), nullptr, 16), nonce);
        hits.push_back({nonce, json_field(lines[i], "final_hash").value_or("")});
    }
    return hits;
}

TEST(Epoch0, LoadReusesTheFile) {
    const RunResult r = run({"load", "--epoch", "0", "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(json_field(r.out, "generated"), "false");
    EXPECT_EQ(json_field(r.out, "file"), std::string(ORVANDELIX_TOOL_DAG_HOME) + "/.tindleharrow/" + kFile);
    EXPECT_EQ(r.err.find("generating"), std::string::npos) << r.err;

    const RunResult text = run({"load", "--epoch", "0"});
    EXPECT_NE(text.out.find("epoch 0: DAG loaded in "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" pages"), std::string::npos) << text.out;
}

struct Vector {
    const char* header;
    const char* nonce;
    const char* final_hash;
};

// Published epoch 0 evaluations; the last nonce in decimal (0x1a0a).
const Vector kVectors[] = {
    {"2a8de2adf89af77358250bf908bf04ba94a6e8c3ba87775564a41d269a05e4ce", "0x4242424242424242",
     "dd47fd2d98db51078356852d7c4014e6a5d6c387c35f40e2875b74a256ed7906"},
    {"0x100cbec5e5ef82991290d0d93d758f19082e71f234cf479192a8b94df6da6bfe", "0x307692cf71b12f6d",
     "ab9b13423cface72cbec8424221651bc2e384ef0f7a560e038fc68c8d8684829"},
    {"E74E5E8688D3C6F17885FA5E64EB6718046B57895A2A24C593593070AB71F5FD", "6666",
     "13c5a668bba6b86ed16098113d9d6a7a5cac1802e9c8f2d57c932d8818375eb7"},
};

TEST(Epoch0, HashMatchesPublishedVectors) {
    for (const Vector& v : kVectors) {
        const RunResult r = run({"hash", "--epoch", "0", "--header", v.header, "--nonce", v.nonce});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(v.final_hash) + "\n") << v.header;
    }
}

TEST(Epoch0, VerifyAgreesWithEveryVector) {
    const RunResult r = run({"verify"});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    const std::vector<std::string> lines = r.out_lines();
    ASSERT_EQ(lines.size(), 8u) << r.out;
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("ok ", 0), 0u) << lines[i];
    EXPECT_EQ(lines.back(), "7 of 7 vectors agree");
}

// Difficulty 2^20: the boundary is 2^236 - 1, so a hit has five leading
// zero digits, and nothing else is needed to check it.
TEST(Epoch0, SearchStopsAfterCountHitsOfTheDifficulty) {
    const std::string header = kVectors[0].header;
    const RunResult r = run({"search", "--epoch", "0", "--header", header, "--difficulty", "1048576", "--count",
                             "3", "--threads", "2"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string closing;
    const std::vector<Hit> hits = hits_of(r, &closing);
    ASSERT_EQ(hits.size(), 3u) << r.out;
    for (const Hit& h : hits) EXPECT_EQ(h.final_hash.substr(0, 5), "00000") << h.final_hash;
    EXPECT_EQ(number(closing, "found"), 3u);
    EXPECT_GT(number(closing, "hashes"), 0u);
    EXPECT_EQ(json_field(closing, "interrupted"), "false");
    EXPECT_NE(r.err.find("boundary 00000fffffffffff"), std::string::npos) << r.err;

    // A hit is the real final hash of its nonce.
    const RunResult check = run({"hash", "--epoch", "0", "--header", header, "--nonce", std::to_string(hits[0].nonce)});
    EXPECT_EQ(check.out, hits[0].final_hash + "\n");
}

TEST(Epoch0, SearchForSecondsHonoursBoundaryStartAndBatch) {
    const uint64_t start = 5'000'000;
    const RunResult r = run({"search", "--epoch", "0", "--header", kVectors[1].header, "--boundary",
                             "0x0001" + std::string(60, 'f'), "--start", std::to_string(start), "--seconds", "1",
                             "--threads", "3", "--batch", "64"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string closing;
    const std::vector<Hit> hits = hits_of(r, &closing);
    EXPECT_FALSE(hits.empty()) << r.out;
    std::set<uint64_t> nonces;
    for (const Hit& h : hits) {
        EXPECT_LE(h.final_hash.substr(0, 4), "0001") << h.final_hash;
        EXPECT_GE(h.nonce, start);
        EXPECT_TRUE(nonces.insert(h.nonce).second) << "nonce reported twice: " << h.nonce;
    }
    EXPECT_EQ(number(closing, "found"), hits.size());
    EXPECT_EQ(number(closing, "threads"), 3u);
    EXPECT_EQ(number(closing, "hashes") % 64, 0u);
    EXPECT_GT(real(closing, "hashrate"), 0);
    EXPECT_NEAR(real(closing, "hashrate"), number(closing, "hashes") / real(closing, "seconds"),
                0.01 * real(closing, "hashrate"));
}

TEST(Epoch0, SearchInterruptedPrintsResultsAndTheClosingLine) {
    RunningTool tool({"search", "--epoch", "0", "--header", kVectors[2].header, "--boundary",
                      "0000" + std::string(60, 'f'), "--seconds", "600"},
                     dag_home());
    ASSERT_TRUE(tool.wait_for_out("final_hash", std::chrono::seconds(120)));
    tool.send(SIGINT);
    const RunResult r = tool.finish(std::chrono::seconds(60));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string closing;
    const std::vector<Hit> hits = hits_of(r, &closing);
    EXPECT_GE(hits.size(), 1u);
    for (const Hit& h : hits) EXPECT_EQ(h.final_hash.substr(0, 4), "0000") << h.final_hash;
    EXPECT_EQ(json_field(closing, "interrupted"), "true") << closing;
    EXPECT_EQ(number(closing, "found"), hits.size());
    EXPECT_GT(number(closing, "hashes"), 0u);
}

TEST(Epoch0, BenchReportsSearchNextToTheBound) {
    const RunResult r = run({"bench", "--threads", "1,2", "--seconds", "0.5", "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(r.out_lines().size(), 1u) << r.out;
    EXPECT_EQ(json_field(r.out, "epoch"), "0");
    EXPECT_EQ(json_field(r.out, "batch"), "256");
    // Two rows, in the order asked.
    const size_t second = r.out.find("{\"threads\":2");
    ASSERT_NE(r.out.find("{\"threads\":1"), std::string::npos) << r.out;
    ASSERT_NE(second, std::string::npos) << r.out;
    for (const std::string& row : {r.out.substr(r.out.find("{\"threads\":1")), r.out.substr(second)}) {
        const double search = real(row, "hashrate"), bound = real(row, "bound_hashrate");
        EXPECT_GT(search, 0) << row;
        EXPECT_GT(bound, 0) << row;
        EXPECT_NEAR(real(row, "ratio"), search / bound, 0.01) << row;
        EXPECT_TRUE(std::set<uint64_t>({8, 16, 32}).count(number(row, "bound_lanes"))) << row;
    }

    const RunResult table = run({"bench", "--threads", "1", "--seconds", "0.3"});
    ASSERT_EQ(table.exit_status, 0) << table.err;
    EXPECT_NE(table.out.find("threads     search H/s      bound H/s"), std::string::npos) << table.out;
    EXPECT_EQ(table.out_lines().size(), 3u) << table.out;
}

TEST(Epoch0, DagsSeeTheFileValidAndIntact) {
    const RunResult list = run({"dags", "list", "--json"});
    ASSERT_EQ(list.out_lines().size(), 1u) << list.out;
    EXPECT_EQ(json_field(list.out, "state"), "valid");

    const RunResult info = run({"info"});
    EXPECT_NE(info.out.find("valid  " + kFile), std::string::npos) << info.out;

    const RunResult verify = run({"dags", "verify", "--all"});
    EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("ok        epoch 0 " + kFile +
                              ": light cache identical (262,139 nodes), 0 of 16,777,186 items differ"),
              std::string::npos)
        << verify.out;
    // Only for a damaged file does --delete delete.
    EXPECT_EQ(run({"dags", "verify", "--epoch", "0", "--delete"}).exit_status, 0);
    EXPECT_EQ(json_field(run({"dags", "list", "--json"}).out, "state"), "valid");
}

}  // namespace
}  // namespace orvtool::testing
