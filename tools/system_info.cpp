/*
 * Answers questions about the machine: processors, free disk and memory, large pages and the
 * terminal. On Linux the memory figures come from text fields under /proc, read through one shared
 * parser; on Windows they come from system calls. Nothing is cached, so every call sees the
 * current state. What cannot be told comes back as an empty optional, a default or an unset known
 * flag, not as an exception raised here.
 */
#include "system_info.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace orvtool {
namespace {

#ifndef _WIN32
// A "Name:  123 kB" field of a /proc file, in bytes.
std::optional<uint64_t> proc_field(const char* file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The colon makes the whole name match, so a longer field name that merely begins with it
        // is passed over.
        if (line.rfind(name + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(name.size() + 1));
        uint64_t value = 0;
        std::string unit;
        if (!(fields >> value)) return std::nullopt;
        fields >> unit;
        // "Hugepagesize: 2048 kB" gives 2097152; HugePages_Free is a plain count without a unit,
        // so it is returned unscaled.
        return unit == "kB" ? value * 1024 : value;
    }
    return std::nullopt;
}
#endif

}  // namespace

unsigned usable_processors() {
#ifndef _WIN32
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<uint64_t> free_disk_bytes(const std::string& path) {
#ifdef _WIN32
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExA(path.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
#else
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail leaves out the blocks kept for root and is counted in f_frsize units; the cast
    // makes the product 64 bits wide.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
#endif
}

std::optional<MemoryHeadroom> memory_headroom() {
#ifdef _WIN32
    MEMORYSTATUSEX status;
    // The call fails unless the size is set first.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return MemoryHeadroom{status.ullAvailPhys, "available physical memory"};
#else
    const std::optional<uint64_t> available = proc_field("/proc/meminfo", "MemAvailable");
    if (!available) return std::nullopt;
    // Reserved large pages are not in MemAvailable, but the region may lie
    // on them.
    const LargePages pages = large_pages();
    // With no known pool both factors are 0 and add nothing; 100 free pages of 2 MiB add 200 MiB.
    MemoryHeadroom headroom{*available + pages.free * pages.page_bytes, "MemAvailable"};
    if (pages.free != 0) headroom.source = "MemAvailable and free large pages";
    // An address-space limit counts what the process has mapped already.
    rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
        const uint64_t used = proc_field("/proc/self/status", "VmSize").value_or(0);
        // A limit can be lowered beneath what is already mapped, where the unsigned subtraction
        // would wrap to a huge value.
        const uint64_t left = cap > used ? cap - used : 0;
        if (left < headroom.bytes) headroom = {left, "the address-space limit (ulimit -v)"};
    }
    return headroom;
#endif
}

LargePages large_pages() {
    LargePages pages;
#ifndef _WIN32
    const std::optional<uint64_t> size = proc_field("/proc/meminfo", "Hugepagesize");
    const std::optional<uint64_t> free = proc_field("/proc/meminfo", "HugePages_Free");
    uint64_t reserved = 0;
    std::ifstream nr("/proc/sys/vm/nr_hugepages");
    // All three values or none: a partial read leaves known false and the counts 0, which
    // memory_headroom relies on.
    if (size && free && (nr >> reserved)) pages = {true, *size, reserved, *free};
#endif
    return pages;
}

bool is_terminal(int fd) {
#ifdef _WIN32
    return _isatty(fd) != 0;
#else
    return isatty(fd) != 0;
#endif
}

unsigned terminal_columns(int fd) {
#ifndef _WIN32
    winsize size;
    // The call can succeed and still report 0 columns, so that also falls through to 80.
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#else
    (void)fd;
#endif
    return 80;
}

}  // namespace orvtool
