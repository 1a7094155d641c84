// What the tool asks of the operating system, and nothing else in tools/
// knows which system it runs on: the machine around a load (processors,
// disk, memory, large pages), the terminal, loading the library, the
// requests to stop (Ctrl-C, SIGTERM, SIGHUP).
// One implementation per system: tool_os_posix.cpp (Linux) and
// tool_os_windows.cpp.
#pragma once

#include <atomic>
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
// Whether this process may set that pool (Linux: as root); when not, why,
// in words that follow "cannot raise the reserve: ".
bool may_set_large_page_reserve(std::string* why);
// Lowers the pool by pages (never below 0) from a stop request's handler:
// async-signal-safe calls only, nothing said when it fails.
void lower_large_page_reserve_now(uint64_t pages);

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

// ---- stop requests --------------------------------------------------------------

// What asked the tool to stop. Linux: SIGINT (Ctrl-C), SIGTERM (kill,
// timeout, a service manager), SIGHUP (the terminal gone). Windows: Ctrl-C,
// Ctrl-Break, and the console's close or a shutdown (hangup).
enum class StopSignal { none, interrupt, terminate, hangup };

// While one lives, each of those signals no longer ends the process: it is
// counted as a request to stop, the first one's kind is kept, and then
// on_request (when given) runs with the kind of the one that came. The
// handling before comes back when the scope goes; its counts stay readable.
// pre: no other one lives.
// on_request runs as a signal handler (Linux) or on a thread of the
// console's (Windows), so it may only store to lock-free atomics, call
// write_error_now and std::_Exit. After the console's close or a shutdown
// Windows ends the process when the handler returns, and within a few
// seconds in any case: there the handler returns only with the process's end.
// A SIGHUP the process was started ignoring (nohup) stays ignored; SIGINT
// and SIGTERM are taken however the process was started.
class StopRequestScope {
public:
    using OnRequest = void (*)(StopSignal signal);
    explicit StopRequestScope(OnRequest on_request = nullptr);
    ~StopRequestScope();
    StopRequestScope(const StopRequestScope&) = delete;
    StopRequestScope& operator=(const StopRequestScope&) = delete;
};

// While one lives, the calling thread takes none of those signals: one that
// comes waits for its end (Linux; Windows' console events come on a thread
// of their own), so that a handler never sees a change half made.
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    alignas(8) unsigned char before_[128];  // the thread's signal mask
};

// The requests since the last StopRequestScope began, from any thread (a
// loop that polls it ends at a non-zero count).
const std::atomic<int>& stop_requests();
// The first one's kind; none before one came.
StopSignal first_stop_signal();
// What the system calls it: "SIGTERM" (Linux), "Ctrl-Break" (Windows), ...;
// a string literal, for a handler too.
const char* stop_signal_name(StopSignal signal);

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
