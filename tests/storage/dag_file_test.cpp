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
    EXPECT_EQ(dag_file_path(0, seed_of(0)), directory + "/vesparin_0000_0000000000000000.dat");
    EXPECT_EQ(dag_file_path(1, seed_of(1)), directory + "/vesparin_0001_63e5f30e16932f36.dat");
    EXPECT_EQ(dag_file_path(2, seed_of(2)), directory + "/vesparin_0002_d9612d9456c24982.dat");
    EXPECT_EQ(dag_file_path(2047, Hash256{}), directory + "/vesparin_07ff_0000000000000000.dat");
    EXPECT_TRUE(std::filesystem::is_directory(directory));
}

TEST(DagFilePath, BaseDirectoryFallsBackFromUserProfileToHome) {
    TempDir home;
    ASSERT_TRUE(home.ok());
    const std::string expected = home.path() + "/.tindleharrow/vesparin_0000_0000000000000000.dat";
    {
        ScopedEnv profile("USERPROFILE", nullptr), home_env("HOME", home.path().c_str());
        EXPECT_EQ(dag_file_path(0, Hash256{}), expected);
    }
    {
        ScopedEnv profile("USERPROFILE", ""), home_env("HOME", home.path().c_str());
        EXPECT_EQ(dag_file_path(0, Hash256{}), expected);
    }
}

TEST(DagFilePath, WithoutABaseTheBareNameAndNoDirectory) {
    TempDir cwd;
    ASSERT_TRUE(cwd.ok());
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    {
        ScopedEnv profile("USERPROFILE", ""), home("HOME", nullptr);
        EXPECT_EQ(dag_file_path(1, seed_of(1)), "vesparin_0001_63e5f30e16932f36.dat");
    }
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    std::filesystem::current_path(previous);
}

// Long bases are kept whole: a cut path could make two epochs share a file.
TEST(DagFilePath, LongBaseIsNeverCut) {
    const std::string long_base = "/nonexistent/" + std::string(400, 'x');
    ScopedEnv profile("USERPROFILE", long_base.c_str());
    const std::string path = dag_file_path(3, Hash256{});
    EXPECT_EQ(path, long_base + "/.tindleharrow/vesparin_0003_0000000000000000.dat");
}

TEST(DagFileSize, WholeLargePagesWithRoomForRealignment) {
    EXPECT_EQ(dag_file_size(16'776'896, 1'073'739'904), 1'090'519'040u);
    for (uint64_t e = 0; e < EPOCH_COUNT; e += 89) {
        const uint64_t s = CACHE_SIZE_TABLE[e], d = DATASET_SIZE_TABLE[e];
        const uint64_t n = dag_file_size(s, d);
        EXPECT_EQ(n % DAG_FILE_GRANULE, 0u) << e;
        EXPECT_GE(n, dag_dataset_offset(s) + d + 127) << e;
        EXPECT_LT(n - DAG_FILE_GRANULE, dag_dataset_offset(s) + d + 127) << e;
    }
}

class DagHeader : public ::testing::Test {
protected:
    void SetUp() override {
        seed_ = seed_of(2);
        std::memcpy(header_.magic, DAG_MAGIC, 8);
        header_.epoch = 2;
        header_.seed = seed_;
        header_.cache_size = CACHE_SIZE_TABLE[2];
        header_.cache_nodes = CACHE_SIZE_TABLE[2] / 64;
        header_.dataset_size = DATASET_SIZE_TABLE[2];
        header_.dataset_pages = DATASET_SIZE_TABLE[2] / 128;
        std::memset(header_.reserved, 0, sizeof header_.reserved);
    }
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

TEST_F(DagHeader, ReservedBytesAreNotExamined) {
    std::memset(header_.reserved, 0xff, sizeof header_.reserved);
    EXPECT_TRUE(valid(header_));
}

}  // namespace
}  // namespace orv
