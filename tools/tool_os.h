// What the tool asks of the operating system, and nothing else in tools/
// knows which system it runs on: the machine around a load (processors,
// disk, memory, large pages), the terminal, loading the library, Ctrl-C.
// One implementation per system: tool_os_posix.cpp (Linux) and
// tool_os_windows.cpp.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvtool {

// ---- the machine --------------------------------------------------------------

// Processors this process may run on (its affinity mask on Linux), at least 1.
unsigned usable_processors();

// pre: path names an existing directory (or file). Bytes an unprivileged
// writer can still put on the file system holding it; nothing when it cannot
// be told.
std::optional<uint64_t> free_disk_bytes(const std::string& path);

// Memory a new region of the process can get, and what limits it.
struct MemoryHeadroom {
    uint64_t bytes = 0;
    std::string source;  // "MemAvailable", "the address-space limit (ulimit -v)", ...
};
std::optional<MemoryHeadroom> memory_headroom();

// The system's pool of default-size large pages (unknown on Windows, where
// large pages come from no reserved pool).
struct LargePages {
    bool known = false;
    uint64_t page_bytes = 0;
    uint64_t reserved = 0;  // nr_hugepages
    uint64_t free = 0;      // HugePages_Free
};
LargePages large_pages();

// Sets the size of that pool to pages (Linux: /proc/sys/vm/nr_hugepages, as
// root). The system may grant fewer than asked: returns the size it holds
// afterwards, or nothing with the reason when the pool cannot be set.
std::optional<uint64_t> set_large_page_reserve(uint64_t pages, std::string* reason);

// ---- the terminal ---------------------------------------------------------------

bool is_terminal(int fd);
// Width of the terminal on fd, or 80 when it cannot be told.
unsigned terminal_columns(int fd);

// Writes to standard error at once, without the C library's buffers or
// locks: the one output an interrupt handler may make.
void write_error_now(const char* text, size_t length);

// ---- the library ----------------------------------------------------------------

// pre: path is not empty. Loads a shared library and resolves its own
// references at once, keeping its symbols out of the tool's namespace.
// Returns its handle, or null with the system's reason in *reason. A
// library loaded once stays loaded until the process ends.
void* library_open(const std::string& path, std::string* reason);
// pre: library came from library_open. The address of an exported symbol,
// or null.
void* library_symbol(void* library, const char* name);

// The running executable's path, or "" when it cannot be told.
std::string executable_path();

// ---- Ctrl-C ---------------------------------------------------------------------

// While one lives, Ctrl-C calls handler instead of ending the process; the
// handling before comes back when it goes. The handler runs as a signal
// handler (Linux) or on a thread of the console's (Windows), so it may only
// set a volatile std::sig_atomic_t, call write_error_now and std::_Exit.
class InterruptHandlerScope {
public:
    using Handler = void (*)(int);
    explicit InterruptHandlerScope(Handler handler) : previous_(std::signal(SIGINT, handler)) {}
    ~InterruptHandlerScope() { std::signal(SIGINT, previous_); }
    InterruptHandlerScope(const InterruptHandlerScope&) = delete;
    InterruptHandlerScope& operator=(const InterruptHandlerScope&) = delete;

private:
    Handler previous_;
};

// ---- background work ------------------------------------------------------------

// Lowers the calling thread's scheduling priority to the lowest an
// unprivileged user can set, for work that must not slow the search: Linux
// nice 19 for this thread alone, which threads it starts afterwards inherit;
// Windows THREAD_PRIORITY_LOWEST, which threads it starts do NOT inherit.
// On Linux it cannot be raised again without privileges: meant for a thread
// of its own. false when refused.
bool lower_thread_priority();

// Puts the calling thread below every thread at a normal priority, for work
// that may wait while the search holds every processor (the API server):
// Linux SCHED_IDLE (nice 19 where that is refused), which it cannot leave
// again without privileges; Windows THREAD_PRIORITY_IDLE. false when both
// are refused.
bool lower_thread_priority_to_idle();

}  // namespace orvtool
