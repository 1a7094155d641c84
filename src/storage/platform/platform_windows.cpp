// The platform layer on Windows: file-mapping sections for memory, the C
// runtime's descriptor-level functions for files (the DAG file opened through
// CreateFileA, so that a reparse point is never followed, then used as a C
// runtime descriptor).
#include <windows.h>
// After windows.h, which ntsecapi.h needs.
#include <ntsecapi.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform.h"
#include "windows_large_pages.h"

namespace orv::platform {
namespace {

constexpr wchar_t LOCK_MEMORY[] = L"SeLockMemoryPrivilege";
static_assert(sizeof LOCK_MEMORY == 44, "21 UTF-16 units and the terminator");

// Plain, not atomic: loads that overlap may each run the attempt.
int privilege_attempted = 0;
int privilege_runs = 0;

DWORD high_word(uint64_t value) { return static_cast<DWORD>(value >> 32); }
DWORD low_word(uint64_t value) { return static_cast<DWORD>(value); }

// _read and _write count in unsigned int; larger transfers go in pieces.
constexpr uint64_t TRANSFER_PIECE = uint64_t{1} << 30;

}  // namespace

void enable_lock_memory_privilege() {
    if (privilege_attempted) return;
    ++privilege_runs;

    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD needed = 0;
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &needed) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        CloseHandle(token);
        return;
    }
    std::vector<unsigned char> user(needed);
    if (!GetTokenInformation(token, TokenUser, user.data(), needed, &needed)) {
        CloseHandle(token);
        return;
    }
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    // Granting the right needs an administrator; without it the enabling
    // below still works for a user who already holds the right.
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    if (LsaOpenPolicy(nullptr, &attributes, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES, &policy) == 0) {
        LSA_UNICODE_STRING right{42, 44, const_cast<PWSTR>(LOCK_MEMORY)};
        LsaAddAccountRights(policy, sid, &right, 1);
        LsaClose(policy);
    }

    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    LUID lock_memory;
    if (!LookupPrivilegeValueW(nullptr, LOCK_MEMORY, &lock_memory)) {
        CloseHandle(token);
        return;
    }
    TOKEN_PRIVILEGES enable{};
    enable.PrivilegeCount = 1;
    enable.Privileges[0].Luid = lock_memory;
    enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // A refusal shows as a failed large-page section, which the caller handles.
    AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr, nullptr);
    CloseHandle(token);
    privilege_attempted = 1;
}

bool lock_memory_privilege_attempted() { return privilege_attempted != 0; }

int lock_memory_privilege_runs() { return privilege_runs; }

uint64_t large_page_length(uint64_t length, uint64_t minimum) {
    if (minimum == 0) return 0;
    const uint64_t pages = length / minimum + (length % minimum != 0);
    if (pages > UINT64_MAX / minimum) return 0;
    return pages * minimum;
}

void* mem_map(void*, uint64_t length, uint32_t prot, uint32_t flags, int fd, uint64_t offset) {
    if ((prot & ~(MEM_PROT_READ | MEM_PROT_WRITE | MEM_PROT_EXEC)) != 0) return MAP_FAILED_VALUE;
    const bool anonymous = (flags & MEM_MAP_ANONYMOUS) != 0;
    if (fd == -1 && (offset != 0 || !anonymous)) return MAP_FAILED_VALUE;
    if (fd != -1 && anonymous) return MAP_FAILED_VALUE;

    const bool write = (prot & MEM_PROT_WRITE) != 0;
    const bool execute = (prot & MEM_PROT_EXEC) != 0;
    DWORD protection = PAGE_READONLY;
    if (write) protection = execute ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
    else if (execute) protection = (prot & MEM_PROT_READ) ? PAGE_EXECUTE_READ : PAGE_EXECUTE;

    const bool large_pages = (flags & MAP_LARGE_PAGES) == MAP_LARGE_PAGES;
    if (large_pages) {
        enable_lock_memory_privilege();
        length = large_page_length(length, GetLargePageMinimum());
        if (length == 0) return MAP_FAILED_VALUE;
        protection |= MAP_LARGE_PAGES;  // SEC_COMMIT | SEC_LARGE_PAGES
    }

    HANDLE file = INVALID_HANDLE_VALUE;  // a section backed by the paging file
    if (fd != -1) {
        // A bad descriptor also gives INVALID_HANDLE_VALUE, which would
        // silently map paging-file memory instead of the file.
        file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
        if (file == INVALID_HANDLE_VALUE) return MAP_FAILED_VALUE;
    }
    const uint64_t end = offset + length;
    if (end < offset) return MAP_FAILED_VALUE;
    HANDLE section = CreateFileMappingA(file, nullptr, protection, high_word(end), low_word(end), nullptr);
    if (section == nullptr) return MAP_FAILED_VALUE;

    DWORD access = write ? FILE_MAP_WRITE : FILE_MAP_READ;
    if (execute) access |= FILE_MAP_EXECUTE;
    if (flags & MEM_MAP_PRIVATE) access |= FILE_MAP_COPY;
    if (large_pages) access |= FILE_MAP_LARGE_PAGES;
    void* view = MapViewOfFile(section, access, high_word(offset), low_word(offset), static_cast<SIZE_T>(length));
    // The view keeps the section alive.
    CloseHandle(section);
    return view != nullptr ? view : MAP_FAILED_VALUE;
}

