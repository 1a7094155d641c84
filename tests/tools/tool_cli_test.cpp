// The command line itself: refused arguments, seeds, finding and checking
// the library, and the info report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace orvtool::testing {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;

const std::string kHeader = "2a8de2adf89af77358250bf908bf04ba94a6e8c3ba87775564a41d269a05e4ce";

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // part of the one line on standard error
};

// Each is refused before anything is loaded: status 2, one line on stderr
// naming the problem, nothing on stdout.
const Refusal kRefusals[] = {
    {"short_header", {"hash", "--epoch", "0", "--header", kHeader.substr(1), "--nonce", "1"}, "got 63"},
    {"long_header", {"hash", "--epoch", "0", "--header", kHeader + "0", "--nonce", "1"}, "got 65"},
    {"header_not_hex", {"hash", "--epoch", "0", "--header", "0x" + kHeader.substr(0, 63) + "g", "--nonce", "1"},
     "found 'g' at digit 64"},
    {"nonce_not_a_number", {"hash", "--epoch", "0", "--header", kHeader, "--nonce", "12x"}, "--nonce"},
    {"nonce_too_big", {"hash", "--epoch", "0", "--header", kHeader, "--nonce", "0x10000000000000000"}, "64 bits"},
    {"epoch_2048", {"seeds", "--epoch", "2048"}, "epoch 2048 does not exist"},
    {"epoch_2048_on_load", {"load", "--epoch", "0x800"}, "epochs are 0 to 2047"},
    {"boundary_malformed",
     {"search", "--epoch", "0", "--header", kHeader, "--boundary", "ff"},
     "--boundary: expected 64 hex digits"},
    {"neither_boundary_nor_difficulty", {"search", "--epoch", "0", "--header", kHeader}, "--boundary or --difficulty"},
    {"boundary_and_difficulty",
     {"search", "--epoch", "0", "--header", kHeader, "--boundary", kHeader, "--difficulty", "5"},
     "excludes"},
    {"difficulty_zero", {"search", "--epoch", "0", "--header", kHeader, "--difficulty", "0"}, "--difficulty"},
    {"threads_over_64", {"search", "--epoch", "0", "--header", kHeader, "--difficulty", "9", "--threads", "65"},
     "1 to 64"},
    {"seconds_and_count",
     {"search", "--epoch", "0", "--header", kHeader, "--difficulty", "9", "--seconds", "1", "--count", "1"},
     "excludes"},
    {"bench_thread_list", {"bench", "--threads", "1,0"}, "1 to 64"},
    {"bench_thread_list_empty_item", {"bench", "--threads", "1,,2"}, "expected a number, got ''"},
    {"bench_epoch_list_bad_epoch", {"bench", "--epoch", "0,2048"}, "--epoch: epoch 2048 does not exist"},
    {"bench_epoch_list_empty_item", {"bench", "--epoch", "0,,400"}, "--epoch: expected a number, got ''"},
    {"bench_epoch_list_trailing_comma", {"bench", "--epoch", "400,"}, "--epoch: expected a number, got ''"},
    {"bench_epoch_list_other_separator", {"bench", "--epoch", "0;400"}, "got '0;400'"},
    {"prune_without_keep", {"dags", "prune"}, "--keep"},
    {"prune_bad_epoch", {"dags", "prune", "--keep", "0,4096"}, "epoch 4096 does not exist"},
    {"prune_trailing_comma", {"dags", "prune", "--keep", "0,"}, "expected a number, got ''"},
    {"unknown_subcommand", {"mine"}, "unknown subcommand 'mine'"},
    {"no_subcommand", {}, "subcommand"},
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithOneLineAndStatus2) {
    TempDir home;
    const RunResult r = run_tool(GetParam().args, in_home(home.path()));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("orvandelix: error: ", 0), 0u) << r.err;
    // Nothing was generated for a refused command.
    EXPECT_FALSE(fs::exists(home.path() + "/.tindleharrow/vesparin_0000_0000000000000000.dat"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Help, EverySubcommandHasIt) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"info", "--help"}, {"seeds", "--help"}, {"hash", "--help"},
          {"load", "--help"}, {"search", "--help"}, {"bench", "--help"}, {"verify", "--help"}, {"dags", "--help"},
          {"dags", "verify", "--help"}}) {
        const RunResult r = run_tool(args);
        EXPECT_EQ(r.exit_status, 0) << args[0];
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << args[0];
    }
    EXPECT_NE(run_tool({"search", "--help"}).out.find("--difficulty"), std::string::npos);
}

// Published seed hashes.
const std::pair<unsigned, const char*> kSeeds[] = {
    {0, "0000000000000000000000000000000000000000000000000000000000000000"},
    {1, "290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563"},
    {2, "510e4e770828ddbf7f7b00ab00a9f6adaf81c0dc9cc85f1f8249c256942d61d9"},
    {171, "a9b0e0c9aca72c07ba06b5bbdae8b8f69e61878301508473379bb4f71807d707"},
};

