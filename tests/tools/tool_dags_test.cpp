// orvandelix dags on planted files: listing, pruning, and the content check
// of files whose header is valid but whose contents are not.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "core/epoch_params.h"
#include "core/light_cache.h"
#include "storage/dag_file.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace orvtool::testing {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;

const std::string kEpoch0 = "vesparin_0000_0000000000000000.dat";
const std::string kEpoch1 = "vesparin_0001_63e5f30e16932f36.dat";
const std::string kEpoch2 = "vesparin_0002_d9612d9456c24982.dat";
// Named like DAG files, but no name the library writes: not its files.
const std::string kEpoch2048 = "vesparin_0800_0000000000000000.dat";
const std::string kEpoch1Misnamed = "vesparin_0001_0000000000000000.dat";

// The library's name for an epoch's file.
std::string name_of_epoch(uint64_t epoch) {
    Hash256 seed;
    orv::seed_hash_of_block(epoch * orv::EPOCH_LENGTH, &seed);
    return orv::dag_file_name(epoch, seed);
}

// An epoch's lock file, beside its DAG file.
std::string lock_of_epoch(uint64_t epoch) {
    const std::string name = name_of_epoch(epoch);
    return name.substr(0, name.size() - 4) + ".lock";
}
const std::string kEpoch4Lock = lock_of_epoch(4);

uint64_t epoch0_file_size() {
    return orv::dag_file_size(orv::cache_size_of_block(0), orv::dataset_size_of_block(0));
}

class DagDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        dir = home.path() + "/.tindleharrow";
        fs::create_directories(dir);
        env = in_home(home.path());
    }

    // Of the right length, and sparse: no disk is used for the zeros.
    void plant(const std::string& name, uint64_t size) {
        std::ofstream(dir + "/" + name, std::ios::binary);
        fs::resize_file(dir + "/" + name, size);
    }

    // A committed epoch 0 file (valid header, the real light cache) whose
    // dataset was never written, as after a lost write-back.
    void plant_committed(const std::string& name, bool flip_cache_byte) {
        static const std::vector<uint8_t> cache = [] {
            orv::LightCache c = orv::light_cache_make(0);
            std::vector<uint8_t> bytes(c.size);
            std::memcpy(bytes.data(), c.data, c.size);
            orv::light_cache_release(&c);
            return bytes;
        }();
        const orv::DagFileHeader h =
            orv::dag_header_make(0, Hash256{}, orv::cache_size_of_block(0), orv::dataset_size_of_block(0));
        std::vector<uint8_t> written = cache;
        if (flip_cache_byte) written[64 * 1000 + 7] ^= 0x10;
        {
            std::ofstream out(dir + "/" + name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(&h), sizeof h);
            out.write(reinterpret_cast<const char*>(written.data()), static_cast<std::streamsize>(written.size()));
        }
        fs::resize_file(dir + "/" + name, epoch0_file_size());
    }

    // A symlink in an epoch's place: the library replaces it, never reads
    // or writes through it.
    void plant_symlink(const std::string& name, const std::string& target) {
        fs::create_symlink(dir + "/" + target, dir + "/" + name);
    }

    RunResult run(const std::vector<std::string>& args) { return run_tool(args, env); }

    TempDir home;
    std::string dir;
    RunOptions env;
};

