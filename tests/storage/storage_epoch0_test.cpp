// The whole epoch 0 flow through the exports, on one real DAG file (about
// 1 GiB, half a minute to generate). With ORVANDELIX_EPOCH0_HOME (Linux) the
// file is the test run's shared one: a run with --generate empties that home
// and makes the file, checked by the Epoch0Generation tests; the other runs,
// like the tool's epoch 0 tests, reuse it. Without it (the Windows build) a
// run makes its own file in a temporary directory and runs every test.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "orvandelix.h"
#include "storage/dag_file.h"
#include "storage/dag_storage.h"
#include "support/hex.h"
#include "support/keccak_long.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/huge_pages.h"
#endif

namespace orv {
namespace {

using testing::from_hex;
using testing::to_hex;
#ifndef _WIN32
using testing::HugePageReserve;
using testing::kernel_page_kib;
#endif

constexpr uint64_t EPOCH0_FILE_BYTES = 1'090'519'040;
constexpr uint64_t MIN_FREE_BYTES = uint64_t{4} << 30;

std::vector<float> g_progress;
void record_progress(float value) { g_progress.push_back(value); }

// Owns a descriptor block as a host on the library's C runtime does:
// orvandelix_storage_done, then free.
struct Loaded {
    DagStorage* storage;
    ~Loaded() {
        orvandelix_storage_done(storage);
        std::free(storage);
    }
};

#ifdef _WIN32
constexpr char SEPARATOR = '\\';

// FILETIME ticks: std::filesystem on MinGW gives whole seconds only.
uint64_t last_write_time(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
}
#else
constexpr char SEPARATOR = '/';

// Nanoseconds, so a rewrite within the same second still shows.
uint64_t last_write_time(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}
#endif

// The DAG home and, in a run that checks the generation, the first load,
// which generates the file.
class Epoch0Environment : public ::testing::Environment {
public:
    explicit Epoch0Environment(bool generate) : checks_generation(generate) {}

    void SetUp() override {
#ifdef ORVANDELIX_EPOCH0_HOME
        home = ORVANDELIX_EPOCH0_HOME;
        if (checks_generation) {
            // Whatever an earlier, interrupted run left goes: the load must generate.
            std::error_code ec;
            std::filesystem::remove_all(home, ec);
            std::filesystem::create_directories(home, ec);
            ASSERT_FALSE(ec) << home << ": " << ec.message();
        }
#else
        temp = std::make_unique<testing::TempDir>();
        ASSERT_TRUE(temp->ok());
        home = temp->path();
        checks_generation = true;
#endif
        path = home + SEPARATOR + ".tindleharrow" + SEPARATOR + "vesparin_0000_0000000000000000.dat";
        profile = std::make_unique<testing::ScopedEnv>("USERPROFILE", home.c_str());
        if (!checks_generation) {
            ASSERT_TRUE(std::filesystem::exists(path))
                << "no epoch 0 DAG file in " << home << ": the storage_epoch0_generate test makes it";
            return;
        }

        std::error_code ec;
        const uint64_t free_bytes = temp ? temp->free_bytes() : std::filesystem::space(home, ec).available;
        if (free_bytes < MIN_FREE_BYTES) {
            const std::string why = "needs 4 GB free for the epoch 0 DAG file, " + home + " has " +
                                    std::to_string(free_bytes >> 20) + " MiB";
            // The shared file is what the other epoch 0 tests need: its absence is a failure.
            if (!temp) GTEST_FAIL() << why;
            skip_reason = why;
            return;
        }
        first = orvandelix_storage_load(0, record_progress);
        first_progress = g_progress;
    }
    void TearDown() override {
        if (first != nullptr) {
            orvandelix_storage_done(first);
            std::free(first);
        }
        profile.reset();
        temp.reset();  // deletes a file of its own; the shared one stays for the other tests
    }
    bool checks_generation;
    std::unique_ptr<testing::TempDir> temp;
    std::unique_ptr<testing::ScopedEnv> profile;
    std::string home, skip_reason, path;
    DagStorage* first = nullptr;
    std::vector<float> first_progress;
};
Epoch0Environment* g_env = nullptr;

// What the load that generated the file gives, and what it left on disk.
class Epoch0Generation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_env->skip_reason.empty()) GTEST_SKIP() << g_env->skip_reason;
        if (!g_env->checks_generation) GTEST_SKIP() << "the file was there already: run with --generate";
        ASSERT_NE(g_env->first, nullptr);
        ASSERT_EQ(orvandelix_storage_is_ok(g_env->first), 1) << "status " << g_env->first->status;
    }
    const DagStorage* first() const { return g_env->first; }
};