TEST(Seeds, AllEpochsOnePerLineInOrder) {
    const RunResult r = run_tool({"seeds"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> lines = r.out_lines();
    ASSERT_EQ(lines.size(), 2048u);
    for (size_t e = 0; e < lines.size(); ++e) {
        const std::string prefix = std::to_string(e) + " ";
        ASSERT_EQ(lines[e].rfind(prefix, 0), 0u) << lines[e];
        ASSERT_EQ(lines[e].size(), prefix.size() + 64) << lines[e];
    }
    for (const auto& [epoch, seed] : kSeeds) EXPECT_EQ(lines[epoch], std::to_string(epoch) + " " + seed);
}

TEST(Seeds, OneEpochInDecimalOrHex) {
    for (const auto& [epoch, seed] : kSeeds) {
        const RunResult r = run_tool({"seeds", "--epoch", std::to_string(epoch)});
        EXPECT_EQ(r.out, std::to_string(epoch) + " " + seed + "\n");
    }
    // 0x prefix is hex; a leading zero is not octal.
    EXPECT_EQ(run_tool({"seeds", "--epoch", "0xab"}).out, run_tool({"seeds", "--epoch", "171"}).out);
    EXPECT_EQ(run_tool({"seeds", "--epoch", "010"}).out.substr(0, 3), "10 ");
}

// ---- the library ----------------------------------------------------------

struct LibraryCase {
    const char* name;
    std::string library;
    const char* message;
};

const LibraryCase kBadLibraries[] = {
    {"no_avx2", ORVANDELIX_FAKE_LIBRARY, "AVX2"},
    {"missing_export", ORVANDELIX_INCOMPLETE_LIBRARY, "lacks orvandelix_thread_done"},
    {"no_such_file", "/nonexistent/liborvandelix_avx2_intel.so", "cannot load /nonexistent"},
};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

class BadLibrary : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(BadLibrary, IsRefusedWithTheReason) {
    const RunResult r = run_tool({"--lib", GetParam().library, "seeds", "--epoch", "1"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Loading, BadLibrary, ::testing::ValuesIn(kBadLibraries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Library, GlobalOptionAfterTheSubcommand) {
    const RunResult r = run_tool({"seeds", "--epoch", "1", "--lib", ORVANDELIX_FAKE_LIBRARY});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("AVX2"), std::string::npos) << r.err;
}

// The install layout: <prefix>/bin/orvandelix finds <prefix>/lib's library,
// also when only the versioned file is there.
TEST(Library, FoundInTheInstalledLibDirectory) {
    TempDir prefix;
    fs::create_directories(prefix.path() + "/bin");
    fs::create_directories(prefix.path() + "/" ORVANDELIX_INSTALL_LIBDIR);
    const std::string tool = prefix.path() + "/bin/orvandelix";
    fs::copy_file(ORVANDELIX_TOOL_PATH, tool);
    fs::create_symlink(ORVANDELIX_LIBRARY_PATH,
                       prefix.path() + "/" ORVANDELIX_INSTALL_LIBDIR "/" ORVANDELIX_LIBRARY_SONAME);
    RunOptions options;
    options.executable = tool;
    const RunResult r = run_tool({"seeds", "--epoch", "1"}, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("1 ") + kSeeds[1].second + "\n");

    fs::remove(prefix.path() + "/" ORVANDELIX_INSTALL_LIBDIR "/" ORVANDELIX_LIBRARY_SONAME);
    const RunResult missing = run_tool({"seeds"}, options);
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.err.find("--lib"), std::string::npos) << missing.err;
}

// ---- info -----------------------------------------------------------------

TEST(Info, ReportsDirectoryAndFiles) {
    TempDir home;
    fs::create_directories(home.path() + "/.tindleharrow");
    std::ofstream(home.path() + "/.tindleharrow/vesparin_0001_63e5f30e16932f36.dat") << "short";
    const RunResult r = run_tool({"info"}, in_home(home.path()));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("processor    supported"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(home.path() + "/.tindleharrow ($USERPROFILE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("large pages"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("epoch 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrong size"), std::string::npos) << r.out;

    const RunResult json = run_tool({"info", "--json"}, in_home(home.path()));
    ASSERT_EQ(json.out_lines().size(), 1u);
    EXPECT_EQ(json_field(json.out, "processor_supported"), "true");
    EXPECT_EQ(json_field(json.out, "dag_directory"), home.path() + "/.tindleharrow");
    EXPECT_EQ(json_field(json.out, "state"), "wrong size");
}

TEST(Info, HomeWhenUserProfileIsEmpty) {
    TempDir home;
    RunOptions options;
    options.env = {{"USERPROFILE", ""}, {"HOME", home.path()}};
    const RunResult r = run_tool({"info", "--json"}, options);
    EXPECT_EQ(json_field(r.out, "dag_directory"), home.path() + "/.tindleharrow");
}

TEST(Info, ReportsAnUnsupportedProcessorWithoutFailing) {
    const RunResult r = run_tool({"--lib", ORVANDELIX_FAKE_LIBRARY, "info"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("NOT supported"), std::string::npos) << r.out;
    EXPECT_EQ(run_tool({"--lib", "/nonexistent.so", "info"}).exit_status, 1);
}

}  // namespace
}  // namespace orvtool::testing
