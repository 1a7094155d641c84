// Bytes the system could give a new region now, as `mine` reckons them for
// a preload from MemAvailable (a test's own address space has no limit).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace orvtool::testing {

inline uint64_t available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        uint64_t kib = 0;
        meminfo >> kib;
        if (key == "MemAvailable:") return kib << 10;
        meminfo.ignore(1 << 10, '\n');
    }
    return 0;
}

}  // namespace orvtool::testing
