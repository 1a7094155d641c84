// The kernel's reserve of 2 MiB pages and its account of a mapping's pages.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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

// Set in the environment, it keeps the tests off the kernel's reserve (a
// developer's machine whose reserve is in use, the stress script's runs).
inline constexpr const char* KEEP_HUGE_PAGES_VARIABLE = "ORVANDELIX_TESTS_KEEP_HUGE_PAGES";

// The free pages of the reserve (HugePages_Free), 0 when it cannot be read.
inline uint64_t free_huge_pages() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line))
        if (line.rfind("HugePages_Free:", 0) == 0) return std::stoull(line.substr(15));
    return 0;
}

// Sets the kernel's reserve of 2 MiB pages so that the given number of
// them are free, beside any that other processes hold, and restores it
// afterwards.
class HugePageReserve {
public:
    // Why this process may not change the reserve, or "" when it may.
    static std::string unavailable() {
        if (geteuid() != 0) return "changing the huge page reserve needs root";
        const char* keep = std::getenv(KEEP_HUGE_PAGES_VARIABLE);
        if (keep != nullptr && *keep != '\0') return std::string(KEEP_HUGE_PAGES_VARIABLE) + " is set";
        return "";
    }

    // Callers check unavailable() first; without the right it changes nothing.
    explicit HugePageReserve(uint64_t pages) {
        std::ifstream("/proc/sys/vm/nr_hugepages") >> old_;
        now_ = free_huge_pages();
        if (!unavailable().empty()) return;
        changed_ = true;
        const uint64_t held = old_ > now_ ? old_ - now_ : 0;  // in use elsewhere
        std::ofstream("/proc/sys/vm/nr_hugepages") << held + pages;
        now_ = free_huge_pages();
    }
    ~HugePageReserve() {
        if (changed_) std::ofstream("/proc/sys/vm/nr_hugepages") << old_;
    }
    // The free pages once set: what a test may count on.
    uint64_t pages() const { return now_; }

private:
    uint64_t old_ = 0, now_ = 0;
    bool changed_ = false;
};

}  // namespace orv::testing
