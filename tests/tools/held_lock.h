// An epoch's lock file held by the test process, as another orvandelix
// building that epoch would hold it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "storage/dag_build_lock.h"
#include "support/temp_dir.h"

namespace orvtool::testing {

class HeldLock {
public:
    HeldLock(const std::string& home, uint64_t epoch) {
        const orv::testing::ScopedEnv profile("USERPROFILE", home.c_str());
        ok_ = orv::dag_lock_file_open(epoch, &fd_) == STORAGE_OK && orv::platform::file_lock_exclusive(fd_, false) == 0;
    }
    ~HeldLock() {
        if (fd_ >= 0) orv::platform::file_close(fd_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace orvtool::testing
