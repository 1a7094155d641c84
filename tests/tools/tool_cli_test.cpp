// The command line itself: refused arguments, seeds, finding and checking
// the library, and the info report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace orvtool::testing {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;

// Exactly 64 hex digits. The refusal rows are cut from it: without its first digit it has 63, with
// one appended 65. It must stay above those tables, which read it while they are initialized in
// order of definition.
const std::string kHeader = "2a8de2adf89af77358250bf908bf04ba94a6e8c3ba87775564a41d269a05e4ce";

// The kernel set the tool's own dispatch must choose here, from the flags the
// operating system reports for the processor (it leaves out the AVX-512 ones
// when it does not save their registers).
std::string expected_kernel_set() {
    // Only the first line that starts with "flags" is read, as the loop returns from it; the
    // remaining processors are taken to be alike.
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        // rfind with position 0 matches only at the start of the line, so a line with "flags"
        // further in is passed over.
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        // Split into whole words, so a longer flag that merely contains a needed name does not
        // count for it.
        const std::set<std::string> flags{std::istream_iterator<std::string>(words), {}};
        for (const char* needed : {"avx512f", "avx512dq", "avx512bw", "avx512vl"})
            if (flags.count(needed) == 0) return "avx2";
        // Reached only when all four flags are present; a processor with avx512f but no avx512vl,
        // for example, gives avx2.
        return "avx512";
    }
    // No readable cpuinfo, or no flags line in it, also counts as avx2.
    return "avx2";
}

// The exact line, spacing included, that both --version and info must print; the tests compare it
// whole.
std::string kernels_line() {
    return "kernels      " + expected_kernel_set() + " (this tool's own build; the library it loads chooses by the same rule)";
}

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
     "--threads must be 1 to 64, got 65"},
    {"threads_zero", {"search", "--epoch", "0", "--header", kHeader, "--difficulty", "9", "--threads", "0"},
     "--threads must be 1 to 64, got 0"},
    // Empty is no path: the default library would be loaded in its place.
    {"lib_empty", {"--lib", "", "seeds", "--epoch", "1"}, "--lib: expected the path of the library, got ''"},
    {"lib_empty_after_the_subcommand", {"info", "--lib", ""}, "--lib: expected the path of the library, got ''"},
    {"search_batch_over_the_limit",
     {"search", "--epoch", "0", "--header", kHeader, "--difficulty", "9", "--batch", "1048577"},
     "--batch: a batch is 1 to 1,048,576 nonces (2^20), got 1048577"},
    {"search_batch_zero", {"search", "--epoch", "0", "--header", kHeader, "--difficulty", "9", "--batch", "0"},
     "--batch: a batch is 1 to 1,048,576 nonces"},
    {"bench_batch_over_the_limit", {"bench", "--batch", "10000000"}, "--batch: a batch is 1 to 1,048,576 nonces"},
    {"bench_thread_list", {"bench", "--threads", "1,0"}, "1 to 64"},
    {"bench_thread_list_empty_item", {"bench", "--threads", "1,,2"}, "expected a number, got ''"},
    {"bench_epoch_list_bad_epoch", {"bench", "--epoch", "0,2048"}, "--epoch: epoch 2048 does not exist"},
    {"bench_epoch_list_empty_item", {"bench", "--epoch", "0,,400"}, "--epoch: expected a number, got ''"},
    {"bench_epoch_list_trailing_comma", {"bench", "--epoch", "400,"}, "--epoch: expected a number, got ''"},
    {"bench_epoch_list_other_separator", {"bench", "--epoch", "0;400"}, "got '0;400'"},
    {"prune_without_keep", {"dags", "prune"}, "--keep"},
    {"prune_bad_epoch", {"dags", "prune", "--keep", "0,4096"}, "epoch 4096 does not exist"},
    {"prune_trailing_comma", {"dags", "prune", "--keep", "0,"}, "expected a number, got ''"},
    {"unknown_subcommand", {"frobnicate"}, "unknown subcommand 'frobnicate' (subcommands: info, seeds, "},
    {"unknown_subcommand_after_an_option", {"--lib", "x.so", "frobnicate"}, "unknown subcommand 'frobnicate'"},
    {"no_subcommand", {}, "a subcommand is required: info, seeds, "},
    {"unknown_dags_subcommand",
     {"dags", "frobnicate"},
     "unknown dags subcommand 'frobnicate' (dags subcommands: build, list, prune, verify)"},
    {"no_dags_subcommand", {"dags"}, "dags needs a subcommand: build, list, prune, verify"},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

