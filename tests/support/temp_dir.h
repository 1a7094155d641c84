// A fresh directory for a test's files, removed with everything in it.
#pragma once

#ifdef _WIN32

// Windows has its own: a directory under GetTempPath, variables set through
// the C runtime.
#include "support/windows_test_support.h"

namespace orv::testing {
using TempDir = WindowsTempDir;
using ScopedEnv = WindowsScopedEnv;
}  // namespace orv::testing

#else

#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orv::testing {

class TempDir {
public:
    TempDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/orvandelix-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // Free bytes on the directory's file system.
    uint64_t free_bytes() const {
        struct statvfs vfs;
        if (statvfs(path_.c_str(), &vfs) != 0) return 0;
        return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }

private:
    std::string path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

}  // namespace orv::testing

#endif  // _WIN32
