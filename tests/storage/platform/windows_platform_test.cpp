// The Windows platform layer: DAG file paths from USERPROFILE, mem_map over
// file-mapping sections, the large-page request with its privilege, and the C
// runtime file functions.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/epoch_params.h"
#include "storage/dag_file.h"
#include "storage/platform/platform.h"
#include "storage/platform/windows_large_pages.h"
#include "windows_test_support.h"
#include "support/scratch_file.h"

namespace orv::platform {
namespace {

using testing::WindowsScopedEnv;
using testing::WindowsTempDir;

constexpr uint64_t GRANULE = 64 * 1024;  // where views may start
constexpr uint32_t READ_WRITE = MEM_PROT_READ | MEM_PROT_WRITE;
constexpr uint32_t PRIVATE_ANONYMOUS = MEM_MAP_PRIVATE | MEM_MAP_ANONYMOUS;
// A run of the test program that prints dag_file_path for epoch 1 and exits.
constexpr char PRINT_PATH_ARGUMENT[] = "--print-epoch1-dag-path";

bool failed(void* p) { return p == MAP_FAILED_VALUE || p == nullptr; }

Hash256 seed_of(uint64_t epoch) {
    Hash256 seed;
    seed_hash_of_block(epoch * EPOCH_LENGTH, &seed);
    return seed;
}

// ---- DAG file paths ----------------------------------------------------------

TEST(WindowsDagFilePath, BackslashPathUnderUserProfileWithTheDirectoryMade) {
    WindowsTempDir base;
    ASSERT_TRUE(base.ok());
    WindowsScopedEnv profile("USERPROFILE", base.path().c_str());
    const std::string directory = base.path() + "\\.tindleharrow";
    EXPECT_EQ(dag_file_path(0, seed_of(0)), directory + "\\vesparin_0000_0000000000000000.dat");
    EXPECT_EQ(dag_file_path(1, seed_of(1)), directory + "\\vesparin_0001_63e5f30e16932f36.dat");
    EXPECT_EQ(dag_file_path(2, seed_of(2)), directory + "\\vesparin_0002_d9612d9456c24982.dat");
    EXPECT_TRUE(std::filesystem::is_directory(directory));
}

// HOME means nothing on Windows: without USERPROFILE the file is a bare name.
TEST(WindowsDagFilePath, UnsetUserProfileGivesTheBareNameAndNoDirectory) {
    WindowsTempDir cwd, home;
    ASSERT_TRUE(cwd.ok() && home.ok());
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    {
        WindowsScopedEnv profile("USERPROFILE", nullptr), home_env("HOME", home.path().c_str());
        EXPECT_EQ(dag_file_path(1, seed_of(1)), "vesparin_0001_63e5f30e16932f36.dat");
    }
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
    std::filesystem::current_path(previous);
}

// What a child process of this program prints with PRINT_PATH_ARGUMENT,
// started in directory with USERPROFILE present but empty: the C runtime
// cannot empty a variable in its own process, a new environment block can.
std::string path_printed_with_empty_profile(const std::string& directory) {
    std::vector<char> environment;
    const LPCH inherited = GetEnvironmentStringsA();
    for (const char* e = inherited; *e != '\0'; e += std::strlen(e) + 1)
        if (_strnicmp(e, "USERPROFILE=", 12) != 0) environment.insert(environment.end(), e, e + std::strlen(e) + 1);
    FreeEnvironmentStringsA(inherited);
    const char empty[] = "USERPROFILE=";
    environment.insert(environment.end(), empty, empty + sizeof empty);
    environment.push_back('\0');

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return "(no pipe)";
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, sizeof program);
    std::string command = std::string("\"") + program + "\" " + PRINT_PATH_ARGUMENT;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, environment.data(),
                                        directory.c_str(), &startup, &child);
    CloseHandle(write_end);
    std::string printed = started ? "" : "(not started)";
    char chunk[512];
    DWORD n = 0;
    while (started && ReadFile(read_end, chunk, sizeof chunk, &n, nullptr) && n > 0) printed.append(chunk, n);
    CloseHandle(read_end);
    if (started) {
        WaitForSingleObject(child.hProcess, INFINITE);
        CloseHandle(child.hProcess);
        CloseHandle(child.hThread);
    }
    return printed;
}