TEST_F(DagDirectory, ListShowsEpochSizeAndHeader) {
    plant(kEpoch0, epoch0_file_size());
    plant(kEpoch1, 5);
    plant_committed("committed.dat", false);  // a valid epoch 0 file, reached only through the link
    plant_symlink(kEpoch2, "committed.dat");
    plant(kEpoch2048, 4096);
    plant(kEpoch1Misnamed, 10);
    plant("vesparin_0002.dat", 10);
    plant("notes.txt", 10);
    plant(kEpoch4Lock, 0);  // a lock file of the tool's, never a DAG file
    fs::create_directory(dir + "/" + name_of_epoch(3));  // never a DAG file

    const RunResult json = run({"dags", "list", "--json"});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    const std::vector<std::string> lines = json.out_lines();
    ASSERT_EQ(lines.size(), 3u) << json.out;
    const std::pair<const char*, const char*> expected[] = {
        {"0", "incomplete"}, {"1", "wrong size"}, {"2", "unsafe (will be replaced)"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(json_field(lines[i], "epoch"), expected[i].first) << lines[i];
        EXPECT_EQ(json_field(lines[i], "state"), expected[i].second) << lines[i];
    }
    EXPECT_EQ(json_field(lines[0], "bytes"), std::to_string(epoch0_file_size()));
    EXPECT_EQ(json_field(lines[2], "bytes"), "0");  // the link's, not its target's
    EXPECT_EQ(json_field(lines[2], "file"), dir + "/" + kEpoch2);

    const RunResult text = run({"dags", "list"});
    EXPECT_NE(text.out.find("3 DAG files"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("1.02 GiB  incomplete "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("unsafe (will be replaced) " + kEpoch2), std::string::npos) << text.out;
    // The names line up however long the states before them.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"dags", "list"}, std::vector<std::string>{"info"}}) {
        const std::vector<std::string> lines = run(command).out_lines();
        std::set<size_t> columns;
        for (const std::string& name : {kEpoch0, kEpoch1, kEpoch2})
            for (const std::string& line : lines)
                if (const size_t at = line.find(name); at != std::string::npos) columns.insert(at);
        EXPECT_EQ(columns.size(), 1u) << command[0] << ":\n" << ::testing::PrintToString(lines);
    }
}

// Without USERPROFILE and HOME the library keeps its files in the current
// directory, and so the tool looks for them there.
TEST_F(DagDirectory, ListInTheCurrentDirectoryWithoutABase) {
    plant(kEpoch0, epoch0_file_size());
    fs::rename(dir + "/" + kEpoch0, home.path() + "/" + kEpoch0);
    RunOptions options;
    options.env = {{"USERPROFILE", std::nullopt}, {"HOME", std::nullopt}};
    options.working_directory = home.path();
    const RunResult r = run_tool({"dags", "list", "--json"}, options);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(r.out_lines().size(), 1u) << r.out;
    EXPECT_EQ(json_field(r.out, "file"), home.path() + "/" + kEpoch0);
    EXPECT_EQ(json_field(r.out, "state"), "incomplete");
}

TEST_F(DagDirectory, ListOfAMissingDirectoryIsEmpty) {
    fs::remove(dir);
    const RunResult r = run({"dags", "list"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("0 DAG files"), std::string::npos) << r.out;
}

// Directories no load can use: info still reports the rest with a warning
// on standard error naming why, and the dags subcommands that read the
// directory fail with that reason instead of finding no files there.
struct Unusable {
    const char* name;
    void (*make)(const std::string& home, std::string* base);  // *base: what USERPROFILE names
    const char* why;
};

const Unusable kUnusable[] = {
    {"base_is_a_file",
     [](const std::string& home, std::string* base) {
         *base = home + "/profile";
         std::ofstream(*base) << "x";
     },
     "/profile/.tindleharrow cannot be made: "},
    {"base_is_missing", [](const std::string& home, std::string* base) { *base = home + "/gone"; },
     "/gone/.tindleharrow cannot be made: "},
    {"directory_is_a_symlink",
     [](const std::string& home, std::string* base) {
         *base = home;
         fs::create_directory(home + "/elsewhere");
         fs::create_directory_symlink(home + "/elsewhere", home + "/.tindleharrow");
     },
     "/.tindleharrow is a symlink, which the library does not follow"},
    {"directory_others_can_change",
     [](const std::string& home, std::string* base) {
         *base = home;
         fs::create_directory(home + "/.tindleharrow");
         fs::permissions(home + "/.tindleharrow", fs::perms::others_write, fs::perm_options::add);
     },
     "/.tindleharrow can be changed by other users"},
};

void PrintTo(const Unusable& u, std::ostream* os) { *os << u.name; }

class UnusableDirectory : public ::testing::TestWithParam<Unusable> {};

TEST_P(UnusableDirectory, IsWarnedOfByInfoAndRefusedByDags) {
    TempDir home;
    std::string base;
    GetParam().make(home.path(), &base);
    const std::string why = home.path() + GetParam().why;

    const RunResult info = run_tool({"info"}, in_home(base));
    EXPECT_EQ(info.exit_status, 0) << info.err;
    EXPECT_NE(info.out.find("processor    supported"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("memory       "), std::string::npos) << info.out;
    ASSERT_EQ(info.err_lines().size(), 1u) << info.err;
    EXPECT_EQ(info.err.rfind("orvandelix: warning: the DAG directory ", 0), 0u) << info.err;
    EXPECT_NE(info.err.find(why), std::string::npos) << info.err;
    const RunResult json = run_tool({"info", "--json"}, in_home(base));
    EXPECT_NE(json_field(json.out, "dag_directory_problem").value_or("").find(why), std::string::npos) << json.out;

    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"dags", "list"}, {"dags", "list", "--json"}, {"dags", "prune", "--keep", "0"},
          {"dags", "verify"}}) {
        const RunResult r = run_tool(command, in_home(base));
        EXPECT_EQ(r.exit_status, 1) << command[1];
        EXPECT_EQ(r.out, "") << command[1];
        ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("orvandelix: error: the DAG directory ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(DagDirectory, UnusableDirectory, ::testing::ValuesIn(kUnusable),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory not made yet is no fault: the first load makes it.
TEST_F(DagDirectory, NotMadeYetIsNoWarning) {
    fs::remove(dir);
    const RunResult r = run({"info"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("disk free    "), std::string::npos) << r.out;
}

// A pruned epoch's lock file goes with its DAG file; the lock files of
// epochs kept, or of epochs with no DAG file, stay.
TEST_F(DagDirectory, PruneDeletesOnlyOtherEpochsDagFiles) {
    for (const std::string& name : {kEpoch0, kEpoch1, kEpoch2048, kEpoch1Misnamed, std::string("vesparin_0002.dat"),
                                    std::string("notes.txt"), kEpoch4Lock, lock_of_epoch(0), lock_of_epoch(1)})
        plant(name, 10);
    plant_symlink(kEpoch2, "notes.txt");
    fs::create_directories(dir + "/" + name_of_epoch(3) + "/inside");
    const auto present = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    };
    const std::set<std::string> all = present();

    const RunResult dry = run({"dags", "prune", "--keep", "0", "--dry-run"});
    EXPECT_EQ(dry.exit_status, 0) << dry.err;
    EXPECT_NE(dry.out.find("would remove 2 files"), std::string::npos) << dry.out;
    EXPECT_EQ(present(), all);

    const RunResult r = run({"dags", "prune", "--keep", "0,5"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("removed " + kEpoch1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed " + kEpoch2), std::string::npos) << r.out;
    // The link went, not what it pointed at; a directory and the names the
    // library never writes stay.
    EXPECT_EQ(present(), (std::set<std::string>{kEpoch0, name_of_epoch(3), kEpoch2048, kEpoch1Misnamed,
                                                "vesparin_0002.dat", "notes.txt", kEpoch4Lock, lock_of_epoch(0)}));
}

struct Damage {
    const char* name;
    bool flip_cache_byte;
    const char* cache_report;
};

const Damage kDamages[] = {
    {"dataset_never_written", false, "light cache identical (262,139 nodes)"},
    {"cache_byte_flipped", true, "1 of 262,139 light-cache nodes differ"},
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedFile : public DagDirectory, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedFile, IsReportedAndDeletedOnRequest) {
    plant_committed(kEpoch0, GetParam().flip_cache_byte);

    const RunResult r = run({"dags", "verify", "--samples", "64"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.out.find("DAMAGED   epoch 0 " + kEpoch0), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(GetParam().cache_report), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("64 of 64 sampled items differ"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir + "/" + kEpoch0));

    const RunResult deleted = run({"dags", "verify", "--epoch", "0", "--samples", "8", "--delete"});
    EXPECT_EQ(deleted.exit_status, 1) << deleted.err;
    EXPECT_NE(deleted.out.find("deleted"), std::string::npos) << deleted.out;
    EXPECT_FALSE(fs::exists(dir + "/" + kEpoch0));
}

INSTANTIATE_TEST_SUITE_P(Verify, DamagedFile, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// The library never trusts these, so they are not damage: reported, kept.
TEST_F(DagDirectory, VerifySkipsFilesTheLibraryRegenerates) {
    plant(kEpoch0, epoch0_file_size());
    plant(kEpoch1, 5);
    plant_committed("committed.dat", true);  // damaged, but reached only through the link
    plant_symlink(kEpoch2, "committed.dat");
    const RunResult r = run({"dags", "verify", "--delete"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("skipped   epoch 0 " + kEpoch0 + ": incomplete"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("skipped   epoch 1 " + kEpoch1 + ": wrong size"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("skipped   epoch 2 " + kEpoch2 + ": unsafe"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir + "/" + kEpoch0));
    EXPECT_TRUE(fs::exists(dir + "/" + kEpoch1));
    EXPECT_TRUE(fs::is_symlink(dir + "/" + kEpoch2));
    EXPECT_TRUE(fs::exists(dir + "/committed.dat"));
}

TEST_F(DagDirectory, VerifyOfAnEpochWithoutAFile) {
    const RunResult r = run({"dags", "verify", "--epoch", "3"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("no DAG file for epoch 3 in " + dir), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvtool::testing
