// A file of three view granules of known bytes, open for reading and
// writing, for tests of file views (a view starts on a granule: the page
// size on Linux, the 64 KiB allocation granularity on Windows). It is made
// the way the load makes a DAG file: created exclusively in an open directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace orv::testing {

#ifdef _WIN32
constexpr uint64_t VIEW_GRANULE = 64 * 1024;
#else
constexpr uint64_t VIEW_GRANULE = 4096;
#endif

class ScratchFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_EQ(platform::directory_open(dir_.path().c_str(), platform::DirectoryOrigin::DAG_DIRECTORY, &directory_),
                  0);
        path_ = dir_.path() + platform::path_separator() + "view.bin";
        bytes_.resize(3 * VIEW_GRANULE);
        for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_EQ(platform::file_create_exclusive_at(directory_, "view.bin", &fd_), 0);
        ASSERT_EQ(platform::file_write(fd_, bytes_.data(), bytes_.size()), 0);
    }
    void TearDown() override {
        if (fd_ >= 0) platform::file_close(fd_);
        platform::directory_close(&directory_);
    }

    TempDir dir_;
    platform::DirectoryHandle directory_;
    std::string path_;
    std::vector<uint8_t> bytes_;
    int fd_ = -1;
};

}  // namespace orv::testing