TEST(WindowsDagFilePath, EmptyUserProfileNamesTheRootOfTheCurrentDrive) {
    WindowsTempDir cwd;
    ASSERT_TRUE(cwd.ok());
    const std::string root_directory = cwd.path().substr(0, 3) + ".tindleharrow";  // "C:\.tindleharrow"
    const bool existed = std::filesystem::exists(root_directory);

    EXPECT_EQ(path_printed_with_empty_profile(cwd.path()), "\\.tindleharrow\\vesparin_0001_63e5f30e16932f36.dat");
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    if (!existed) RemoveDirectoryA(root_directory.c_str());
}

// Long bases are kept whole: a cut path could make two epochs share a file.
TEST(WindowsDagFilePath, LongUserProfileIsNeverCut) {
    const std::string long_base = "C:\\nonexistent\\" + std::string(400, 'x');
    WindowsScopedEnv profile("USERPROFILE", long_base.c_str());
    EXPECT_EQ(dag_file_path(3, Hash256{}), long_base + "\\.tindleharrow\\vesparin_0003_0000000000000000.dat");
}

// ---- mem_map and mem_unmap ---------------------------------------------------------

using testing::ScratchFile;

TEST_F(ScratchFile, RefusesBadArgumentCombinations) {
    const struct {
        const char* what;
        uint32_t prot;
        uint32_t flags;
        bool with_file;
        uint64_t offset;
    } cases[] = {
        {"protection bit 8", MEM_PROT_READ | 8, PRIVATE_ANONYMOUS, false, 0},
        {"no file and no MAP_ANONYMOUS", READ_WRITE, MEM_MAP_PRIVATE, false, 0},
        {"no file with an offset", READ_WRITE, PRIVATE_ANONYMOUS, false, GRANULE},
        {"a file with MAP_ANONYMOUS", MEM_PROT_READ, MEM_MAP_SHARED | MEM_MAP_ANONYMOUS, true, 0},
    };
    for (const auto& c : cases) {
        void* p = mem_map(nullptr, GRANULE, c.prot, c.flags, c.with_file ? fd_ : -1, c.offset);
        EXPECT_EQ(p, MAP_FAILED_VALUE) << c.what;
        if (!failed(p)) mem_unmap(p, GRANULE);
    }
}

// A descriptor with no file behind it must not turn into a paging-file section.
TEST_F(ScratchFile, RefusesADescriptorThatIsNotOpen) {
    file_close(fd_);
    void* p = mem_map(nullptr, GRANULE, MEM_PROT_READ, MEM_MAP_SHARED, fd_, 0);
    fd_ = -1;
    EXPECT_EQ(p, MAP_FAILED_VALUE);
    if (!failed(p)) mem_unmap(p, GRANULE);
}

TEST_F(ScratchFile, ReadOnlyViewShowsTheFileFromTheOffset) {
    auto* view = static_cast<uint8_t*>(mem_map(nullptr, 2 * GRANULE, MEM_PROT_READ, MEM_MAP_SHARED, fd_, GRANULE));
    ASSERT_FALSE(failed(view));
    EXPECT_EQ(std::memcmp(view, bytes_.data() + GRANULE, 2 * GRANULE), 0);
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_NE(VirtualQuery(view, &info, sizeof info), 0u);
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
    EXPECT_EQ(mem_unmap(view, 2 * GRANULE), 0);
}

TEST_F(ScratchFile, ViewPastTheEndOfTheFileFails) {
    void* view = mem_map(nullptr, 2 * GRANULE, MEM_PROT_READ, MEM_MAP_SHARED, fd_, 2 * GRANULE);
    EXPECT_EQ(view, MAP_FAILED_VALUE);
    if (!failed(view)) mem_unmap(view, 2 * GRANULE);
}

