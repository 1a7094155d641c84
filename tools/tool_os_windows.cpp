// The tool's operating-system calls on Windows.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <thread>

#include "tool_os.h"

namespace orvtool {

unsigned usable_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

std::optional<uint64_t> free_disk_bytes(const std::string& path) {
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExA(path.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
}

std::optional<MemoryHeadroom> memory_headroom() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return MemoryHeadroom{status.ullAvailPhys, "available physical memory"};
}

LargePages large_pages() { return {}; }

std::optional<uint64_t> set_large_page_reserve(uint64_t, std::string* reason) {
    *reason = "Windows keeps no reserve of large pages to raise";
    return std::nullopt;
}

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
    if (n == 0 || n == MAX_PATH) return {};
    return std::string(buffer, n);
}

bool lower_thread_priority() { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST) != 0; }

bool lower_thread_priority_to_idle() { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE) != 0; }

}  // namespace orvtool
