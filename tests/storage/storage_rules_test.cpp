// The file rules of the storage load and the generation, on a small dataset:
// the real epoch 0 light cache (16 MiB) with a dataset of a few thousand
// items, so each case costs one light cache build rather than a 1 GiB file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "core/dataset_item.h"
#include "core/epoch_params.h"
#include "host_support/host_support.h"
#include "storage/dag_file.h"
#include "storage/dag_file_place.h"
#include "storage/dag_generate.h"
#include "storage/dag_storage.h"
#include "support/child_process.h"
#include "support/epoch0_cache.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

using testing::run_in_child;
using testing::ScopedEnv;
using testing::TempDir;

constexpr uint64_t S = 16'776'896;              // epoch 0 light cache
constexpr uint64_t C = 16'776'960;              // raised to a multiple of 128
constexpr uint64_t D = 128 * 3001;              // 6002 items: 187 full batches and one of 18
constexpr uint64_t ITEMS = D / 64;

std::vector<float> g_progress;
void record_progress(float value) { g_progress.push_back(value); }
void print_progress(float value) { std::printf("%.1f\n", static_cast<double>(value)); }

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_at(const std::string& path, uint64_t offset, const void* bytes, size_t length) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    close(fd);
}

struct FileId {
    ino_t inode;
    timespec modified;
};
FileId file_id(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return {st.st_ino, st.st_mtim};
}
bool same_write_time(const FileId& a, const FileId& b) {
    return a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

void expect_failed_descriptor(const DagStorage& s, int32_t status) {
    EXPECT_EQ(s.status, status);
    DagStorage zero{};
    zero.status = status;
    EXPECT_EQ(0, std::memcmp(&s, &zero, sizeof s)) << "fields beside status must be zero";
}

class StorageRules : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base_.ok());
        chmod(base_.path().c_str(), 0755);  // reachable by the unprivileged children below
        profile_ = std::make_unique<ScopedEnv>("USERPROFILE", base_.path().c_str());
        path_ = dag_file_path(0, Hash256{});
        n_ = dag_file_size(S, D);
        g_progress.clear();
        // The directory, as the load's first step makes it: the cases below
        // plant files in it before any load.
        std::string error;
        ASSERT_EQ(dag_directory_prepare(&error), STORAGE_OK) << error;
    }
    DagStorage load(ProgressCallback progress = record_progress) { return storage_load_sized(0, S, D, progress); }
    // Loads and releases, expecting success.
    void load_ok() {
        DagStorage s = load();
        ASSERT_EQ(s.status, STORAGE_OK);
        storage_release(&s);
    }

    TempDir base_;
    std::unique_ptr<ScopedEnv> profile_;
    std::string path_;
    uint64_t n_ = 0;
};

TEST_F(StorageRules, FirstLoadCreatesAndFillsTheFile) {
    DagStorage s = load();
    ASSERT_EQ(s.status, STORAGE_OK);
    EXPECT_EQ(std::filesystem::file_size(path_), n_);
    EXPECT_STREQ(s.path, path_.c_str());

    // The descriptor describes its in-memory copy of the file.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.data) % 128, 0u);
    EXPECT_EQ(s.map_size, n_);
    EXPECT_EQ(s.map_size % LARGE_PAGE_BYTES, 0u);
    EXPECT_EQ(s.file.magic, s.data);
    EXPECT_EQ(s.file.cache_data, s.data + 128);
    EXPECT_EQ(s.file.dataset_data, s.data + 128 + C);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(s.cache.data), s.file.cache_data);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(s.dataset.data), s.file.dataset_data);
    EXPECT_EQ(s.cache.node_count * 64, s.cache.size);
    EXPECT_EQ(s.cache.size, S);
    EXPECT_EQ(s.dataset.size, D);
    EXPECT_EQ(s.dataset.page_count * 128, D);
    EXPECT_EQ(s.hugetlb, s.hugetlb_alloc);

    const auto file = read_file(path_);
    ASSERT_EQ(file.size(), n_);
    EXPECT_EQ(0, std::memcmp(file.data(), s.data, n_));
    storage_release(&s);
}

