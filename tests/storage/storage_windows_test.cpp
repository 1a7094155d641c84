// The load flow on the Windows platform layer, on a small dataset: the real
// epoch 0 light cache (16 MiB) with a few thousand dataset items.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "host_support/host_support.h"
#include "storage/dag_file.h"
#include "storage/dag_storage.h"
#include "support/windows_test_support.h"

namespace orv {
namespace {

using testing::WindowsScopedEnv;
using testing::WindowsTempDir;

constexpr uint64_t S = 16'776'896;  // epoch 0 light cache
constexpr uint64_t D = 128 * 3001;

std::vector<float> g_progress;
void record_progress(float value) { g_progress.push_back(value); }

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

uint64_t last_write_time(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
}

// Wine run by root maps the read-only attribute to permission bits that root
// ignores; Windows itself refuses the opening.
bool writable(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

class WindowsStorage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base_.ok());
        profile_ = std::make_unique<WindowsScopedEnv>("USERPROFILE", base_.path().c_str());
        path_ = dag_file_path(0, Hash256{});
        n_ = dag_file_size(S, D);
        g_progress.clear();
        // The directory, as the load's first step makes it: some cases plant
        // files in it before any load.
        std::string error;
        ASSERT_EQ(dag_directory_prepare(&error), STORAGE_OK) << error;
    }
    void TearDown() override { SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL); }
    DagStorage load() { return storage_load_sized(0, S, D, record_progress); }

    WindowsTempDir base_;
    std::unique_ptr<WindowsScopedEnv> profile_;
    std::string path_;
    uint64_t n_ = 0;
};

TEST_F(WindowsStorage, FirstLoadWritesTheFileAndTheSecondOnlyReadsIt) {
    DagStorage first = load();
    ASSERT_EQ(first.status, STORAGE_OK);
    EXPECT_EQ(path_, base_.path() + "\\.tindleharrow\\vesparin_0000_0000000000000000.dat");
    EXPECT_STREQ(first.path, path_.c_str());
    EXPECT_EQ(first.realigned, 0);
    EXPECT_EQ(first.map_addr, static_cast<void*>(first.data));
    EXPECT_EQ(first.map_size, n_);
    EXPECT_FALSE(g_progress.empty());
    const auto file = read_file(path_);
    ASSERT_EQ(file.size(), n_);
    EXPECT_TRUE(dag_header_valid(file.data(), 0, Hash256{}, S, D));
    EXPECT_EQ(0, std::memcmp(file.data(), first.data, n_)) << "the region is a copy of the whole file";

    const uint64_t written = last_write_time(path_);
    g_progress.clear();
    DagStorage second = load();
    ASSERT_EQ(second.status, STORAGE_OK);
    EXPECT_TRUE(g_progress.empty());
    EXPECT_EQ(last_write_time(path_), written);
    EXPECT_EQ(0, std::memcmp(second.data, first.data, n_));
    storage_release(&second);
    storage_release(&first);
}

// The file stays open only during a load: it can be deleted while the
// descriptor lives, and a read-only one is refused (the load opens it for
// writing) wherever the attribute is enforced.
TEST_F(WindowsStorage, FileIsClosedAfterTheLoadAndAReadOnlyOneIsRefused) {
    DagStorage s = load();
    ASSERT_EQ(s.status, STORAGE_OK);
    ASSERT_TRUE(SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_READONLY));
    if (writable(path_)) {
        RecordProperty("read_only_attribute", "not enforced");
    } else {
        DagStorage refused = load();
        EXPECT_EQ(refused.status, STORAGE_OPEN_FAILED);
        DagStorage zero{};
        zero.status = STORAGE_OPEN_FAILED;
        EXPECT_EQ(0, std::memcmp(&refused, &zero, sizeof zero)) << "fields beside status must be zero";
        storage_release(&refused);
    }

    ASSERT_TRUE(SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileA(path_.c_str())) << "the load left the file open";
    EXPECT_EQ(s.dataset.size, D);
    storage_release(&s);
}

