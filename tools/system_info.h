// What the tool asks of the machine before and around a load: processors,
// free disk and memory, the large-page pool, the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvtool {

// Processors this process may run on (its affinity mask), at least 1.
unsigned usable_processors();

// Bytes an unprivileged writer can still put on the file system holding path.
std::optional<uint64_t> free_disk_bytes(const std::string& path);

// Memory a new region of the process can get, and what limits it.
struct MemoryHeadroom {
    uint64_t bytes = 0;
    std::string source;  // "MemAvailable", "the address-space limit (ulimit -v)", ...
};
std::optional<MemoryHeadroom> memory_headroom();

// The kernel's pool of default-size large pages.
struct LargePages {
    bool known = false;
    uint64_t page_bytes = 0;
    uint64_t reserved = 0;  // nr_hugepages
    uint64_t free = 0;      // HugePages_Free
};
LargePages large_pages();

bool is_terminal(int fd);
// Width of the terminal on fd, or 80 when it cannot be told.
unsigned terminal_columns(int fd);

}  // namespace orvtool
