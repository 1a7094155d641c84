/*
 * Checks how a DAG file is named, sized and recognised, without reading or writing one. Paths are
 * built from an epoch and its seed under a directory taken from USERPROFILE or, failing that,
 * HOME, and file names are parsed back to their epoch. Sizes are compared with the epoch tables,
 * and an in-memory header is compared with what epoch 2 requires. The path tests change the
 * environment and in one case the current directory, both of which belong to the whole process, so
 * they hold such changes only for a limited scope.
 */
#include "storage/dag_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/epoch_params.h"
#include "support/hex.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Hashes the first block of the epoch, so epoch 2 asks for block 2 * EPOCH_LENGTH.
Hash256 seed_of(uint64_t epoch) {
    Hash256 seed;
    seed_hash_of_block(epoch * EPOCH_LENGTH, &seed);
    return seed;
}

TEST(DagFilePath, NamesEpochAndSeedFingerprintUnderTheBaseDirectory) {
    TempDir base;
    ASSERT_TRUE(base.ok());
    ScopedEnv profile("USERPROFILE", base.path().c_str());
    const std::string directory = base.path() + "/.tindleharrow";
    EXPECT_EQ(dag_directory(), directory);
    EXPECT_EQ(dag_file_path(0, seed_of(0)), directory + "/vesparin_0000_0000000000000000.dat");
    EXPECT_EQ(dag_file_path(1, seed_of(1)), directory + "/vesparin_0001_63e5f30e16932f36.dat");
    EXPECT_EQ(dag_file_path(2, seed_of(2)), directory + "/vesparin_0002_d9612d9456c24982.dat");
    // The epoch is written as four lower-case hex digits, so 2047 becomes 07ff. The fingerprint
    // comes from the seed passed in, whether or not it belongs to that epoch.
    EXPECT_EQ(dag_file_path(2047, Hash256{}), directory + "/vesparin_07ff_0000000000000000.dat");
    EXPECT_EQ(dag_file_name(1, seed_of(1)), "vesparin_0001_63e5f30e16932f36.dat");
    // The load makes the directory as a step of its own (storage_rules_test).
    EXPECT_FALSE(std::filesystem::exists(directory)) << "naming the path has no side effect";
}

TEST(DagFilePath, BaseDirectoryFallsBackFromUserProfileToHome) {
    TempDir home;
    ASSERT_TRUE(home.ok());
    const std::string expected = home.path() + "/.tindleharrow/vesparin_0000_0000000000000000.dat";
    // An unset and an empty USERPROFILE must both lead to HOME. The cast gives both list elements
    // one type, without which the loop's list could not be deduced.
    for (const char* profile_value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv profile("USERPROFILE", profile_value), home_env("HOME", home.path().c_str());
        EXPECT_EQ(dag_directory(), home.path() + "/.tindleharrow");
        EXPECT_EQ(dag_file_path(0, Hash256{}), expected);
    }
}

TEST(DagFilePath, WithoutABaseTheBareNameAndNoDirectory) {
    TempDir cwd;
    ASSERT_TRUE(cwd.ok());
    // The current directory moves to an empty one so that anything created under a bare relative
    // name would show up there. It has to be put back before the temporary directory goes away.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    {
        ScopedEnv profile("USERPROFILE", ""), home("HOME", nullptr);
        EXPECT_FALSE(dag_directory().has_value());
        EXPECT_EQ(dag_file_path(1, seed_of(1)), "vesparin_0001_63e5f30e16932f36.dat");
        // The location still needs a directory to work in, so it reports "." where dag_directory
        // has no value.
        EXPECT_EQ(dag_file_location(1, seed_of(1)).directory, ".");
    }
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    std::filesystem::current_path(previous);
}

// Only the names the library itself writes give an epoch back.
TEST(DagFileName, EpochOfANameIsOnlyForTheLibrarysOwnNames) {
    // Samples every 89th epoch. An empty result compares unequal to e, so a rejected name fails
    // here just as a wrong epoch does.
    for (uint64_t e = 0; e < EPOCH_COUNT; e += 89) {
        EXPECT_EQ(dag_file_epoch_of_name(dag_file_name(e, seed_of(e))), e) << e;
    }
    EXPECT_EQ(dag_file_epoch_of_name(dag_file_name(EPOCH_COUNT - 1, seed_of(EPOCH_COUNT - 1))), EPOCH_COUNT - 1);
    const char* strangers[] = {
        "vesparin_0001_0000000000000000.dat",   // another epoch's fingerprint
        "vesparin_0800_0000000000000000.dat",   // past the tables
        "vesparin_0001_63E5F30E16932F36.dat",   // upper case
        "vesparin_0001_63e5f30e16932f36.dat~",  // anything after
        "vesparin_0001_63e5f30e16932f36",       // no extension
        "vesparin_001_63e5f30e16932f36.dat",    // three digits
        "vesparin_00001_63e5f30e16932f36.dat",  // five
        "Vesparin_0001_63e5f30e16932f36.dat",
        "xvesparin_0001_63e5f30e16932f36.dat",
        "vesparin_0x01_63e5f30e16932f36.dat",
        "vesparin_",
        "",
    };
    for (const char* name : strangers) EXPECT_FALSE(dag_file_epoch_of_name(name).has_value()) << name;
}

// Long bases are kept whole: a cut path could make two epochs share a file.
TEST(DagFilePath, LongBaseIsNeverCut) {
    const std::string long_base = "/nonexistent/" + std::string(400, 'x');
    ScopedEnv profile("USERPROFILE", long_base.c_str());
    // Here the path comes to 462 characters, enough to expose a 256-byte buffer. The base need not
    // exist, since naming never touches the disk.
    const std::string path = dag_file_path(3, Hash256{});
    EXPECT_EQ(path, long_base + "/.tindleharrow/vesparin_0003_0000000000000000.dat");
}