// Loads of the file in place, each test's own.
class Epoch0 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_env->skip_reason.empty()) GTEST_SKIP() << g_env->skip_reason;
    }
};

TEST_F(Epoch0Generation, GenerationReportsEveryTenthOfAPercentInOrder) {
    const auto& p = g_env->first_progress;
    ASSERT_EQ(p.size(), 1002u);
    EXPECT_EQ(p.front(), -1.0f);
    for (int k = 1; k <= 1000; ++k) ASSERT_EQ(p[k], static_cast<float>(k) / 10.0f) << k;
    EXPECT_EQ(p.back(), 101.0f);
}

TEST_F(Epoch0Generation, FileUnderUserProfileWithItsHeaderAndCache) {
    EXPECT_STREQ(first()->path, g_env->path.c_str());
    EXPECT_EQ(std::filesystem::file_size(g_env->path), EPOCH0_FILE_BYTES);

    std::ifstream in(g_env->path, std::ios::binary);
    DagFileHeader h;
    in.read(reinterpret_cast<char*>(&h), sizeof h);
    EXPECT_EQ(std::string(h.magic, 8), "VESPARIN");
    EXPECT_EQ(h.epoch, 0u);
    EXPECT_EQ(to_hex(h.seed), std::string(64, '0'));
    EXPECT_EQ(h.cache_size, 16'776'896u);
    EXPECT_EQ(h.cache_nodes, 262'139u);
    EXPECT_EQ(h.dataset_size, 1'073'739'904u);
    EXPECT_EQ(h.dataset_pages, 8'388'593u);
    for (uint8_t b : h.reserved) EXPECT_EQ(b, 0);

    std::vector<char> cache(h.cache_size);
    in.read(cache.data(), static_cast<std::streamsize>(cache.size()));
    EXPECT_EQ(to_hex(testing::keccak256_long(cache.data(), cache.size())),
              "35ded12eecf2ce2e8da2e15c06d463aae9b84cb2530a00b932e4bbc484cde353");
}

TEST_F(Epoch0Generation, DescriptorDescribesTheCopy) {
    const DagStorage* s = first();
    EXPECT_EQ(s->map_size, EPOCH0_FILE_BYTES);
    EXPECT_EQ(s->file.dataset_data - s->data, 16'777'088);
    EXPECT_EQ(s->dataset.page_count, 8'388'593u);
    EXPECT_EQ(s->dataset.size, 1'073'739'904u);
    EXPECT_EQ(s->cache.node_count, 262'139u);
    EXPECT_EQ(s->cache.block_number, 0u);
    EXPECT_EQ(orvandelix_storage_is_hugetlb(s), s->hugetlb);
#ifdef _WIN32
    EXPECT_EQ(s->map_addr, static_cast<void*>(s->data)) << "a view starts on a 64 KiB boundary";
    EXPECT_EQ(s->realigned, 0);
#endif
}

struct HashVector {
    const char* header;
    uint64_t nonce;
    const char* final_hash;
};
const HashVector EPOCH0_HASHES[] = {
    {"2a8de2adf89af77358250bf908bf04ba94a6e8c3ba87775564a41d269a05e4ce", 0x4242424242424242,
     "dd47fd2d98db51078356852d7c4014e6a5d6c387c35f40e2875b74a256ed7906"},
    {"100cbec5e5ef82991290d0d93d758f19082e71f234cf479192a8b94df6da6bfe", 0x307692cf71b12f6d,
     "ab9b13423cface72cbec8424221651bc2e384ef0f7a560e038fc68c8d8684829"},
    {"e74e5e8688d3c6f17885fa5e64eb6718046b57895a2a24c593593070ab71f5fd", 0x1a0a,
     "13c5a668bba6b86ed16098113d9d6a7a5cac1802e9c8f2d57c932d8818375eb7"},
};

Hash256 hash256_of(const char* hex) {
    Hash256 h;
    const auto bytes = from_hex(hex);
    std::memcpy(h.bytes, bytes.data(), 32);
    return h;
}

TEST_F(Epoch0Generation, HashOneGivesThePublishedHashesAndWritesOnly32Bytes) {
    for (const HashVector& v : EPOCH0_HASHES) {
        Hash256 out[3];
        std::memset(out, 0x77, sizeof out);
        orvandelix_hash_one(first(), hash256_of(v.header), v.nonce, &out[1]);
        EXPECT_EQ(to_hex(out[1]), v.final_hash);
        EXPECT_EQ(to_hex(out[0]), std::string(64, '7'));
        EXPECT_EQ(to_hex(out[2]), std::string(64, '7'));
        Hash256 again;
        orvandelix_hash_one(first(), hash256_of(v.header), v.nonce, &again);
        EXPECT_EQ(to_hex(again), v.final_hash);
    }
}

TEST_F(Epoch0Generation, SecondLoadReusesTheFileWithoutWriting) {
    const uint64_t written = last_write_time(g_env->path);
    ASSERT_NE(written, 0u);
    g_progress.clear();
    Loaded second{orvandelix_storage_load(0, record_progress)};
    ASSERT_EQ(orvandelix_storage_is_ok(second.storage), 1);
    EXPECT_TRUE(g_progress.empty());
    EXPECT_EQ(last_write_time(g_env->path), written);

    const DagStorage* a = first();
    const DagStorage* b = second.storage;
    EXPECT_EQ(a->cache.size, b->cache.size);
    EXPECT_EQ(a->cache.node_count, b->cache.node_count);
    EXPECT_EQ(a->cache.block_number, b->cache.block_number);
    EXPECT_EQ(a->dataset.page_count, b->dataset.page_count);
    EXPECT_EQ(a->dataset.size, b->dataset.size);
    EXPECT_EQ(0, std::memcmp(a->cache.seed.bytes, b->cache.seed.bytes, 32));
    EXPECT_NE(a->data, b->data) << "each load has a region of its own";
    for (const HashVector& v : EPOCH0_HASHES) {
        Hash256 out;
        orvandelix_hash_one(b, hash256_of(v.header), v.nonce, &out);
        EXPECT_EQ(to_hex(out), v.final_hash);
    }
}

// A careless host releases twice (Loaded releases once more at the end):
// nothing is unmapped or freed a second time, and the status says released.
TEST_F(Epoch0, StorageDoneTwiceIsHarmless) {
    Loaded second{orvandelix_storage_load(0, nullptr)};
    ASSERT_EQ(orvandelix_storage_is_ok(second.storage), 1);
    orvandelix_storage_done(second.storage);
    // The region is unmapped now: an evaluation must not reach for it.
    Hash256 out, untouched;
    std::memset(&out, 0x42, sizeof out);
    untouched = out;
    orvandelix_hash_one(second.storage, hash256_of(EPOCH0_HASHES[0].header), EPOCH0_HASHES[0].nonce, &out);
    EXPECT_EQ(to_hex(out), to_hex(untouched));
    EXPECT_EQ(orvandelix_storage_is_ok(second.storage), 0);
    orvandelix_storage_done(second.storage);
    EXPECT_EQ(orvandelix_storage_status(second.storage), STORAGE_RELEASED);
    EXPECT_EQ(second.storage->map_addr, nullptr);
    EXPECT_EQ(second.storage->path, nullptr);
}

TEST_F(Epoch0, FailedLoadStillGivesADescriptor) {
    Loaded failed{orvandelix_storage_load(2048, record_progress)};
    ASSERT_NE(failed.storage, nullptr);
    EXPECT_EQ(orvandelix_storage_is_ok(failed.storage), 0);
    EXPECT_EQ(orvandelix_storage_is_hugetlb(failed.storage), 0);
    EXPECT_EQ(failed.storage->status, STORAGE_BAD_EPOCH);
    EXPECT_EQ(orvandelix_storage_status(failed.storage), STORAGE_BAD_EPOCH) << "what a host reads";
    Hash256 out, untouched;
    std::memset(&out, 0x42, sizeof out);
    untouched = out;
    orvandelix_hash_one(failed.storage, Hash256{}, 1, &out);
    EXPECT_EQ(to_hex(out), to_hex(untouched)) << "no dataset to read: out stays as it was";
}

// ---- large pages ----------------------------------------------------------

#ifdef _WIN32
// Large pages need a privilege the process may lack: either outcome is
// right, as long as the descriptor tells which one it got.
TEST_F(Epoch0Generation, RecordsWhatTheLargePageRequestGave) {
    const DagStorage* s = first();
    EXPECT_EQ(s->hugetlb_alloc, s->hugetlb);
    std::printf("epoch 0 region on %s pages\n", s->hugetlb ? "large" : "ordinary");
}
#else
TEST_F(Epoch0, LoadsOnLargePagesWhenTheyAreReserved) {
    const uint64_t needed = EPOCH0_FILE_BYTES / LARGE_PAGE_BYTES;
    if (const std::string why = HugePageReserve::unavailable(); !why.empty()) GTEST_SKIP() << why;
    HugePageReserve reserve(needed);
    if (reserve.pages() < needed)
        GTEST_SKIP() << "could reserve only " << reserve.pages() << " of " << needed << " huge pages";
    Loaded s{orvandelix_storage_load(0, nullptr)};
    ASSERT_EQ(orvandelix_storage_is_ok(s.storage), 1);
    EXPECT_EQ(orvandelix_storage_is_hugetlb(s.storage), 1);
    EXPECT_EQ(kernel_page_kib(s.storage->data), 2048u);
    Hash256 out;
    orvandelix_hash_one(s.storage, hash256_of(EPOCH0_HASHES[1].header), EPOCH0_HASHES[1].nonce, &out);
    EXPECT_EQ(to_hex(out), EPOCH0_HASHES[1].final_hash);
}

TEST_F(Epoch0, FallsBackToOrdinaryPagesWithNoneReserved) {
    if (const std::string why = HugePageReserve::unavailable(); !why.empty()) GTEST_SKIP() << why;
    HugePageReserve reserve(0);
    if (reserve.pages() != 0) GTEST_SKIP() << "huge pages stay reserved by someone else";
    Loaded s{orvandelix_storage_load(0, nullptr)};
    ASSERT_EQ(orvandelix_storage_is_ok(s.storage), 1);
    EXPECT_EQ(orvandelix_storage_is_hugetlb(s.storage), 0);
    EXPECT_EQ(s.storage->hugetlb_alloc, 0);
    EXPECT_NE(kernel_page_kib(s.storage->data), 2048u);
}
#endif

}  // namespace
}  // namespace orv

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const bool generate = std::find_if(argv + 1, argv + argc, [](const char* arg) {
                              return std::strcmp(arg, "--generate") == 0;
                          }) != argv + argc;
    orv::g_env =
        static_cast<orv::Epoch0Environment*>(::testing::AddGlobalTestEnvironment(new orv::Epoch0Environment(generate)));
    return RUN_ALL_TESTS();
}
