// Temporary directories and environment changes for the Windows tests.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orv::testing {

// A fresh directory under the user's temporary directory, removed with
// everything in it.
class WindowsTempDir {
public:
    WindowsTempDir() {
        char base[MAX_PATH + 1];
        const DWORD n = GetTempPathA(sizeof base, base);
        if (n == 0 || n > MAX_PATH) return;
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            const std::string candidate = std::string(base) + "orvandelix-" + std::to_string(GetCurrentProcessId()) +
                                          "-" + std::to_string(GetTickCount() + attempt);
            if (CreateDirectoryA(candidate.c_str(), nullptr)) {
                path_ = candidate;
                return;
            }
        }
    }
    ~WindowsTempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    WindowsTempDir(const WindowsTempDir&) = delete;
    WindowsTempDir& operator=(const WindowsTempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    // Without a trailing backslash.
    const std::string& path() const { return path_; }

    uint64_t free_bytes() const {
        ULARGE_INTEGER available;
        if (!GetDiskFreeSpaceExA(path_.c_str(), &available, nullptr, nullptr)) return 0;
        return available.QuadPart;
    }

private:
    std::string path_;
};

// Sets or removes an environment variable of the C runtime (and the process)
// for the life of the object. The runtime cannot hold an empty value: setting
// "" removes the variable.
class WindowsScopedEnv {
public:
    WindowsScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        _putenv_s(name, value != nullptr ? value : "");
    }
    ~WindowsScopedEnv() { _putenv_s(name_.c_str(), had_ ? old_.c_str() : ""); }
    WindowsScopedEnv(const WindowsScopedEnv&) = delete;
    WindowsScopedEnv& operator=(const WindowsScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

}  // namespace orv::testing