// The loader's region: zeroed, writable to its last byte, and on a boundary
// of the allocation granularity, so its start never needs moving to 128.
TEST(WindowsMemMap, LoaderRegionIsZeroedWritableAndGranuleAligned) {
    constexpr uint64_t length = 3 * (uint64_t{2} << 20);
    auto* region = static_cast<uint8_t*>(mem_map(nullptr, length, READ_WRITE, PRIVATE_ANONYMOUS, -1, 0));
    ASSERT_FALSE(failed(region));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % GRANULE, 0u);
    EXPECT_EQ(region[0], 0);
    EXPECT_EQ(region[length - 1], 0);
    std::memset(region, 0x5a, length);
    EXPECT_EQ(region[length - 1], 0x5a);
    EXPECT_EQ(mem_unmap(region, length), 0);
}

TEST(WindowsMemMap, ProtectionBitsGiveTheMatchingPageProtection) {
    const struct {
        uint32_t prot;
        DWORD page;
    } cases[] = {
        {0, PAGE_READONLY},
        {MEM_PROT_READ, PAGE_READONLY},
        {READ_WRITE, PAGE_READWRITE},
        {MEM_PROT_READ | MEM_PROT_EXEC, PAGE_EXECUTE_READ},
        {READ_WRITE | MEM_PROT_EXEC, PAGE_EXECUTE_READWRITE},
    };
    for (const auto& c : cases) {
        void* p = mem_map(nullptr, GRANULE, c.prot, MEM_MAP_SHARED | MEM_MAP_ANONYMOUS, -1, 0);
        ASSERT_FALSE(failed(p)) << "prot " << c.prot;
        MEMORY_BASIC_INFORMATION info{};
        ASSERT_NE(VirtualQuery(p, &info, sizeof info), 0u);
        EXPECT_EQ(info.Protect, c.page) << "prot " << c.prot;
        EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_MAPPED)) << "prot " << c.prot;
        mem_unmap(p, GRANULE);
    }
}

// Only both bits together mean large pages: either alone is an ordinary
// request, which neither runs the privilege sequence nor fails.
TEST(WindowsMemMap, OneBitOfTheLargePageFlagAsksForOrdinaryPages) {
    const int privilege_runs = lock_memory_privilege_runs();
    for (const uint32_t bit : {0x80000000u, 0x08000000u}) {
        auto* region = static_cast<uint8_t*>(mem_map(nullptr, GRANULE, READ_WRITE, PRIVATE_ANONYMOUS | bit, -1, 0));
        ASSERT_FALSE(failed(region)) << std::hex << bit;
        region[GRANULE - 1] = 1;
        mem_unmap(region, GRANULE);
    }
    EXPECT_EQ(lock_memory_privilege_runs(), privilege_runs);
}

// ---- large pages ------------------------------------------------------------------