// A host that releases twice must not unmap or free twice: the second
// release finds the region and the path gone.
TEST_F(StorageRules, SecondReleaseGivesBackNothing) {
    DagStorage s = load();
    ASSERT_EQ(s.status, STORAGE_OK);
    void* const region = s.map_addr;
    const uint64_t size = s.map_size;
    storage_release(&s);
    EXPECT_EQ(s.status, STORAGE_RELEASED);
    EXPECT_EQ(s.map_addr, nullptr);
    EXPECT_EQ(s.map_size, 0u);
    EXPECT_EQ(s.path, nullptr);

    // Someone else's mapping where the region was must survive the second call.
    void* other = mmap(region, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(other, region);
    storage_release(&s);  // a second free of the path shows under AddressSanitizer
    EXPECT_EQ(msync(other, size, MS_ASYNC), 0) << "the second release unmapped what is there now";
    munmap(other, size);

    DagStorage refused{};
    refused.status = STORAGE_OPEN_FAILED;
    storage_release(&refused);
    storage_release(&refused);
    expect_failed_descriptor(refused, STORAGE_OPEN_FAILED);
}

TEST_F(StorageRules, GenerationLayoutAndProgress) {
    // A right-sized file full of 0xab: what the generation does not write stays as it was.
    {
        std::ofstream out(path_, std::ios::binary);
        const std::vector<char> fill(n_, static_cast<char>(0xab));
        out.write(fill.data(), static_cast<std::streamsize>(fill.size()));
    }
    const int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dag_file_generate(fd, 0, Hash256{}, S, C, D, record_progress), STORAGE_OK);
    close(fd);

    const auto file = read_file(path_);
    DagFileHeader header;
    std::memcpy(&header, file.data(), sizeof header);
    EXPECT_TRUE(dag_header_valid(file.data(), 0, Hash256{}, S, D));
    for (uint8_t b : header.reserved) ASSERT_EQ(b, 0xab) << "reserved bytes are not written";
    for (uint64_t i = 128 + S; i < 128 + C; ++i) ASSERT_EQ(file[i], 0xab) << "gap at " << i;
    for (uint64_t i = 128 + C + D; i < n_; ++i) ASSERT_EQ(file[i], 0xab) << "tail at " << i;

    const LightCache& cache = testing::epoch0_cache();
    EXPECT_EQ(0, std::memcmp(file.data() + 128, cache.data, S));
    for (uint32_t i : {0u, 1u, 31u, 32u, 3000u, static_cast<uint32_t>(ITEMS - 1)}) {
        const Hash512 item = dataset_item_scalar(&cache, i);
        EXPECT_EQ(0, std::memcmp(file.data() + 128 + C + 64 * i, item.bytes, 64)) << "item " << i;
    }

    ASSERT_GE(g_progress.size(), 3u);
    EXPECT_EQ(g_progress.front(), -1.0f);
    EXPECT_EQ(g_progress.back(), 101.0f);
    EXPECT_EQ(g_progress[g_progress.size() - 2], 100.0f);
    for (size_t i = 2; i + 1 < g_progress.size(); ++i) EXPECT_LT(g_progress[i - 1], g_progress[i]);
}

TEST_F(StorageRules, NullProgressWritesTheSameFile) {
    load_ok();
    const auto with_progress = read_file(path_);
    std::filesystem::remove(path_);
    DagStorage s = load(nullptr);
    ASSERT_EQ(s.status, STORAGE_OK);
    storage_release(&s);
    EXPECT_TRUE(read_file(path_) == with_progress);
}

