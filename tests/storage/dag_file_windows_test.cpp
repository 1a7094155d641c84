// DAG file names and the DAG directory on Windows: from USERPROFILE alone,
// with backslashes; naming a path makes nothing, the directory step does.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/epoch_params.h"
#include "host_support/host_support.h"
#include "storage/dag_file.h"
#include "support/windows_test_support.h"

namespace orv {
namespace {

using testing::WindowsScopedEnv;
using testing::WindowsTempDir;

// A run of the test program that prints dag_file_path for epoch 1 and exits.
constexpr char PRINT_PATH_ARGUMENT[] = "--print-epoch1-dag-path";

Hash256 seed_of(uint64_t epoch) {
    Hash256 seed;
    seed_hash_of_block(epoch * EPOCH_LENGTH, &seed);
    return seed;
}

TEST(WindowsDagFilePath, BackslashPathUnderUserProfileAndNothingMade) {
    WindowsTempDir base;
    ASSERT_TRUE(base.ok());
    WindowsScopedEnv profile("USERPROFILE", base.path().c_str());
    const std::string directory = base.path() + "\\.tindleharrow";
    EXPECT_EQ(dag_directory(), directory);
    EXPECT_EQ(dag_file_path(0, seed_of(0)), directory + "\\vesparin_0000_0000000000000000.dat");
    EXPECT_EQ(dag_file_path(1, seed_of(1)), directory + "\\vesparin_0001_63e5f30e16932f36.dat");
    EXPECT_EQ(dag_file_path(2, seed_of(2)), directory + "\\vesparin_0002_d9612d9456c24982.dat");
    EXPECT_FALSE(std::filesystem::exists(directory)) << "naming the path has no side effect";
}

// HOME means nothing on Windows: without USERPROFILE the file is a bare name.
TEST(WindowsDagFilePath, UnsetUserProfileGivesTheBareNameAndNoDirectory) {
    WindowsTempDir cwd, home;
    ASSERT_TRUE(cwd.ok() && home.ok());
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    {
        WindowsScopedEnv profile("USERPROFILE", nullptr), home_env("HOME", home.path().c_str());
        EXPECT_FALSE(dag_directory().has_value());
        EXPECT_EQ(dag_file_path(1, seed_of(1)), "vesparin_0001_63e5f30e16932f36.dat");
        std::string error;
        EXPECT_EQ(dag_directory_prepare(&error), STORAGE_OK) << error;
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
    EXPECT_EQ(std::filesystem::exists(root_directory), existed) << "naming the path has no side effect";
}

// Long bases are kept whole: a cut path could make two epochs share a file.
TEST(WindowsDagFilePath, LongUserProfileIsNeverCut) {
    const std::string long_base = "C:\\nonexistent\\" + std::string(400, 'x');
    WindowsScopedEnv profile("USERPROFILE", long_base.c_str());
    EXPECT_EQ(dag_file_path(3, Hash256{}), long_base + "\\.tindleharrow\\vesparin_0003_0000000000000000.dat");
}

// The load's directory step, on its own: it makes the one level under
// USERPROFILE, and refuses what it must not work in.
TEST(WindowsDagDirectory, PrepareMakesTheDirectoryAndRefusesAFileInItsPlace) {
    WindowsTempDir base;
    ASSERT_TRUE(base.ok());
    WindowsScopedEnv profile("USERPROFILE", base.path().c_str());
    const std::string directory = base.path() + "\\.tindleharrow";
    std::string error;
    ASSERT_EQ(dag_directory_prepare(&error), STORAGE_OK) << error;
    EXPECT_TRUE(std::filesystem::is_directory(directory));
    EXPECT_EQ(dag_directory_prepare(&error), STORAGE_OK) << "an existing directory will do: " << error;

    std::filesystem::remove(directory);
    { std::FILE* f = std::fopen(directory.c_str(), "wb"); ASSERT_NE(f, nullptr); std::fclose(f); }
    EXPECT_NE(dag_directory_prepare(&error), STORAGE_OK);
    EXPECT_NE(error.find(directory), std::string::npos) << error;
    EXPECT_EQ(dag_file_state(0, nullptr), DagFileState::unsafe);
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], orv::PRINT_PATH_ARGUMENT) == 0) {
        std::fputs(orv::dag_file_path(1, orv::seed_of(1)).c_str(), stdout);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