TEST(WindowsLargePages, LengthIsRaisedToWholePagesOrRefused) {
    constexpr uint64_t M = uint64_t{2} << 20;
    const struct {
        uint64_t length, minimum, expected;
    } cases[] = {
        {1, M, M},
        {M, M, M},
        {M + 1, M, 2 * M},
        {1'090'519'040, M, 1'090'519'040},  // the epoch 0 file
        {5 * M, uint64_t{1} << 30, uint64_t{1} << 30},
        {M, 0, 0},                          // no large pages on this system
        {UINT64_MAX - 1, M, 0},             // would not fit in 64 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(large_page_length(c.length, c.minimum), c.expected) << c.length << " over " << c.minimum;
}

// Either the region lies on large pages, whole pages of the system's minimum
// size, or the request fails visibly and ordinary pages are there instead.
TEST(WindowsLargePages, RequestIsRoundedUpOrRefusedVisibly) {
    const uint64_t minimum = GetLargePageMinimum();
    RecordProperty("large_page_minimum", std::to_string(minimum));
    auto* region = static_cast<uint8_t*>(
        mem_map(nullptr, minimum + 1, READ_WRITE, PRIVATE_ANONYMOUS | MAP_LARGE_PAGES, -1, 0));
    const bool granted = !failed(region);
    RecordProperty("large_pages_granted", granted ? "yes" : "no");
    std::printf("large-page minimum %llu bytes; large-page region %s\n", static_cast<unsigned long long>(minimum),
                granted ? "granted" : "refused");
    if (minimum == 0) {
        EXPECT_FALSE(granted) << "no large pages on this system";
    }
    if (granted) {
        MEMORY_BASIC_INFORMATION info{};
        ASSERT_NE(VirtualQuery(region, &info, sizeof info), 0u);
        EXPECT_GE(info.RegionSize, 2 * minimum);
        region[2 * minimum - 1] = 0x33;
        EXPECT_EQ(mem_unmap(region, 2 * minimum), 0);
        return;
    }
    EXPECT_EQ(region, MAP_FAILED_VALUE);
    void* ordinary = mem_map(nullptr, minimum + 1, READ_WRITE, PRIVATE_ANONYMOUS, -1, 0);
    ASSERT_FALSE(failed(ordinary));
    mem_unmap(ordinary, minimum + 1);
}

// Every step that can end the sequence early (opening the token, reading its
// user, looking up the privilege) works for any user, so the first large-page
// request completes it and no later request runs it again, whatever the
// privilege's state.
TEST(WindowsLargePages, PrivilegeSequenceRunsOncePerProcess) {
    const bool attempted_before = lock_memory_privilege_attempted();
    const int runs_before = lock_memory_privilege_runs();
    for (int request = 0; request < 2; ++request) {
        void* p = mem_map(nullptr, GRANULE, READ_WRITE, PRIVATE_ANONYMOUS | MAP_LARGE_PAGES, -1, 0);
        if (!failed(p)) mem_unmap(p, GRANULE);
    }
    EXPECT_TRUE(lock_memory_privilege_attempted());
    EXPECT_EQ(lock_memory_privilege_runs(), runs_before + (attempted_before ? 0 : 1));
}

// ---- files --------------------------------------------------------------------------

// Binary mode: line ends and the old end-of-file byte go through untouched.
TEST(WindowsFiles, EveryByteValueRoundTripsAndLengthsAreExact) {
    WindowsTempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.path() + "\\bytes.bin";
    std::vector<uint8_t> bytes(4096);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);

    int fd = file_open_create(path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(file_set_length(fd, 2 * GRANULE));
    ASSERT_EQ(file_seek(fd, GRANULE), static_cast<int64_t>(GRANULE));
    ASSERT_EQ(file_write(fd, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(file_flush(fd));
    file_close(fd);

    // Opening for creation again keeps what is there.
    fd = file_open_create(path.c_str());
    ASSERT_GE(fd, 0);
    file_close(fd);
    uint64_t size = 0;
    ASSERT_TRUE(file_size(path.c_str(), &size));
    EXPECT_EQ(size, 2 * GRANULE);

    fd = file_open_read_write(path.c_str());
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> back(2 * GRANULE + 100, 0xee);
    EXPECT_EQ(file_read(fd, back.data(), back.size()), static_cast<int64_t>(2 * GRANULE)) << "stops at the end";
    file_close(fd);
    for (uint64_t i = 0; i < GRANULE; ++i) ASSERT_EQ(back[i], 0) << "grown bytes read as zero, at " << i;
    EXPECT_EQ(std::memcmp(back.data() + GRANULE, bytes.data(), bytes.size()), 0);

    file_remove(path.c_str());
    EXPECT_FALSE(file_size(path.c_str(), &size));
    EXPECT_EQ(file_open_read_write(path.c_str()), -1);
}

}  // namespace
}  // namespace orv::platform

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], orv::platform::PRINT_PATH_ARGUMENT) == 0) {
        std::fputs(orv::dag_file_path(1, orv::platform::seed_of(1)).c_str(), stdout);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
