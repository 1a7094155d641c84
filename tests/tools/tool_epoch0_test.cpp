// Every subcommand's main path over the test run's real epoch 0 DAG file,
// which the library's storage test generated (fixture epoch0_dag).
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "epoch0_vectors.h"
#include "support/huge_pages.h"
#include "tool_runner.h"

namespace orvtool::testing {
namespace {

const std::string kFile = "vesparin_0000_0000000000000000.dat";

RunOptions dag_home() { return in_home(ORVANDELIX_EPOCH0_HOME); }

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
    EXPECT_EQ(json_field(r.out, "file"), std::string(ORVANDELIX_EPOCH0_HOME) + "/.tindleharrow/" + kFile);
    EXPECT_EQ(r.err.find("generating"), std::string::npos) << r.err;

    const RunResult text = run({"load", "--epoch", "0"});
    EXPECT_NE(text.out.find("epoch 0: DAG loaded in "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" pages"), std::string::npos) << text.out;
}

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

// With --seconds as well, the count still ends the search when it comes
// first (difficulty 1: every nonce is a hit).
TEST(Epoch0, SearchStopsAtTheCountBeforeTheSeconds) {
    const RunResult r = run_tool({"search", "--epoch", "0", "--header", kVectors[0].header, "--difficulty", "1",
                                  "--count", "2", "--seconds", "600", "--threads", "1"},
                                 dag_home(), std::chrono::seconds(120));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string closing;
    EXPECT_EQ(hits_of(r, &closing).size(), 2u) << r.out;
    EXPECT_EQ(number(closing, "found"), 2u);
    EXPECT_EQ(json_field(closing, "interrupted"), "false") << closing;
}

// The rows of one bench JSON line, each from its opening brace on.
std::vector<std::string> bench_rows(const std::string& line) {
    std::vector<std::string> rows;
    for (size_t at = line.find("{\"epoch\":", 1); at != std::string::npos; at = line.find("{\"epoch\":", at + 1))
        rows.push_back(line.substr(at));
    return rows;
}

// A ratio over the cycles: its median within its range, and the plain
// field the median.
void expect_ratio_spread(const std::string& object, const std::string& name, bool with_plain_field) {
    const double median = real(object, name + "_median"), low = real(object, name + "_min"),
                 high = real(object, name + "_max");
    EXPECT_GT(low, 0) << name << " in " << object;
    EXPECT_LE(low, median) << name << " in " << object;
    EXPECT_LE(median, high) << name << " in " << object;
    if (with_plain_field) {
        EXPECT_EQ(real(object, name), median) << name << " in " << object;
    }
}

// The lane counts of a row's bound calibration, in the order tried, each
// with its rate.
std::vector<std::pair<uint64_t, double>> calibration_of(const std::string& row) {
    std::vector<std::pair<uint64_t, double>> tried;
    const size_t list = row.find("\"bound_calibration\":[");
    if (list == std::string::npos) return tried;
    const size_t end = row.find(']', list);
    for (size_t at = row.find("{\"lanes\":", list); at < end; at = row.find("{\"lanes\":", at + 1)) {
        const std::string object = row.substr(at, row.find('}', at) - at);
        tried.emplace_back(number(object, "lanes"), real(object, "bound_hashrate"));
    }
    return tried;
}

// Every figure of a row is measured, and each ratio is the search's share
// of its own ceiling; with one cycle, of that cycle's slices themselves. The
// bound's lanes are the calibration's fastest, found by climbing from 32
// lanes to 256 at least; the 64-lane bound is measured beside it.
void expect_consistent_row(const std::string& row) {
    const double search = real(row, "hashrate"), bound = real(row, "bound_hashrate"),
                 old_bound = real(row, "old_bound_hashrate"), ceiling = real(row, "ceiling_hashrate");
    EXPECT_GT(search, 0) << row;
    EXPECT_GT(bound, 0) << row;
    EXPECT_GT(old_bound, 0) << row;
    EXPECT_GT(ceiling, 0) << row;
    EXPECT_GE(number(row, "slices"), 1u) << row;
    expect_ratio_spread(row, "ratio", true);
    expect_ratio_spread(row, "old_bound_ratio", false);
    expect_ratio_spread(row, "ceiling_ratio", true);
    if (number(row, "slices") == 1) {
        EXPECT_NEAR(real(row, "ratio"), search / bound, 0.01) << row;
        EXPECT_NEAR(real(row, "old_bound_ratio_median"), search / old_bound, 0.01) << row;
        EXPECT_NEAR(real(row, "ceiling_ratio"), search / ceiling, 0.01) << row;
    }
    EXPECT_EQ(number(row, "old_bound_lanes"), 64u) << row;
    const std::vector<std::pair<uint64_t, double>> tried = calibration_of(row);
    ASSERT_GE(tried.size(), 7u) << row;
    std::set<uint64_t> lanes;
    std::pair<uint64_t, double> fastest = tried[0];
    for (const auto& t : tried) {
        EXPECT_TRUE(lanes.insert(t.first).second) << t.first << " tried twice in " << row;
        EXPECT_GT(t.second, 0) << row;
        if (t.second > fastest.second) fastest = t;
    }
    for (const uint64_t coarse : {32, 64, 128, 192, 256}) EXPECT_EQ(lanes.count(coarse), 1u) << coarse << " in " << row;
    EXPECT_EQ(number(row, "bound_lanes"), fastest.first) << row;
}

// The kernel objects of a row, each from its opening brace on.
std::vector<std::string> kernel_objects(const std::string& row) {
    std::vector<std::string> objects;
    const size_t list = row.find("\"kernels\":[");
    if (list == std::string::npos) return objects;
    const size_t end = row.find(']', list);
    for (size_t at = row.find("{\"kernel\":", list); at < end; at = row.find("{\"kernel\":", at + 1))
        objects.push_back(row.substr(at, end - at));
    return objects;
}

// The kernel set the tool's own build chose here.
std::string tool_kernel_set() { return json_field(run({"info", "--json"}).out, "tool_kernels").value_or(""); }

TEST(Epoch0, BenchReportsSearchNextToTheBoundAndTheCeiling) {
    const RunResult r = run({"bench", "--threads", "1,2", "--seconds", "0.8", "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(r.out_lines().size(), 1u) << r.out;
    EXPECT_EQ(json_field(r.out, "epoch"), "0");
    EXPECT_EQ(json_field(r.out, "batch"), "256");
    EXPECT_EQ(json_field(r.out, "slice_seconds"), "0.100");
    EXPECT_EQ(json_field(r.out, "ceiling_dataset_bytes"), "65536");
    EXPECT_EQ(json_field(r.out, "ceiling_kernel"), tool_kernel_set());
    // The page kinds: the storage's as the load reports it, the bound's the
    // same unless standard error says otherwise.
    const std::string storage_pages = json_field(r.out, "hugetlb") == "true" ? "huge" : "ordinary";
    EXPECT_EQ(json_field(r.out, "storage_pages"), storage_pages) << r.out;
    const bool fell_back = r.err.find("the read bound runs on ordinary pages") != std::string::npos;
    EXPECT_EQ(json_field(r.out, "bound_pages"), fell_back ? "ordinary" : storage_pages) << r.out << r.err;
    // Two rows, in the order asked, each naming its epoch.
    const std::vector<std::string> rows = bench_rows(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(number(rows[i], "epoch"), 0u) << rows[i];
        EXPECT_EQ(number(rows[i], "threads"), i + 1) << rows[i];
        // 0.8 s of slices of 0.1 s, four a cycle: two cycles.
        EXPECT_EQ(number(rows[i], "slices"), 2u) << rows[i];
        EXPECT_TRUE(kernel_objects(rows[i]).empty()) << rows[i];
        expect_consistent_row(rows[i]);
    }

    const RunResult table = run({"bench", "--threads", "1", "--seconds", "0.4"});
    ASSERT_EQ(table.exit_status, 0) << table.err;
    const std::vector<std::string> lines = table.out_lines();
    ASSERT_EQ(lines.size(), 5u) << table.out;
    EXPECT_EQ(lines[0].rfind("epoch 0 (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(", batch 256, 0.4 s per thread count in 1 cycle of 4 slices of 100 ms"), std::string::npos)
        << lines[0];
    // The bound's line names its page kind, the storage's in the line above.
    const bool storage_huge = lines[0].find("dataset on 2 MiB large pages") != std::string::npos;
    EXPECT_TRUE(storage_huge || lines[0].find("dataset on ordinary pages") != std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("bound: dependent 128-byte page reads over a dataset-sized region on ", 0), 0u) << lines[1];
    const bool bound_huge = storage_huge && table.err.find("the read bound runs on ordinary pages") == std::string::npos;
    EXPECT_NE(lines[1].find(bound_huge ? "region on 2 MiB large pages;" : "region on ordinary pages;"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find("ceiling: hashimoto_batch (" + tool_kernel_set() + ", this tool's own)"), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("rates: medians of the slices; ratios: median of each cycle's own ratio", 0), 0u)
        << lines[2];
    EXPECT_NE(lines[1].find("; lanes: a thread's, the count that read fastest, tried from 32 up until the rate stops "
                            "rising; 64-lane: the same reads at 64 lanes;"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[3], "threads     search H/s      bound H/s lanes    GB/s     search/bound    64-lane H/s   "
                        "search/64-lane    ceiling H/s   search/ceiling");
    // A ratio's cell: the median, then the range.
    EXPECT_NE(lines[4].find(" ("), std::string::npos) << lines[4];
}

// --kernel adds this tool's own search and ceiling per kernel set, in the
// order named, each with its ratios over the cycles.
TEST(Epoch0, BenchWithKernelsMeasuresTheToolsOwnSearchAndCeiling) {
    const RunResult r = run({"bench", "--threads", "1", "--seconds", "1", "--kernel", "avx2", "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> rows = bench_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    // 1 s of slices, six a cycle: two cycles.
    EXPECT_EQ(number(rows[0], "slices"), 2u) << rows[0];
    expect_consistent_row(rows[0]);
    const std::vector<std::string> kernels = kernel_objects(rows[0]);
    ASSERT_EQ(kernels.size(), 1u) << rows[0];
    EXPECT_EQ(json_field(kernels[0], "kernel"), "avx2");
    EXPECT_EQ(number(kernels[0], "lanes"), 64u);
    EXPECT_GT(real(kernels[0], "hashrate"), 0) << kernels[0];
    EXPECT_GT(real(kernels[0], "ceiling_hashrate"), 0) << kernels[0];
    expect_ratio_spread(kernels[0], "ratio", false);
    expect_ratio_spread(kernels[0], "ceiling_ratio", false);
    EXPECT_NE(r.err.find("this tool's own search and ceiling with avx2 in turn, 2 cycles of 6 slices of 100 ms"),
              std::string::npos)
        << r.err;

    // Every set this processor runs, in the table: three columns each, in
    // the order named.
    const std::vector<std::string> sets =
        tool_kernel_set() == "avx512" ? std::vector<std::string>{"avx512", "avx2"} : std::vector<std::string>{"avx2"};
    std::string list, columns = "search/ceiling";
    for (const std::string& set : sets) {
        list += (list.empty() ? "" : ",") + set;
        columns += " " + set + " search H/s " + set + " ceiling H/s " + set + " search/bound";
    }
    const RunResult table = run({"bench", "--threads", "1", "--seconds", "0.2", "--kernel", list});
    ASSERT_EQ(table.exit_status, 0) << table.err;
    const std::vector<std::string> lines = table.out_lines();
    ASSERT_EQ(lines.size(), 5u) << table.out;
    EXPECT_NE(lines[3].find(columns), std::string::npos) << lines[3];
    EXPECT_EQ(lines[3].size(), lines[4].size()) << table.out;
}

// Ctrl-C in the middle of the slices: the tool ends at once, with status 130
// and nothing printed of the thread count cut short.
TEST(Epoch0, BenchInterruptedInItsSlicesStops) {
    RunningTool tool({"bench", "--threads", "2", "--seconds", "600", "--kernel", "avx2"}, dag_home());
    ASSERT_TRUE(tool.wait_for_err("measuring with 2 threads", std::chrono::seconds(120)));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    tool.send(SIGINT);
    const RunResult r = tool.finish(std::chrono::seconds(60));
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("orvandelix: error: interrupted"), std::string::npos) << r.err;
}

// Each epoch of the list is loaded and measured in turn (epoch 0 twice: no
// other DAG is built for the test).
TEST(Epoch0, BenchMeasuresEveryEpochOfTheList) {
    const RunResult r = run({"bench", "--epoch", "0,0x0", "--threads", "1", "--seconds", "0.2", "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> lines = r.out_lines();
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const std::string& line : lines) {
        EXPECT_EQ(json_field(line, "epoch"), "0") << line;
        const std::vector<std::string> rows = bench_rows(line);
        ASSERT_EQ(rows.size(), 1u) << line;
        EXPECT_EQ(number(rows[0], "epoch"), 0u);
        expect_consistent_row(rows[0]);
    }
    // Two loads, one after the other.
    size_t loads = 0;
    for (const std::string& line : r.err_lines()) loads += line.rfind("epoch 0: DAG loaded in ", 0) == 0;
    EXPECT_EQ(loads, 2u) << r.err;

    const RunResult table = run({"bench", "--epoch", "0,0", "--threads", "1", "--seconds", "0.2"});
    ASSERT_EQ(table.exit_status, 0) << table.err;
    const std::vector<std::string> text = table.out_lines();
    ASSERT_EQ(text.size(), 11u) << table.out;
    EXPECT_EQ(text[5], "");
    EXPECT_EQ(text[6].rfind("epoch 0 (", 0), 0u) << text[6];
}

// Each thread count's row comes when it is done, not with the last one, and
// its figures are printed once: in the table, not on standard error too.
TEST(Epoch0, BenchPrintsEachRowWhenItsThreadCountIsDone) {
    RunningTool tool({"bench", "--threads", "1,2", "--seconds", "2"}, dag_home());
    ASSERT_TRUE(tool.wait_for_out("search/ceiling\n      1 ", std::chrono::seconds(120)));
    // The second row needs its calibration, warm-ups and 2 s of slices.
    EXPECT_FALSE(tool.wait_for_out("\n      2 ", std::chrono::seconds(1)));
    const RunResult r = tool.finish(std::chrono::seconds(120));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out_lines().size(), 6u) << r.out;
    EXPECT_EQ(r.err.find("H/s"), std::string::npos) << r.err;
}

// ---- bench on reserved large pages (as root) --------------------------------

uint64_t reserved_large_pages() {
    uint64_t pages = 0;
    std::ifstream("/proc/sys/vm/nr_hugepages") >> pages;
    return pages;
}

// The storage's large pages and a few for the light cache, none to spare
// for the bound's region of the same size.
class BenchOnLargePages : public ::testing::Test {
protected:
    static constexpr uint64_t kStoragePages = 512 + 16;

    void SetUp() override {
        if (const std::string why = orv::testing::HugePageReserve::unavailable(); !why.empty()) GTEST_SKIP() << why;
        reserve_.emplace(kStoragePages);
        if (reserve_->pages() < kStoragePages) GTEST_SKIP() << "the system granted " << reserve_->pages() << " pages";
    }

    std::optional<orv::testing::HugePageReserve> reserve_;
};

// Without the reserve raised, the bound would silently measure other pages
// than those the search reads.
TEST_F(BenchOnLargePages, BoundGetsLargePagesAndTheReserveIsRestored) {
    const RunResult r = run({"bench", "--threads", "1", "--seconds", "0.3", "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    if (json_field(r.out, "hugetlb") != "true") GTEST_SKIP() << "the storage got no large pages: " << r.err;
    EXPECT_EQ(json_field(r.out, "storage_pages"), "huge") << r.out;
    EXPECT_EQ(json_field(r.out, "bound_pages"), "huge") << r.out;
    EXPECT_EQ(r.err.find("ordinary pages"), std::string::npos) << r.err;
    EXPECT_EQ(reserved_large_pages(), reserve_->pages());
}

TEST_F(BenchOnLargePages, CtrlCGivesTheAddedPagesBack) {
    RunningTool tool({"bench", "--threads", "1", "--seconds", "600"}, dag_home());
    ASSERT_TRUE(tool.wait_for_err("DAG loaded", std::chrono::seconds(120)));
    if (!tool.wait_for_err("on 2 MiB large pages", std::chrono::seconds(1))) {
        tool.send(SIGKILL);
        GTEST_SKIP() << "the storage got no large pages";
    }
    // The bound's region is mapped once the reserve has grown.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reserved_large_pages() <= reserve_->pages() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(reserved_large_pages(), reserve_->pages());
    tool.send(SIGINT);
    const RunResult r = tool.finish(std::chrono::seconds(60));
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("orvandelix: error: interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(reserved_large_pages(), reserve_->pages());
}

// With the reserve out of reach (here: /proc/sys mounted read-only in a
// mount namespace of the run's own), the bound says it runs on other pages.
TEST_F(BenchOnLargePages, ReserveOutOfReachIsSaidOnStandardError) {
    RunOptions options = dag_home();
    options.executable = "/usr/bin/unshare";
    const RunResult r = run_tool({"--mount", "--propagation", "private", "sh", "-c",
                                  "mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys && exec \"$0\" "
                                  "bench --threads 1 --seconds 0.3 --json",
                                  ORVANDELIX_TOOL_PATH},
                                 options);
    if (r.exit_status != 0 && r.out.empty()) GTEST_SKIP() << "no mount namespace here: " << r.err;
    ASSERT_EQ(r.exit_status, 0) << r.err;
    if (json_field(r.out, "hugetlb") != "true") GTEST_SKIP() << "the storage got no large pages: " << r.err;
    EXPECT_EQ(json_field(r.out, "bound_pages"), "ordinary") << r.out;
    EXPECT_NE(r.err.find("orvandelix: the read bound runs on ordinary pages: the large-page reserve cannot hold its "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
    EXPECT_EQ(reserved_large_pages(), reserve_->pages());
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