TEST(DagFileSize, WholeLargePagesWithRoomForRealignment) {
    // The two sizes add up to 1,090,516,800, and the result is 520 pages of 2 MiB, leaving 2,240
    // bytes for the header and realignment.
    EXPECT_EQ(dag_file_size(16'776'896, 1'073'739'904), 1'090'519'040u);
    EXPECT_EQ(dag_file_size_of_epoch(0), 1'090'519'040u);
    for (uint64_t e = 0; e < EPOCH_COUNT; e += 89) {
        const uint64_t s = CACHE_SIZE_TABLE[e], d = DATASET_SIZE_TABLE[e];
        const uint64_t n = dag_file_size(s, d);
        EXPECT_EQ(dag_file_size_of_epoch(e), n) << e;
        EXPECT_EQ(n % LARGE_PAGE_BYTES, 0u) << e;
        // The 127 bytes are the furthest the start may be moved to realign the data.
        EXPECT_GE(n, dag_dataset_offset(s) + d + 127) << e;
        // One large page less would be too small, so the size is rounded up no further than
        // needed.
        EXPECT_LT(n - LARGE_PAGE_BYTES, dag_dataset_offset(s) + d + 127) << e;
    }
}

// Holds a header for epoch 2 filled in by hand rather than by dag_header_make, so the validity
// check is tested independently of the writer.
class DagHeader : public ::testing::Test {
protected:
    void SetUp() override {
        seed_ = seed_of(2);
        std::memcpy(header_.magic, DAG_MAGIC, 8);
        header_.epoch = 2;
        header_.seed = seed_;
        header_.cache_size = CACHE_SIZE_TABLE[2];
        // The counts follow from the sizes: a cache node takes 64 bytes and a dataset page 128.
        header_.cache_nodes = CACHE_SIZE_TABLE[2] / 64;
        header_.dataset_size = DATASET_SIZE_TABLE[2];
        header_.dataset_pages = DATASET_SIZE_TABLE[2] / 128;
        std::memset(header_.reserved, 0, sizeof header_.reserved);
    }
    // The expected values stay those of epoch 2 whatever h holds, so a test changes only the
    // header. The check takes raw bytes, hence the copy.
    bool valid(const DagFileHeader& h) const {
        uint8_t bytes[128];
        std::memcpy(bytes, &h, 128);
        return dag_header_valid(bytes, 2, seed_, CACHE_SIZE_TABLE[2], DATASET_SIZE_TABLE[2]);
    }
    Hash256 seed_;
    DagFileHeader header_{};
};

TEST_F(DagHeader, AllSevenFieldsMustMatch) {
    EXPECT_TRUE(valid(header_));
    // Each entry spoils one field and leaves the others right, so no other mismatch can hide a
    // missing comparison. The size changes keep to whole nodes and pages, so divisibility alone
    // would not catch them.
    const struct {
        const char* field;
        void (*spoil)(DagFileHeader*);
    } cases[] = {
        {"magic", [](DagFileHeader* h) { h->magic[7] = 'M'; }},
        {"epoch", [](DagFileHeader* h) { h->epoch = 3; }},
        {"seed", [](DagFileHeader* h) { h->seed.bytes[31] ^= 1; }},
        {"cache_size", [](DagFileHeader* h) { h->cache_size += 64; }},
        {"cache_nodes", [](DagFileHeader* h) { h->cache_nodes -= 1; }},
        {"dataset_size", [](DagFileHeader* h) { h->dataset_size += 128; }},
        {"dataset_pages", [](DagFileHeader* h) { h->dataset_pages += 1; }},
    };
    for (const auto& c : cases) {
        DagFileHeader spoiled = header_;
        c.spoil(&spoiled);
        EXPECT_FALSE(valid(spoiled)) << c.field;
    }
    DagFileHeader zero{};
    EXPECT_FALSE(valid(zero));
}

// Every byte of every field counts: one flipped bit anywhere in the seven
// fields makes the header invalid, anywhere in the reserved bytes it does not.
TEST_F(DagHeader, EveryByteOfTheSevenFieldsIsCompared) {
    // Flipping the lowest bit is certain to change the byte. Padding between the fields would fail
    // this test, because a flip there would go unnoticed before the reserved bytes begin.
    for (size_t at = 0; at < sizeof header_; ++at) {
        DagFileHeader flipped = header_;
        reinterpret_cast<uint8_t*>(&flipped)[at] ^= 0x01;
        EXPECT_EQ(valid(flipped), at >= offsetof(DagFileHeader, reserved)) << "byte " << at;
    }
}

// The header the writer writes is one the reader accepts.
TEST_F(DagHeader, MadeHeaderIsValidAndHasNoReservedBytesSet) {
    const DagFileHeader made = dag_header_make(2, seed_, CACHE_SIZE_TABLE[2], DATASET_SIZE_TABLE[2]);
    EXPECT_TRUE(valid(made));
    // Comparing the whole struct also covers the reserved bytes, which SetUp zeroed and validation
    // would not look at.
    EXPECT_EQ(0, std::memcmp(&made, &header_, sizeof made));
}

TEST_F(DagHeader, ReservedBytesAreNotExamined) {
    // Changing header_ itself is fine, as each test gets a fresh fixture.
    std::memset(header_.reserved, 0xff, sizeof header_.reserved);
    EXPECT_TRUE(valid(header_));
}

}  // namespace
}  // namespace orv