// Runs one row in an empty home and checks both streams. The line count is asserted first, so the
// search for the message is made on a single line.
TEST_P(Refused, WithOneLineAndStatus2) {
    TempDir home;
    const RunResult r = run_tool(GetParam().args, in_home(home.path()));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // rfind at position 0 requires the prefix at the very start of the output, not just somewhere
    // in it.
    EXPECT_EQ(r.err.rfind("orvandelix: error: ", 0), 0u) << r.err;
    // Nothing was generated for a refused command.
    EXPECT_FALSE(fs::exists(home.path() + "/.tindleharrow/vesparin_0000_0000000000000000.dat"));
}

// The row's name becomes part of the test's name, so names must be unique within the table and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Arguments, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A --kernel list is checked before the library is even looked for (this one
// does not exist): status 1 and one line naming the item.
struct KernelRefusal {
    const char* name;
    const char* list;
    const char* message;  // the whole line on standard error after "orvandelix: error: --kernel: "
};

// The list is split at commas and each item matched exactly, case included. "avx2," has an empty
// second item and "" is one empty item; neither falls back to a default. In "avx2,avx512,avx2"
// each name is valid and only the repetition is refused.
const KernelRefusal kKernelRefusals[] = {
    {"unknown", "avx3", "no kernel set 'avx3' (the sets are avx2 and avx512)"},
    {"unknown_after_a_known_one", "avx2,sse4", "no kernel set 'sse4' (the sets are avx2 and avx512)"},
    {"upper_case", "AVX2", "no kernel set 'AVX2' (the sets are avx2 and avx512)"},
    {"empty_item", "avx2,", "no kernel set '' (the sets are avx2 and avx512)"},
    {"empty_list", "", "no kernel set '' (the sets are avx2 and avx512)"},
    {"named_twice", "avx2,avx512,avx2", "avx2 is named twice"},
};

void PrintTo(const KernelRefusal& r, std::ostream* os) { *os << r.name; }

class RefusedKernel : public ::testing::TestWithParam<KernelRefusal> {};