int mem_unmap(void* address, uint64_t) { return UnmapViewOfFile(address) ? 0 : -1; }

namespace {

constexpr DWORD NOT_A_PLAIN_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

std::string entry_path(const DirectoryHandle& directory, const char* name) {
    return directory.path + '\\' + name;
}

// A handle from CreateFileA as a C runtime descriptor (binary, not
// inherited), so the rest of the file calls work on it; the descriptor owns
// the handle.
int descriptor_of(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) return -1;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

// FILE_FLAG_OPEN_REPARSE_POINT: a symlink or junction is opened as itself,
// never followed; the caller refuses it after the open.
HANDLE open_file_handle(const std::string& path, DWORD disposition) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

bool directory_open(const char* path, DirectoryOrigin origin, DirectoryHandle* directory) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES && origin == DirectoryOrigin::DAG_DIRECTORY) {
        CreateDirectoryA(path, nullptr);
        attributes = GetFileAttributesA(path);
    }
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    // Held without FILE_SHARE_DELETE for the whole load: the directory cannot
    // be renamed or replaced while the load names entries under its path.
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(handle);
        return false;
    }
    directory->native = reinterpret_cast<intptr_t>(handle);
    directory->path = path;
    return true;
}

void directory_close(DirectoryHandle* directory) {
    if (directory->native != -1) CloseHandle(reinterpret_cast<HANDLE>(directory->native));
    directory->native = -1;
}

EntryKind directory_entry(const DirectoryHandle& directory, const char* name, uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(entry_path(directory, name).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryKind::ABSENT : EntryKind::OTHER;
    }
    // The attributes of a symlink or junction are its own, not its target's.
    if ((data.dwFileAttributes & NOT_A_PLAIN_FILE) != 0) return EntryKind::OTHER;
    *size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return EntryKind::REGULAR;
}

int file_open_read_write_at(const DirectoryHandle& directory, const char* name) {
    return descriptor_of(open_file_handle(entry_path(directory, name), OPEN_EXISTING));
}

// CREATE_NEW is what _O_CREAT | _O_EXCL asks for: it fails on any existing
// name, a dangling symlink included.
int file_create_exclusive_at(const DirectoryHandle& directory, const char* name) {
    return descriptor_of(open_file_handle(entry_path(directory, name), CREATE_NEW));
}

// DeleteFileA removes a symlink itself, not its target, and refuses a
// directory (and a junction, which is one).
bool entry_remove(const DirectoryHandle& directory, const char* name) {
    if (DeleteFileA(entry_path(directory, name).c_str())) return true;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND;
}

bool file_trusted(int fd, uint64_t* size) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    *size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return (info.dwFileAttributes & NOT_A_PLAIN_FILE) == 0 && info.nNumberOfLinks == 1;
}

bool file_size(const char* path, uint64_t* size) {
    struct _stat64 st;
    if (_stat64(path, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Not inherited by child processes, as O_CLOEXEC on Linux.
int file_open_create(const char* path) {
    return _open(path, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int file_open_read_write(const char* path) { return _open(path, _O_RDWR | _O_BINARY | _O_NOINHERIT); }

int64_t file_read(int fd, void* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const auto piece = static_cast<unsigned>(std::min(length - done, TRANSFER_PIECE));
        const int n = _read(fd, static_cast<char*>(buffer) + done, piece);
        if (n < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t file_write(int fd, const void* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const auto piece = static_cast<unsigned>(std::min(length - done, TRANSFER_PIECE));
        const int n = _write(fd, static_cast<const char*>(buffer) + done, piece);
        if (n <= 0) return done > 0 ? static_cast<int64_t>(done) : -1;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t file_seek(int fd, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
    return _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET);
}

// _chsize_s gives the file its clusters when it grows it, and fails when the
// volume lacks the space.
bool file_set_length(int fd, uint64_t length) {
    if (length > static_cast<uint64_t>(INT64_MAX)) return false;
    return _chsize_s(fd, static_cast<__int64>(length)) == 0;
}

bool file_flush(int fd) { return _commit(fd) == 0; }

// The system writes dirty pages behind on its own; there is no call that
// starts it for a range and returns.
void file_start_writeback(int, uint64_t, uint64_t) {}

void file_close(int fd) { _close(fd); }

void file_remove(const char* path) { std::remove(path); }

void make_directory(const char* path) { _mkdir(path); }

// An empty USERPROFILE is used as it is: the directory then lies at the root
// of the current drive.
std::optional<std::string> user_base_directory() {
    const char* value = std::getenv("USERPROFILE");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

char path_separator() { return '\\'; }

void* aligned_allocate(size_t alignment, size_t size) { return _aligned_malloc(size, alignment); }

void aligned_release(void* memory) { _aligned_free(memory); }

// Windows has large pages only for memory committed with them up front, under
// the lock-memory privilege; heap memory cannot ask for them afterwards.
void advise_large_pages(void*, size_t) {}

void sleep_ms(uint32_t milliseconds) { Sleep(milliseconds); }

bool thread_start(ThreadHandle* handle, void* (*routine)(void*), void* argument) {
    return pthread_create(handle, nullptr, routine, argument) == 0;
}

void thread_join(ThreadHandle handle) { pthread_join(handle, nullptr); }

}  // namespace orv::platform