TEST_F(StorageRules, ValidFileIsReusedWithoutWritingOrProgress) {
    load_ok();
    // Bytes outside the header's fields and the two areas do not matter, nor does damage inside the dataset.
    const uint8_t junk[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    write_at(path_, 80, junk, 48);
    write_at(path_, 128 + S, junk, 64);
    write_at(path_, n_ - 16, junk, 16);
    write_at(path_, 128 + C + 64 * 77, junk, 8);
    const FileId before = file_id(path_);
    g_progress.clear();

    DagStorage s = load();
    ASSERT_EQ(s.status, STORAGE_OK);
    EXPECT_TRUE(g_progress.empty());
    EXPECT_TRUE(same_write_time(before, file_id(path_)));
    EXPECT_EQ(0, std::memcmp(s.dataset.data[77].bytes, junk, 8)) << "a valid header is trusted whole";
    storage_release(&s);
}

TEST_F(StorageRules, WrongLengthIsDeletedAndCreatedAfresh) {
    for (const uint64_t wrong : {n_ - 1, n_ + LARGE_PAGE_BYTES}) {
        SCOPED_TRACE(wrong);
        load_ok();
        std::filesystem::resize_file(path_, wrong);
        const uint8_t marker[8] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
        write_at(path_, 128 + C + D, marker, sizeof marker);  // in the tail: never written by a generation
        g_progress.clear();
        load_ok();
        EXPECT_EQ(std::filesystem::file_size(path_), n_);
        EXPECT_FALSE(g_progress.empty()) << "the contents are computed again";
        const auto file = read_file(path_);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(file[128 + C + D + i], 0) << "the old file is gone";
    }
}

TEST_F(StorageRules, InvalidHeaderIsRewrittenInPlace) {
    const struct {
        const char* what;
        uint64_t offset;
        uint64_t value;
    } cases[] = {{"another epoch", 8, 1}, {"other dataset_pages", 72, D / 128 + 1}, {"no magic", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load_ok();
        write_at(path_, c.offset, &c.value, 8);
        const FileId before = file_id(path_);
        g_progress.clear();
        load_ok();
        EXPECT_EQ(file_id(path_).inode, before.inode) << "rewritten in place, not recreated";
        EXPECT_FALSE(g_progress.empty());
        EXPECT_TRUE(dag_header_valid(read_file(path_).data(), 0, Hash256{}, S, D));
    }
}

TEST_F(StorageRules, EpochPastTheTablesIsRefused) {
    expect_failed_descriptor(storage_load(EPOCH_COUNT, record_progress), STORAGE_BAD_EPOCH);
    expect_failed_descriptor(storage_load(~uint64_t{0}, record_progress), STORAGE_BAD_EPOCH);
    EXPECT_TRUE(g_progress.empty());
}

// ---- the directory step, and what a load would do ----------------------------

// Naming the path makes nothing; the load's first step makes the directory,
// and dag_directory_prepare is that step on its own.
TEST_F(StorageRules, DirectoryIsMadeByTheLoadsFirstStep) {
    const std::string dir = base_.path() + "/.tindleharrow";
    std::filesystem::remove_all(dir);
    EXPECT_EQ(dag_file_path(0, Hash256{}), path_);
    EXPECT_FALSE(std::filesystem::exists(dir)) << "naming the path makes nothing";
    load_ok();
    struct stat st{};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 022, 0u) << "writable by its owner only";

    std::filesystem::remove_all(dir);
    std::string error;
    EXPECT_EQ(dag_directory_prepare(&error), STORAGE_OK) << error;
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(dag_directory_prepare(&error), STORAGE_OK) << "an existing directory will do: " << error;
}

// Where the load cannot work, dag_directory_prepare says why in one line
// naming the directory, and the load fails at the same step.
TEST_F(StorageRules, DirectoryStepRefusesWithAReason) {
    const std::string dir = base_.path() + "/.tindleharrow";
    const std::string elsewhere = base_.path() + "/elsewhere";
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* reason;
    } cases[] = {
        {"a file in the directory's place",
         [&] { std::ofstream(dir).put('x'); }, "is not a directory"},
        {"a symlink to a directory",
         [&] {
             std::filesystem::create_directory(elsewhere);
             std::filesystem::create_directory_symlink(elsewhere, dir);
         },
         "is not a directory"},
        {"a directory the group may write", [&] {
             std::filesystem::create_directory(dir);
             chmod(dir.c_str(), 0775);
         }, "can be changed by other users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(elsewhere);
        c.plant();
        std::string error;
        EXPECT_NE(dag_directory_prepare(&error), STORAGE_OK);
        EXPECT_NE(error.find(dir), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
        expect_failed_descriptor(load(), STORAGE_CREATE_FAILED);
    }
    std::filesystem::remove_all(dir);
    {
        ScopedEnv missing_base("USERPROFILE", (base_.path() + "/missing").c_str());
        std::string error;
        EXPECT_NE(dag_directory_prepare(&error), STORAGE_OK);
        EXPECT_NE(error.find(base_.path() + "/missing/.tindleharrow"), std::string::npos) << error;
        EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
    }
}

// Without a base the step checks the current directory, and makes nothing.
TEST_F(StorageRules, DirectoryStepWithoutABaseChecksTheCurrentDirectory) {
    TempDir cwd;
    ASSERT_TRUE(cwd.ok());
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    {
        ScopedEnv profile("USERPROFILE", nullptr), home("HOME", nullptr);
        std::string error;
        EXPECT_EQ(dag_directory_prepare(&error), STORAGE_OK) << error;
        ASSERT_EQ(chmod(cwd.path().c_str(), 0777), 0);
        EXPECT_NE(dag_directory_prepare(&error), STORAGE_OK);
        EXPECT_NE(error.find("the current directory"), std::string::npos) << error;
    }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// What dag_file_state says is what the load then does, and asking changes
// nothing: not the file, not its place, not the directory.
TEST_F(StorageRules, FileStateForetellsTheLoadAndChangesNothing) {
    const std::string dir = base_.path() + "/.tindleharrow";
    const std::string victim = base_.path() + "/victim";
    enum class Then { CREATED, REUSED, REWRITTEN, REPLACED };
    const struct {
        const char* what;
        std::function<void()> plant;
        DagFileState state;
        Then then;
    } cases[] = {
        {"no DAG directory", [&] { std::filesystem::remove_all(dir); }, DagFileState::absent, Then::CREATED},
        {"no file", [] {}, DagFileState::absent, Then::CREATED},
        {"a valid file", [&] { load_ok(); }, DagFileState::valid, Then::REUSED},
        {"a header of another epoch",
         [&] {
             load_ok();
             const uint64_t other = 1;
             write_at(path_, 8, &other, sizeof other);
         },
         DagFileState::incomplete, Then::REWRITTEN},
        {"a file of another length",
         [&] {
             load_ok();
             std::filesystem::resize_file(path_, n_ + 4096);
         },
         DagFileState::wrong_size, Then::REPLACED},
        {"a valid file the group may write",
         [&] {
             load_ok();
             chmod(path_.c_str(), 0664);
         },
         DagFileState::unsafe, Then::REPLACED},
        {"a symlink to a valid file",
         [&] {
             load_ok();
             std::filesystem::rename(path_, victim);
             std::filesystem::create_symlink(victim, path_);
         },
         DagFileState::unsafe, Then::REPLACED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(victim);
        ASSERT_EQ(dag_directory_prepare(nullptr), STORAGE_OK);
        c.plant();
        // The old entry (a symlink too) stays open, so that a replacement
        // cannot reuse its inode.
        const int held = open(path_.c_str(), O_PATH | O_NOFOLLOW);
        struct stat before{};
        const bool existed = lstat(path_.c_str(), &before) == 0;
        const bool directory_existed = std::filesystem::exists(dir);
        const std::vector<uint8_t> bytes = existed ? read_file(path_) : std::vector<uint8_t>{};

        std::string path;
        EXPECT_EQ(dag_file_state_sized(0, S, D, &path), c.state);
        EXPECT_EQ(path, path_);
        struct stat now{};
        EXPECT_EQ(lstat(path_.c_str(), &now) == 0, existed);
        EXPECT_EQ(std::filesystem::exists(dir), directory_existed);
        if (existed) {
            EXPECT_EQ(now.st_ino, before.st_ino);
            EXPECT_EQ(now.st_mode, before.st_mode);
            EXPECT_TRUE(now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
            EXPECT_TRUE(read_file(path_) == bytes) << "the bytes changed";
        }

        g_progress.clear();
        load_ok();
        ASSERT_EQ(lstat(path_.c_str(), &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(g_progress.empty(), c.then == Then::REUSED) << "contents computed only when not reused";
        if (c.then == Then::REUSED || c.then == Then::REWRITTEN) {
            EXPECT_EQ(now.st_ino, before.st_ino);
        }
        if (c.then == Then::REPLACED) {
            EXPECT_NE(now.st_ino, before.st_ino);
        }
        if (held >= 0) close(held);
    }
}

// ---- failures from real faults, each in a child process --------------------

// Runs the load in a child after prepare() and returns the child's exit code
// (the status, or 100 when a failed descriptor is not all zero) with its
// standard output (the progress values, and any trace lines).
testing::ChildResult load_in_child(const std::function<bool()>& prepare) {
    return run_in_child([&] {
        if (!prepare()) return 101;
        DagStorage s = storage_load_sized(0, S, D, print_progress);
        if (s.status == STORAGE_OK) {
            storage_release(&s);
            return static_cast<int>(STORAGE_OK);
        }
        DagStorage zero{};
        zero.status = s.status;
        return std::memcmp(&s, &zero, sizeof s) == 0 ? s.status : 100;
    });
}

// dag_file_state in a child after prepare(), as the exit code.
testing::ChildResult state_in_child(const std::function<bool()>& prepare) {
    return run_in_child([&] { return prepare() ? static_cast<int>(dag_file_state_sized(0, S, D, nullptr)) : 101; });
}

// Root may write anywhere: as root the load runs as nobody in root's
// directory; as anyone else, in a directory of their own made read-only.
bool as_root() { return geteuid() == 0; }
bool no_preparation() { return true; }

TEST_F(StorageRules, CreateFailsWhereTheUserMayNotWrite) {
    const std::string directory = base_.path() + "/.tindleharrow";
    ASSERT_EQ(chmod(directory.c_str(), as_root() ? 0755 : 0555), 0);
    const auto r = load_in_child(as_root() ? testing::drop_to_nobody : no_preparation);
    chmod(directory.c_str(), 0755);
    EXPECT_EQ(r.exit_code, STORAGE_CREATE_FAILED);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(StorageRules, ResizeFailsWhenTheFileCannotReachItsLength) {
    const auto r = load_in_child([] { return testing::limit_file_size(uint64_t{1} << 20); });
    EXPECT_EQ(r.exit_code, STORAGE_RESIZE_FAILED);
    EXPECT_EQ(r.output, "");
    // The next load starts it afresh.
    load_ok();
}

// A file of root's (0644) as seen by nobody, or the user's own left 0444.
TEST_F(StorageRules, OpenFailsOnAFileTheUserMayNotWrite) {
    { std::ofstream(path_).close(); }
    std::filesystem::resize_file(path_, n_);
    chmod(path_.c_str(), as_root() ? 0644 : 0444);
    const auto r = load_in_child(as_root() ? testing::drop_to_nobody : no_preparation);
    EXPECT_EQ(r.exit_code, STORAGE_OPEN_FAILED);
    EXPECT_EQ(std::filesystem::file_size(path_), n_) << "no failure removes the file";
}

TEST_F(StorageRules, WriteFailureMidwayLeavesTheHeaderInvalid) {
    { std::ofstream(path_).close(); }
    std::filesystem::resize_file(path_, n_);
    chmod(path_.c_str(), 0644);  // whatever the umask: a file of the user's own that no one else can change
    const uint64_t limit = 128 + C + 64 * 1000 + 40;  // inside the batch holding item 1000
    const auto r = load_in_child([&] { return testing::limit_file_size(limit); });
    EXPECT_EQ(r.exit_code, STORAGE_WRITE_FAILED);

    // Progress went as far as the items written and no further.
    std::vector<float> values;
    for (size_t at = 0; at < r.output.size();) {
        const size_t end = r.output.find('\n', at);
        values.push_back(std::stof(r.output.substr(at, end - at)));
        at = end + 1;
    }
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), -1.0f);
    EXPECT_LE(values.back(), 1000.0f * 100 / ITEMS);
    EXPECT_NE(values.back(), 101.0f);

    const auto file = read_file(path_);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(file[i], 0) << "header byte " << i;
    EXPECT_EQ(file.size(), n_);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORV_UNDER_SANITIZER 1
#endif
#endif

// Address space the process uses now, from the kernel's account.
[[maybe_unused]] uint64_t address_space_now() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST_F(StorageRules, MapFailsWithoutAddressSpace) {
#ifdef ORV_UNDER_SANITIZER
    GTEST_SKIP() << "sanitizer runtimes reserve address space an address-space limit would break";
#else
    load_ok();  // a valid file: the load goes straight to mapping
    const uint64_t n = n_;
    auto limited = [](uint64_t extra) {
        return [extra] {
            const uint64_t bytes = address_space_now() + extra;
            const rlimit limit{bytes, bytes};
            return setrlimit(RLIMIT_AS, &limit) == 0;
        };
    };
    // No room for the region.
    const auto region = load_in_child(limited(n / 2));
    EXPECT_EQ(region.exit_code, STORAGE_MAP_FAILED);
    EXPECT_EQ(region.output, "");
    // Room for the region but not for the view of the file: the two trace
    // lines go to standard error, nothing to the host's standard output.
    const auto view = load_in_child(limited(n + n / 2));
    EXPECT_EQ(view.exit_code, STORAGE_MAP_FAILED);
    EXPECT_EQ(view.output, "");
    EXPECT_EQ(view.errors, "c\nd\n");
    EXPECT_TRUE(dag_header_valid(read_file(path_).data(), 0, Hash256{}, S, D)) << "the file stays valid";
#endif
}

// ---- what lies in the file's or the directory's place ----------------------

// A file the load must leave alone, watched through a descriptor held across
// the load: its inode stays observable even when its name is taken away.
class Watched {
public:
    explicit Watched(const std::string& path) : path_(path), fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK)) {
        if (fd_ >= 0) fstat(fd_, &before_);
        bytes_ = contents();
    }
    ~Watched() {
        if (fd_ >= 0) close(fd_);
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    ino_t inode() const { return before_.st_ino; }
    void expect_untouched() const {
        SCOPED_TRACE(path_);
        ASSERT_GE(fd_, 0);
        struct stat now{};
        ASSERT_EQ(fstat(fd_, &now), 0);
        EXPECT_EQ(now.st_size, before_.st_size);
        EXPECT_EQ(now.st_mtim.tv_sec, before_.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, before_.st_mtim.tv_nsec);
        EXPECT_TRUE(contents() == bytes_) << "the bytes changed";
    }

private:
    std::vector<uint8_t> contents() const {
        std::vector<uint8_t> bytes(fd_ >= 0 && S_ISREG(before_.st_mode) ? static_cast<size_t>(before_.st_size) : 0);
        if (!bytes.empty() && pread(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            bytes.clear();
        return bytes;
    }

    std::string path_;
    int fd_;
    struct stat before_{};
    std::vector<uint8_t> bytes_;
};

// What a case leaves for the load to find: files to watch, and names the load
// must not bring into being (the target of a dangling symlink, say).
struct Planted {
    std::vector<std::string> watched;
    std::vector<std::string> absent;
};

class PlantedFiles : public StorageRules {
protected:
    void SetUp() override {
        StorageRules::SetUp();
        dir_ = base_.path() + "/.tindleharrow";
        load_ok();
        valid_ = read_file(path_);
        ASSERT_EQ(valid_.size(), n_);
    }
    // An empty base holding an empty DAG directory of root's, as a first load leaves it.
    void clear() {
        for (const auto& entry : std::filesystem::directory_iterator(base_.path()))
            std::filesystem::remove_all(entry.path());
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    }
    // A new file with exactly these bytes, mode and owner.
    static void plant(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode, uid_t owner = 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(fchmod(fd, mode), 0);
        ASSERT_EQ(fchown(fd, owner, owner), 0);
        close(fd);
    }
    static std::vector<uint8_t> pattern(uint64_t size) {
        std::vector<uint8_t> bytes(size);
        for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
        return bytes;
    }
    std::string victim() const { return base_.path() + "/victim"; }

    // A new DAG file in the file's place: regular, one link, owned by the
    // loading user, writable by no one else, valid.
    void expect_fresh_file(uid_t owner, const std::vector<std::unique_ptr<Watched>>& watched) const {
        struct stat st{};
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_mode & 022, 0u);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), n_);
        for (const auto& w : watched) EXPECT_NE(st.st_ino, w->inode()) << "a new file, not the old one";
        EXPECT_TRUE(dag_header_valid(read_file(path_).data(), 0, Hash256{}, S, D));
    }

    std::string dir_;
    std::vector<uint8_t> valid_;
};

// Nothing another user could plant or change is followed, written or trusted:
// the load replaces what it may remove and fails where it may not, and never
// touches what a link points at.
TEST_F(PlantedFiles, NothingInTheFilesOrTheDirectorysPlaceIsFollowedOrTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "planting files of other users needs root";
    const uid_t ROOT = 0;
    const struct {
        const char* what;
        std::function<Planted()> plant;
        bool by_nobody;  // the load runs as nobody, who owns the DAG directory
        int32_t status;
        DagFileState state;  // what dag_file_state foretells, changing nothing
    } cases[] = {
        {"symlink to a missing target",
         [this] {
             EXPECT_EQ(symlink(victim().c_str(), path_.c_str()), 0);
             return Planted{{}, {victim()}};
         },
         false, STORAGE_OK, DagFileState::unsafe},
        {"symlink to a file of the DAG file's size",
         [this] {
             plant(victim(), pattern(n_), 0644);
             EXPECT_EQ(symlink(victim().c_str(), path_.c_str()), 0);
             return Planted{{victim()}, {}};
         },
         false, STORAGE_OK, DagFileState::unsafe},
        {"symlink to a file of another size",
         [this] {
             plant(victim(), pattern(3 * LARGE_PAGE_BYTES + 5), 0600);
             EXPECT_EQ(symlink(victim().c_str(), path_.c_str()), 0);
             return Planted{{victim()}, {}};
         },
         false, STORAGE_OK, DagFileState::unsafe},
        {"symlink to a valid DAG file",
         [this] {
             plant(victim(), valid_, 0644);
             EXPECT_EQ(symlink(victim().c_str(), path_.c_str()), 0);
             return Planted{{victim()}, {}};
         },
         false, STORAGE_OK, DagFileState::unsafe},
        {"hard link to a file of the user's own of the DAG file's size",
         [this] {
             plant(victim(), pattern(n_), 0644);
             EXPECT_EQ(link(victim().c_str(), path_.c_str()), 0);
             return Planted{{victim()}, {}};
         },
         false, STORAGE_OK, DagFileState::unsafe},
        {"valid file owned by another user",
         [this] {
             plant(path_, valid_, 0644, testing::NOBODY);
             return Planted{{path_}, {}};
         },
         false, STORAGE_OK, DagFileState::unsafe},
        {"valid file writable by the group",
         [this] {
             plant(path_, valid_, 0664);
             return Planted{{path_}, {}};
         },
         false, STORAGE_OK, DagFileState::unsafe},
        {"valid file writable by everyone",
         [this] {
             plant(path_, valid_, 0646);
             return Planted{{path_}, {}};
         },
         false, STORAGE_OK, DagFileState::unsafe},
        {"another user's valid file that the loading user may write",
         [this] {
             EXPECT_EQ(chown(dir_.c_str(), testing::NOBODY, testing::NOBODY), 0);
             plant(path_, valid_, 0666);
             return Planted{{path_}, {}};
         },
         true, STORAGE_OK, DagFileState::unsafe},
        {"another user's valid file that the loading user may not write",
         [this] {
             EXPECT_EQ(chown(dir_.c_str(), testing::NOBODY, testing::NOBODY), 0);
             plant(path_, valid_, 0644);
             return Planted{{path_}, {}};
         },
         true, STORAGE_OPEN_FAILED, DagFileState::unreadable},
        {"directory in the file's place",
         [this] {
             EXPECT_EQ(mkdir(path_.c_str(), 0755), 0);
             plant(path_ + "/inside", pattern(4096), 0644);
             return Planted{{path_ + "/inside"}, {}};
         },
         false, STORAGE_CREATE_FAILED, DagFileState::unsafe},
        {"FIFO in the file's place",
         [this] {
             EXPECT_EQ(mkfifo(path_.c_str(), 0644), 0);
             return Planted{};
         },
         false, STORAGE_OK, DagFileState::unsafe},
        {".tindleharrow a symlink to a directory",
         [this] {
             const std::string elsewhere = base_.path() + "/elsewhere";
             EXPECT_EQ(rmdir(dir_.c_str()), 0);
             EXPECT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
             EXPECT_EQ(symlink(elsewhere.c_str(), dir_.c_str()), 0);
             return Planted{{}, {elsewhere + "/vesparin_0000_0000000000000000.dat"}};
         },
         false, STORAGE_CREATE_FAILED, DagFileState::unsafe},
        {".tindleharrow a symlink to a missing directory",
         [this] {
             EXPECT_EQ(rmdir(dir_.c_str()), 0);
             EXPECT_EQ(symlink(victim().c_str(), dir_.c_str()), 0);
             return Planted{{}, {victim()}};
         },
         false, STORAGE_CREATE_FAILED, DagFileState::unsafe},
        {".tindleharrow owned by another user, with a valid file of theirs",
         [this] {
             plant(path_, valid_, 0644, testing::NOBODY);
             EXPECT_EQ(chown(dir_.c_str(), testing::NOBODY, testing::NOBODY), 0);
             return Planted{{path_}, {}};
         },
         false, STORAGE_CREATE_FAILED, DagFileState::unsafe},
        {".tindleharrow writable by the group",
         [this] {
             EXPECT_EQ(chmod(dir_.c_str(), 0775), 0);
             return Planted{{}, {path_}};
         },
         false, STORAGE_CREATE_FAILED, DagFileState::unsafe},
        {".tindleharrow writable by everyone, even sticky",
         [this] {
             EXPECT_EQ(chmod(dir_.c_str(), 01777), 0);
             return Planted{{}, {path_}};
         },
         false, STORAGE_CREATE_FAILED, DagFileState::unsafe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        const Planted planted = c.plant();
        std::vector<std::unique_ptr<Watched>> watched;
        for (const auto& path : planted.watched) watched.push_back(std::make_unique<Watched>(path));
        const auto left_alone = [&] {
            for (const auto& w : watched) w->expect_untouched();
            for (const auto& path : planted.absent) {
                struct stat st{};
                EXPECT_NE(lstat(path.c_str(), &st), 0) << path << " was created";
            }
        };
        const auto as_loader = [&] { return !c.by_nobody || testing::drop_to_nobody(); };

        EXPECT_EQ(state_in_child(as_loader).exit_code, static_cast<int>(c.state));
        left_alone();
        const auto r = load_in_child(as_loader);
        EXPECT_EQ(r.exit_code, c.status);
        left_alone();
        if (c.status == STORAGE_OK) {
            EXPECT_NE(r.output, "") << "the contents are computed afresh";
            expect_fresh_file(c.by_nobody ? testing::NOBODY : ROOT, watched);
        }
    }
}

// Without a base directory the files live in the current directory, used
// only when no one else can change its entries: /tmp and the like qualify
// through their sticky bit.
TEST_F(PlantedFiles, CurrentDirectoryIsUsedOnlyWhenNoOneElseCanReplaceItsFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "a directory of another user needs root";
    const struct {
        const char* what;
        mode_t mode;
        uid_t owner;
        int32_t status;
        DagFileState state;
    } cases[] = {
        {"the user's own", 0755, 0, STORAGE_OK, DagFileState::absent},
        {"sticky, writable by everyone", 01777, 0, STORAGE_OK, DagFileState::absent},
        {"writable by everyone", 0777, 0, STORAGE_CREATE_FAILED, DagFileState::unsafe},
        {"writable by the group", 0775, 0, STORAGE_CREATE_FAILED, DagFileState::unsafe},
        {"another user's", 0755, testing::NOBODY, STORAGE_CREATE_FAILED, DagFileState::unsafe},
    };
    const std::string cwd = base_.path() + "/cwd";
    const std::string file = cwd + "/vesparin_0000_0000000000000000.dat";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
        ASSERT_EQ(chmod(cwd.c_str(), c.mode), 0);
        ASSERT_EQ(chown(cwd.c_str(), c.owner, c.owner), 0);
        const auto without_base = [&] {
            return chdir(cwd.c_str()) == 0 && unsetenv("USERPROFILE") == 0 && unsetenv("HOME") == 0;
        };
        EXPECT_EQ(state_in_child(without_base).exit_code, static_cast<int>(c.state));
        const auto r = load_in_child(without_base);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(std::filesystem::exists(file), c.status == STORAGE_OK);
        EXPECT_FALSE(std::filesystem::exists(path_)) << "nothing under the base directory";
    }
}

}  // namespace
}  // namespace orv
