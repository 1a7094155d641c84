// The test seam's limit on thread starts, the same on every system: each
// system's thread_start asks thread_start_allowed first.
#include <atomic>

#include "platform/platform_test_seam.h"

namespace orv::platform {
namespace {

// Thread starts left before thread_start refuses; negative: no limit.
std::atomic<int> thread_starts_left{-1};

}  // namespace

void thread_start_limit(int count) { thread_starts_left.store(count < 0 ? -1 : count); }

bool thread_start_allowed() {
    int left = thread_starts_left.load();
    while (left >= 0) {
        if (left == 0) return false;
        if (thread_starts_left.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}

}  // namespace orv::platform
