// The base directory of a benchmark run's DAG files: a fresh directory under
// $ORVANDELIX_BENCH_DIR (else the current directory; choose a real disk, not
// a tmpfs, where a flush costs nothing), named to the library through
// USERPROFILE, and removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace orv::bench {

class BenchDirectory {
public:
    explicit BenchDirectory(const char* prefix) {
        const char* parent = std::getenv("ORVANDELIX_BENCH_DIR");
        std::string name = (parent != nullptr && parent[0] != '\0') ? std::string(parent)
                                                                    : std::filesystem::current_path().string();
        name += std::string("/") + prefix + ".XXXXXX";
        if (mkdtemp(name.data()) == nullptr) return;
        path_ = name;
        setenv("USERPROFILE", path_.c_str(), 1);
    }
    ~BenchDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    BenchDirectory(const BenchDirectory&) = delete;
    BenchDirectory& operator=(const BenchDirectory&) = delete;

    bool ready() const { return !path_.empty(); }

private:
    std::string path_;
};

}  // namespace orv::bench