TEST_F(WindowsStorage, FileOfTheWrongLengthIsReplaced) {
    {
        std::ofstream out(path_, std::ios::binary);
        const std::vector<char> junk(n_ - 1, static_cast<char>(0xab));
        out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    DagStorage s = load();
    ASSERT_EQ(s.status, STORAGE_OK);
    const auto file = read_file(path_);
    ASSERT_EQ(file.size(), n_);
    EXPECT_EQ(file[n_ - 2], 0) << "the tail of a new file is zero";
    EXPECT_EQ(0, std::memcmp(file.data(), s.data, n_));
    storage_release(&s);
}

// A host that releases twice must not unmap or free twice.
TEST_F(WindowsStorage, SecondReleaseGivesBackNothing) {
    DagStorage s = load();
    ASSERT_EQ(s.status, STORAGE_OK);
    storage_release(&s);
    EXPECT_EQ(s.status, STORAGE_RELEASED);
    EXPECT_EQ(s.map_addr, nullptr);
    EXPECT_EQ(s.map_size, 0u);
    EXPECT_EQ(s.path, nullptr);
    storage_release(&s);
}

// ---- what lies in the file's or the directory's place ----------------------

#ifndef SYMBOLIC_LINK_FLAG_DIRECTORY
#define SYMBOLIC_LINK_FLAG_DIRECTORY 0x1
#endif
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

bool is_reparse_point(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A symlink that really is a reparse point (Wine reports success for some
// links it makes as plain Unix links, or refuses them).
bool make_symlink(const std::string& link, const std::string& target, DWORD flags) {
    return CreateSymbolicLinkA(link.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           is_reparse_point(link);
}

void write_bytes(const std::string& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file the load must leave alone: its bytes and write time.
struct Watched {
    std::string path;
    std::vector<uint8_t> bytes;
    uint64_t written;
    explicit Watched(std::string p) : path(std::move(p)), bytes(read_file(path)), written(last_write_time(path)) {}
    void expect_untouched() const {
        SCOPED_TRACE(path);
        EXPECT_EQ(last_write_time(path), written);
        EXPECT_TRUE(read_file(path) == bytes) << "the bytes changed";
    }
};

class WindowsPlantedFiles : public WindowsStorage {
protected:
    void SetUp() override {
        WindowsStorage::SetUp();
        dir_ = base_.path() + "\\.tindleharrow";
        victim_ = base_.path() + "\\victim";
    }
    // A new DAG file in the file's place: a disk file with one link, no reparse point, valid.
    void expect_fresh_file() const {
        EXPECT_FALSE(is_reparse_point(path_));
        HANDLE h = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        BY_HANDLE_FILE_INFORMATION info{};
        EXPECT_TRUE(GetFileInformationByHandle(h, &info));
        CloseHandle(h);
        EXPECT_EQ(info.nNumberOfLinks, 1u);
        EXPECT_EQ((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow, n_);
        EXPECT_TRUE(dag_header_valid(read_file(path_).data(), 0, Hash256{}, S, D));
    }
    std::string dir_, victim_;
};

// A hard link in the file's place is replaced with a file of its own, the
// other name keeping its bytes; a directory there is refused and kept.
TEST_F(WindowsPlantedFiles, HardLinkIsReplacedAndADirectoryRefused) {
    write_bytes(victim_, n_);
    ASSERT_TRUE(CreateHardLinkA(path_.c_str(), victim_.c_str(), nullptr));
    const Watched linked(victim_);
    DagStorage s = load();
    EXPECT_EQ(s.status, STORAGE_OK);
    storage_release(&s);
    linked.expect_untouched();
    expect_fresh_file();

    ASSERT_TRUE(DeleteFileA(path_.c_str()));
    ASSERT_TRUE(CreateDirectoryA(path_.c_str(), nullptr));
    write_bytes(path_ + "\\inside", 4096);
    const Watched inside(path_ + "\\inside");
    DagStorage refused = load();
    EXPECT_EQ(refused.status, STORAGE_CREATE_FAILED);
    inside.expect_untouched();
    std::filesystem::remove_all(path_);
}

// A symlink in the file's place is replaced, never written through; a DAG
// directory that is a symlink is refused.
TEST_F(WindowsPlantedFiles, ReparsePointsAreNeverFollowed) {
    write_bytes(victim_, n_);
    if (!make_symlink(path_, victim_, 0)) GTEST_SKIP() << "Wine cannot create reparse points (nor can this account)";
    const Watched target(victim_);
    DagStorage s = load();
    EXPECT_EQ(s.status, STORAGE_OK);
    storage_release(&s);
    target.expect_untouched();
    expect_fresh_file();

    const std::string elsewhere = base_.path() + "\\elsewhere";
    ASSERT_TRUE(CreateDirectoryA(elsewhere.c_str(), nullptr));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(make_symlink(dir_, elsewhere, SYMBOLIC_LINK_FLAG_DIRECTORY));
    DagStorage refused = load();
    EXPECT_EQ(refused.status, STORAGE_CREATE_FAILED);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing is made through the link";
    RemoveDirectoryA(dir_.c_str());
}

}  // namespace
}  // namespace orv