TEST_P(RefusedKernel, WithOneLineAndStatus1BeforeTheLibrary) {
    TempDir home;
    // The library path cannot load, so if the tool tried the library first, the error would be
    // about loading and the exact comparison below would fail.
    const RunResult r = run_tool({"--lib", "/nonexistent/liborvandelix_avx2_intel.so", "bench", "--kernel",
                                  GetParam().list},
                                 in_home(home.path()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    // Compared whole, so a second line or any extra wording fails as well.
    EXPECT_EQ(r.err, std::string("orvandelix: error: --kernel: ") + GetParam().message + "\n");
    // The directory itself must be absent, not just the DAG file in it.
    EXPECT_FALSE(fs::exists(home.path() + "/.tindleharrow"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusedKernel, ::testing::ValuesIn(kKernelRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the processor lacks AVX-512 its kernels would fault: refused as well.
TEST(Arguments, Avx512KernelRefusedWithoutAvx512) {
    // With AVX-512 the list is valid and the command would start a real benchmark.
    if (expected_kernel_set() == "avx512") GTEST_SKIP() << "this processor has AVX-512";
    TempDir home;
    // avx2 comes first and can run here, so the refusal shows that the whole list is checked
    // before any kernel is measured.
    const RunResult r = run_tool({"bench", "--kernel", "avx2,avx512"}, in_home(home.path()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvandelix: error: --kernel: avx512 cannot run here: the processor, or its operating system, "
                     "lacks AVX-512 F, VL, BW or DQ\n");
    EXPECT_FALSE(fs::exists(home.path() + "/.tindleharrow"));
}

// A refused --seconds says in one short line what is accepted, whatever the
// command and however the value is wrong.
TEST(Arguments, SecondsRefusedWithWhatIsAccepted) {
    TempDir home;
    // Complete but for --seconds, so the value appended below is the only thing wrong with it.
    const std::vector<std::string> search = {"search", "--epoch", "0", "--header", kHeader, "--difficulty", "9"};
    for (const std::vector<std::string>& command : {search, std::vector<std::string>{"bench"}}) {
        // 0 and -1 are too low and 1e10 is above 1e9. Floating-point parsers such as strtod accept
        // inf and nan, so these need the range check; nan compares false with either bound, so a
        // test for "too low or too high" alone would let it through.
        for (const char* value : {"0", "-1", "abc", "inf", "nan", "1e10", ""}) {
            // A copy for each value, or the options would pile up from one run to the next.
            std::vector<std::string> args = command;
            args.insert(args.end(), {"--seconds", value});
            const RunResult r = run_tool(args, in_home(home.path()));
            EXPECT_EQ(r.exit_status, 2) << command[0] << " " << value;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("orvandelix: error: --seconds: expected a number of seconds above 0 and at "
                                         "most 1e9, got '") +
                                 value + "' (see orvandelix --help)\n")
                << command[0] << " " << value;
        }
    }
}

TEST(Help, EverySubcommandHasIt) {
    // Help is asked for without the options a command otherwise needs, such as search's --epoch
    // and --header, so it must be answered before those are checked.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"info", "--help"}, {"seeds", "--help"}, {"hash", "--help"},
          {"load", "--help"}, {"search", "--help"}, {"bench", "--help"}, {"verify", "--help"}, {"dags", "--help"},
          {"dags", "verify", "--help"}}) {
        const RunResult r = run_tool(args);
        EXPECT_EQ(r.exit_status, 0) << args[0];
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << args[0];
    }
    EXPECT_NE(run_tool({"search", "--help"}).out.find("--difficulty"), std::string::npos);
    // What the batch may be and what the default costs.
    for (const char* command : {"search", "bench"}) {
        // The accepted range is the same one the refusal rows enforce: 1048577 and 0 are turned
        // down there.
        const std::string help = run_tool({command, "--help"}).out;
        EXPECT_NE(help.find("1 to 1,048,576; a worker sees a stop or a new job only between batches (256: about"),
                  std::string::npos)
            << help;
    }
}

// Published seed hashes.
const std::pair<unsigned, const char*> kSeeds[] = {
    {0, "0000000000000000000000000000000000000000000000000000000000000000"},
    {1, "290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563"},
    {2, "510e4e770828ddbf7f7b00ab00a9f6adaf81c0dc9cc85f1f8249c256942d61d9"},
    {171, "a9b0e0c9aca72c07ba06b5bbdae8b8f69e61878301508473379bb4f71807d707"},
};

// Checks the form of every line, and the value for the epochs in kSeeds.
TEST(Seeds, AllEpochsOnePerLineInOrder) {
    const RunResult r = run_tool({"seeds"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> lines = r.out_lines();
    // Asserted, not expected: the lookups by epoch below index into lines and would run past the
    // end of a shorter list.
    ASSERT_EQ(lines.size(), 2048u);
    for (size_t e = 0; e < lines.size(); ++e) {
        const std::string prefix = std::to_string(e) + " ";
        ASSERT_EQ(lines[e].rfind(prefix, 0), 0u) << lines[e];
        // The epoch, one space and 64 hex digits, nothing after: the line for epoch 171 is 4 + 64
        // = 68 characters long.
        ASSERT_EQ(lines[e].size(), prefix.size() + 64) << lines[e];
    }
    for (const auto& [epoch, seed] : kSeeds) EXPECT_EQ(lines[epoch], std::to_string(epoch) + " " + seed);
}

// Each form is compared by its output: 0xab is 10 * 16 + 11 = 171, so both spellings must print
// the same line.
TEST(Seeds, OneEpochInDecimalOrHex) {
    for (const auto& [epoch, seed] : kSeeds) {
        const RunResult r = run_tool({"seeds", "--epoch", std::to_string(epoch)});
        EXPECT_EQ(r.out, std::to_string(epoch) + " " + seed + "\n");
    }
    // 0x prefix is hex; a leading zero is not octal.
    EXPECT_EQ(run_tool({"seeds", "--epoch", "0xab"}).out, run_tool({"seeds", "--epoch", "171"}).out);
    // Read as octal, 010 would be epoch 8 and the output would start with "8 ".
    EXPECT_EQ(run_tool({"seeds", "--epoch", "010"}).out.substr(0, 3), "10 ");
}

// ---- the library ----------------------------------------------------------

struct LibraryCase {
    const char* name;
    std::string library;
    // Part of the error only, as the loader's own wording can follow it.
    const char* message;
};

// Three different points of failure: the file loads but refuses the processor, it loads without
// one of the functions the tool needs, or it does not load at all.
const LibraryCase kBadLibraries[] = {
    {"no_avx2", ORVANDELIX_FAKE_LIBRARY, "AVX2"},
    {"missing_export", ORVANDELIX_INCOMPLETE_LIBRARY, "lacks orvandelix_thread_done"},
    {"no_such_file", "/nonexistent/liborvandelix_avx2_intel.so", "cannot load /nonexistent"},
};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

class BadLibrary : public ::testing::TestWithParam<LibraryCase> {};

// The arguments are valid, so the status is 1, not the 2 of a refused command line; and no seed
// may be printed before the library has been accepted.
TEST_P(BadLibrary, IsRefusedWithTheReason) {
    const RunResult r = run_tool({"--lib", GetParam().library, "seeds", "--epoch", "1"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Loading, BadLibrary, ::testing::ValuesIn(kBadLibraries),
                         [](const auto& info) { return std::string(info.param.name); });

// --version reports the library it would load, also one that refuses the
// processor or does not load at all, and reads --lib wherever it stands; and
// the kernel set of the tool's own build, whatever the library.
struct VersionCase {
    const char* name;
    std::vector<std::string> args;
    // Searched for within the second line, since a path or the loader's message may surround it;
    // processor_line is compared whole.
    std::string library_line;
    const char* processor_line;
};

// The rows put --lib after --version, before it, after a subcommand, and leave it out. The row
// without it matches the SONAME alone, as the path found depends on where the tool is.
const VersionCase kVersions[] = {
    {"real_library",
     {"--version", "--lib", ORVANDELIX_LIBRARY_PATH},
     std::string("library      ") + ORVANDELIX_LIBRARY_PATH + " (SONAME " ORVANDELIX_LIBRARY_SONAME ")",
     "processor    supported (orvandelix_compat: 1)"},
    {"default_library_found_next_to_the_tool",
     {"--version"},
     std::string("(SONAME ") + ORVANDELIX_LIBRARY_SONAME + ")",
     "processor    supported (orvandelix_compat: 1)"},
    {"no_avx2_after_a_subcommand",
     {"info", "--version", "--lib", ORVANDELIX_FAKE_LIBRARY},
     std::string("library      ") + ORVANDELIX_FAKE_LIBRARY + " (SONAME liborvandelix_fake_library.so)",
     "processor    NOT supported: the library needs an Intel or AMD processor with AVX2 (orvandelix_compat: 0)"},
    {"library_that_does_not_load",
     {"--lib", "/nonexistent/liborvandelix_avx2_intel.so", "--version"},
     "library      not loaded: cannot load /nonexistent/liborvandelix_avx2_intel.so: ",
     "processor    unknown (the library did not load)"},
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class Version : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Version, NamesToolLibraryAndProcessor) {
    const RunResult r = run_tool(GetParam().args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Even a library that does not load is reported on standard output here, with status 0; info
    // treats the same case as an error.
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = r.out_lines();
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "orvandelix " ORVANDELIX_VERSION);
    EXPECT_NE(lines[1].find(GetParam().library_line), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], GetParam().processor_line);
    EXPECT_EQ(lines[3], kernels_line());
    // Either form is right, depending on whether the tool was built with OpenSSL; what follows the
    // opening words of the first is left unchecked.
    EXPECT_TRUE(lines[4].rfind("pool TLS     yes (OpenSSL ", 0) == 0 ||
                lines[4] == "pool TLS     no (this build has none)")
        << lines[4];
}

INSTANTIATE_TEST_SUITE_P(Library, Version, ::testing::ValuesIn(kVersions),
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
    // A copy, not a link: resolved through a link, the tool's path would lead back to
    // ORVANDELIX_TOOL_PATH and out of this prefix.
    fs::copy_file(ORVANDELIX_TOOL_PATH, tool);
    // Only the SONAME is present, with no unversioned name beside it, so the tool has to look for
    // the versioned one.
    fs::create_symlink(ORVANDELIX_LIBRARY_PATH,
                       prefix.path() + "/" ORVANDELIX_INSTALL_LIBDIR "/" ORVANDELIX_LIBRARY_SONAME);
    RunOptions options;
    options.executable = tool;
    const RunResult r = run_tool({"seeds", "--epoch", "1"}, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("1 ") + kSeeds[1].second + "\n");

    // With the link gone the same tool must fail, which shows that the first run did not find a
    // library somewhere else. The error has to mention --lib, the way to name one.
    fs::remove(prefix.path() + "/" ORVANDELIX_INSTALL_LIBDIR "/" ORVANDELIX_LIBRARY_SONAME);
    const RunResult missing = run_tool({"seeds"}, options);
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.err.find("--lib"), std::string::npos) << missing.err;
}

// ---- search on a stand-in ---------------------------------------------------

// The stand-in that loads any epoch at once and searches without ever
// finding a nonce, its hashes growing with each loop.
const std::string kRecordingLibrary = ORVANDELIX_RECORDING_LIBRARY;

// A search that finds nothing; killed (status -1) if it outlives a minute.
RunResult search_finding_nothing(const std::string& home, const std::vector<std::string>& options) {
    // The caller's options go after these, so each test adds only what it varies; it must include
    // --seconds, or the search runs until the time limit below kills it.
    std::vector<std::string> args = {"--lib", kRecordingLibrary, "search", "--epoch", "0", "--header", kHeader,
                                     "--difficulty", "1"};
    args.insert(args.end(), options.begin(), options.end());
    return run_tool(args, in_home(home), std::chrono::seconds(60));
}

// --count no longer excludes --seconds: a count never reached ends at the
// deadline, with the closing line.
TEST(Search, CountWithSecondsStopsAtTheDeadline) {
    ASSERT_TRUE(fs::exists(kRecordingLibrary)) << kRecordingLibrary;
    TempDir home;
    // The two thread counts also cover the singular and plural wording; 256 is the batch used when
    // --batch is not given.
    for (const auto& [threads, said] : {std::pair{"1", "searching with 1 thread, batch 256"},
                                        std::pair{"2", "searching with 2 threads, batch 256"}}) {
        const RunResult r = search_finding_nothing(home.path(), {"--count", "1", "--seconds", "0.3", "--threads", threads});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        ASSERT_EQ(r.out_lines().size(), 1u) << r.out;
        EXPECT_EQ(json_field(r.out, "found"), "0") << r.out;
        // Running into the deadline is a normal end with status 0, not an interruption.
        EXPECT_EQ(json_field(r.out, "interrupted"), "false") << r.out;
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    }
}

// One starting nonce, and whether a short search from there passes the largest 64-bit value.
struct WrapCase {
    const char* name;
    const char* start;
    bool wraps;  // within the stand-in's hashes of 0.3 s (thousands)
};

const WrapCase kWraps[] = {
    {"last_nonce", "0xffffffffffffffff", true},
    {"a_thousand_before_the_end", "18446744073709550615", true},
    {"far_from_the_end", "0xffffffff00000000", false},
    {"from_zero", "0", false},
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class NonceWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(NonceWrap, IsNoticedOnceOnStandardError) {
    ASSERT_TRUE(fs::exists(kRecordingLibrary)) << kRecordingLibrary;
    TempDir home;
    // One thread and a short deadline keep the number of hashes small, which the rows that must
    // not wrap depend on.
    const RunResult r =
        search_finding_nothing(home.path(), {"--start", GetParam().start, "--seconds", "0.3", "--threads", "1"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string notice = "orvandelix: notice: the nonces passed 2^64 - 1 and go on from 0\n";
    size_t notices = 0;
    // Counts every occurrence: the search goes on for many batches after the wrap, and a notice
    // repeated for each of them would fail the comparison.
    for (size_t at = r.err.find(notice); at != std::string::npos; at = r.err.find(notice, at + 1)) ++notices;
    EXPECT_EQ(notices, GetParam().wraps ? 1u : 0u) << r.err;
    // Standard output is kept for results, so the notice may not appear there.
    EXPECT_EQ(r.out.find("notice"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Search, NonceWrap, ::testing::ValuesIn(kWraps),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- info -----------------------------------------------------------------

TEST(Info, ReportsDirectoryAndFiles) {
    TempDir home;
    fs::create_directories(home.path() + "/.tindleharrow");
    // The name is that of an epoch 1 file but it holds 5 bytes, so info has to list it by its name
    // and report its size as wrong.
    std::ofstream(home.path() + "/.tindleharrow/vesparin_0001_63e5f30e16932f36.dat") << "short";
    const RunResult r = run_tool({"info"}, in_home(home.path()));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("processor    supported"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(home.path() + "/.tindleharrow ($USERPROFILE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("large pages"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("epoch 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrong size"), std::string::npos) << r.out;

    const RunResult json = run_tool({"info", "--json"}, in_home(home.path()));
    // Asserted to be a single line, as the fields are then read from the whole output.
    ASSERT_EQ(json.out_lines().size(), 1u);
    EXPECT_EQ(json_field(json.out, "processor_supported"), "true");
    EXPECT_EQ(json_field(json.out, "dag_directory"), home.path() + "/.tindleharrow");
    EXPECT_EQ(json_field(json.out, "state"), "wrong size");
}

TEST(Info, HomeWhenUserProfileIsEmpty) {
    TempDir home;
    RunOptions options;
    // An empty USERPROFILE must count as not set; taken literally, it would give /.tindleharrow at
    // the root.
    options.env = {{"USERPROFILE", ""}, {"HOME", home.path()}};
    const RunResult r = run_tool({"info", "--json"}, options);
    EXPECT_EQ(json_field(r.out, "dag_directory"), home.path() + "/.tindleharrow");

    // Neither: the current directory, said in one plain parenthesis.
    options.env = {{"USERPROFILE", ""}, {"HOME", std::nullopt}};
    // Run from the temporary directory so that the expected path is known. In this fallback the
    // files are looked for in the directory itself, with no .tindleharrow below it.
    options.working_directory = home.path();
    const RunResult text = run_tool({"info"}, options);
    EXPECT_NE(text.out.find("DAG files    " + home.path() +
                            " (the current directory, as USERPROFILE and HOME are unset or empty)\n"),
              std::string::npos)
        << text.out;
}

// The tool's own choice, the same with a stand-in library that refuses the
// processor: the tool does not ask the library.
TEST(Info, NamesTheToolsOwnKernelSet) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"--lib", ORVANDELIX_FAKE_LIBRARY, "info"}}) {
        const RunResult r = run_tool(args);
        const std::vector<std::string> lines = r.out_lines();
        // Matches an entire line, so a longer line that contains the text does not pass.
        EXPECT_NE(std::find(lines.begin(), lines.end(), kernels_line()), lines.end()) << r.out;
        std::vector<std::string> json_args = args;
        json_args.push_back("--json");
        EXPECT_EQ(json_field(run_tool(json_args).out, "tool_kernels"), expected_kernel_set());
    }
}

TEST(Info, ReportsAnUnsupportedProcessorWithoutFailing) {
    TempDir home;
    const RunResult r = run_tool({"--lib", ORVANDELIX_FAKE_LIBRARY, "info"}, in_home(home.path()));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("NOT supported"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// A library that does not load fails info, and the failure is said where
// errors go; the rest of the report is still given.
TEST(Info, ALibraryThatDoesNotLoadIsAnErrorOnStandardError) {
    TempDir home;
    const std::string error = "orvandelix: error: cannot load /nonexistent.so: ";
    // Text and JSON runs must fail alike: status 1 and one line on standard error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--lib", "/nonexistent.so", "info"}, {"--lib", "/nonexistent.so", "info", "--json"}}) {
        const RunResult r = run_tool(args, in_home(home.path()));
        EXPECT_EQ(r.exit_status, 1) << args.size();
        ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind(error, 0), 0u) << r.err;
        EXPECT_NE(r.out.find(home.path() + "/.tindleharrow"), std::string::npos) << r.out;
        // The reason also appears in the report itself, so someone reading only standard output,
        // or parsing the JSON, still sees it.
        EXPECT_NE(r.out.find("cannot load /nonexistent.so"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace orvtool::testing
