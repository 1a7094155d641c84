// The tool's operating-system calls on Windows.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <thread>

#include "tool_os.h"

namespace orvtool {

// hardware_concurrency may return 0 when the count cannot be told; the max turns that into 1.
unsigned usable_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

std::optional<uint64_t> free_disk_bytes(const std::string& path) {
    ULARGE_INTEGER available;
    // The first output is what the calling user may still write, quotas included, not the volume's
    // whole free space.
    if (!GetDiskFreeSpaceExA(path.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
}

std::optional<MemoryHeadroom> memory_headroom() {
    MEMORYSTATUSEX status;
    // GlobalMemoryStatusEx fails unless the structure's size is filled in first.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return MemoryHeadroom{status.ullAvailPhys, "available physical memory"};
}

// The defaults stand: known is false and the counts are 0, so a caller has to look at known before
// it reads a 0 as an empty pool.
LargePages large_pages() { return {}; }

std::optional<uint64_t> set_large_page_reserve(uint64_t, std::string* reason) {
    *reason = "Windows keeps no reserve of large pages to raise";
    return std::nullopt;
}

bool may_set_large_page_reserve(std::string* why) {
    *why = "Windows keeps no reserve of large pages to raise";
    return false;
}

void lower_large_page_reserve_now(uint64_t) {}

bool is_terminal(int fd) { return _isatty(fd) != 0; }

unsigned terminal_columns(int) { return 80; }

void write_error_now(const char* text, size_t length) { _write(2, text, static_cast<unsigned>(length)); }

void* library_open(const std::string& path, std::string* reason) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) *reason = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(library);
}

void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string executable_path() {
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A path that does not fit is cut and reported as n == MAX_PATH, so that value counts as a
    // failure, not as a shortened path.
    if (n == 0 || n == MAX_PATH) return {};
    return std::string(buffer, n);
}

namespace {

std::atomic<int> g_stop_requests{0};
std::atomic<StopSignal> g_first_stop{StopSignal::none};
std::atomic<StopRequestScope::OnRequest> g_on_request{nullptr};

// On a thread of the console's.
BOOL WINAPI on_console_event(DWORD event) {
    StopSignal signal = StopSignal::none;
    switch (event) {
        case CTRL_C_EVENT: signal = StopSignal::interrupt; break;
        case CTRL_BREAK_EVENT: signal = StopSignal::terminate; break;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT: signal = StopSignal::hangup; break;
        // A logoff reaches a console process in the background too, whoever
        // logs off: no reason to stop.
        default: return FALSE;
    }
    StopSignal none = StopSignal::none;
    // Succeeds only while the kind is still none. Ctrl-C and then Ctrl-Break leave interrupt here
    // and a count of 2, while on_request gets interrupt first and terminate second. The kind is
    // stored before the count rises, so a loop that sees a non-zero count also finds the kind.
    g_first_stop.compare_exchange_strong(none, signal);
    g_stop_requests.fetch_add(1);
    // One load into a local: the scope's destructor may store null from another thread between the
    // test and the call.
    if (const StopRequestScope::OnRequest on_request = g_on_request.load()) on_request(signal);
    // After these Windows ends the process once the handler returns: the
    // command's stop, on its own threads, ends it first, within the few
    // seconds Windows gives.
    if (signal == StopSignal::hangup)
        for (;;) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

StopRequestScope::StopRequestScope(OnRequest on_request) {
    // The state is reset before the handler is registered; the other way round, an event arriving
    // in between would be wiped out.
    g_stop_requests.store(0);
    g_first_stop.store(StopSignal::none);
    g_on_request.store(on_request);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequestScope::~StopRequestScope() {
    // Unregistered before the callback is cleared, so later events no longer reach it. The count
    // and the first kind are left for the command to read.
    SetConsoleCtrlHandler(on_console_event, FALSE);
    g_on_request.store(nullptr);
}

// Nothing is blocked here, as console events do not interrupt the calling thread; before_ is only
// zeroed.
StopSignalsHeld::StopSignalsHeld() : before_{} {}
StopSignalsHeld::~StopSignalsHeld() = default;

const std::atomic<int>& stop_requests() { return g_stop_requests; }

StopSignal first_stop_signal() { return g_first_stop.load(); }

// The names follow the mapping in on_console_event; none falls to the default, "Ctrl-C".
const char* stop_signal_name(StopSignal signal) {
    switch (signal) {
        case StopSignal::terminate: return "Ctrl-Break";
        case StopSignal::hangup: return "the console's close";
        default: return "Ctrl-C";
    }
}

// GetCurrentThread gives a pseudo-handle that means the calling thread and needs no closing.
bool lower_thread_priority() { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST) != 0; }

bool lower_thread_priority_to_idle() { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE) != 0; }

}  // namespace orvtool
