// The kernel's reserve of 2 MiB pages and its account of a mapping's pages.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace orv::testing {

// The page size the kernel uses for the mapping that holds address.
inline uint64_t kernel_page_kib(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto target = reinterpret_cast<uintptr_t>(address);
    while (std::getline(smaps, line)) {
        uintptr_t lo, hi;
        char dash;
        std::istringstream range(line);
        if (line.find('-') != std::string::npos && (range >> std::hex >> lo >> dash >> hi) && dash == '-' &&
            line.find(':') > line.find(' ')) {
            inside = target >= lo && target < hi;
        } else if (inside && line.rfind("KernelPageSize:", 0) == 0) {
            return std::stoull(line.substr(15));
        }
    }
    return 0;
}

// Sets the kernel's reserve of 2 MiB pages and restores it afterwards.
class HugePageReserve {
public:
    explicit HugePageReserve(uint64_t pages) {
        std::ifstream("/proc/sys/vm/nr_hugepages") >> old_;
        std::ofstream("/proc/sys/vm/nr_hugepages") << pages;
        std::ifstream("/proc/sys/vm/nr_hugepages") >> now_;
    }
    ~HugePageReserve() { std::ofstream("/proc/sys/vm/nr_hugepages") << old_; }
    uint64_t pages() const { return now_; }

private:
    uint64_t old_ = 0, now_ = 0;
};

}  // namespace orv::testing
