// The platform layer on Windows: file-mapping sections for memory, the C
// runtime's descriptor-level functions for files (the DAG file opened through
// CreateFileA, so that a reparse point is never followed, then used as a C
// runtime descriptor).
#include <windows.h>
// After windows.h, which ntsecapi.h needs.
#include <ntsecapi.h>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_test_seam.h"
#include "platform/wake_native.h"

namespace orv::platform {
namespace {

constexpr wchar_t LOCK_MEMORY[] = L"SeLockMemoryPrivilege";
static_assert(sizeof LOCK_MEMORY == 44, "21 UTF-16 units and the terminator");

// SEC_COMMIT | SEC_LARGE_PAGES: the section protection bits of a large-page region.
constexpr DWORD LARGE_PAGE_SECTION = 0x88000000;
static_assert(LARGE_PAGE_SECTION == (SEC_COMMIT | SEC_LARGE_PAGES));

// The privilege sequence's progress in this process. Loads of two epochs may
// run at once: one of them runs the sequence, the others wait for its end.
enum PrivilegeState : int { NOT_TRIED, RUNNING, DONE };
std::atomic<int> privilege_state{NOT_TRIED};
std::atomic<int> privilege_runs{0};

DWORD high_word(uint64_t value) { return static_cast<DWORD>(value >> 32); }
DWORD low_word(uint64_t value) { return static_cast<DWORD>(value); }

// _read and _write count in unsigned int; larger transfers go in pieces.
constexpr uint64_t TRANSFER_PIECE = uint64_t{1} << 30;

// The C runtime's error of the call that just failed, never 0.
int last_errno() { return errno != 0 ? errno : EIO; }

// Gives the current user the right to lock memory and enables the privilege
// in the process token. True when the sequence reached its end, whatever the
// privilege's state then (a refusal shows as a failed large-page section).
bool run_privilege_sequence() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD needed = 0;
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &needed) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        CloseHandle(token);
        return false;
    }
    std::vector<unsigned char> user(needed);
    if (!GetTokenInformation(token, TokenUser, user.data(), needed, &needed)) {
        CloseHandle(token);
        return false;
    }
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    // Granting the right needs an administrator, and it is a lasting change
    // to the local security policy that takes effect at the next logon;
    // without it the enabling below still works for a user who already holds
    // the right.
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    if (LsaOpenPolicy(nullptr, &attributes, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES, &policy) == 0) {
        LSA_UNICODE_STRING right{42, 44, const_cast<PWSTR>(LOCK_MEMORY)};
        LsaAddAccountRights(policy, sid, &right, 1);
        LsaClose(policy);
    }

    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    LUID lock_memory;
    if (!LookupPrivilegeValueW(nullptr, LOCK_MEMORY, &lock_memory)) {
        CloseHandle(token);
        return false;
    }
    TOKEN_PRIVILEGES enable{};
    enable.PrivilegeCount = 1;
    enable.Privileges[0].Luid = lock_memory;
    enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr, nullptr);
    CloseHandle(token);
    return true;
}

// Runs the privilege sequence once per process once it has reached its end;
// a sequence that ended early leaves the next large-page request to try again.
void enable_lock_memory_privilege() {
    for (;;) {
        int state = privilege_state.load(std::memory_order_acquire);
        if (state == DONE) return;
        if (state == NOT_TRIED && privilege_state.compare_exchange_strong(state, RUNNING, std::memory_order_acq_rel)) {
            privilege_runs.fetch_add(1, std::memory_order_relaxed);
            privilege_state.store(run_privilege_sequence() ? DONE : NOT_TRIED, std::memory_order_release);
            return;
        }
        // Another load runs it; the privilege it enables is the process's.
        Sleep(1);
    }
}

// A view of a new section over file (INVALID_HANDLE_VALUE: the paging file).
void* map_section(HANDLE file, DWORD protection, DWORD access, uint64_t offset, uint64_t size) {
    const uint64_t end = offset + size;
    if (end < offset) return nullptr;
    HANDLE section = CreateFileMappingA(file, nullptr, protection, high_word(end), low_word(end), nullptr);
    if (section == nullptr) return nullptr;
    void* view = MapViewOfFile(section, access, high_word(offset), low_word(offset), static_cast<SIZE_T>(size));
    // The view keeps the section alive.
    CloseHandle(section);
    return view;
}

}  // namespace

bool lock_memory_privilege_attempted() { return privilege_state.load() == DONE; }

int lock_memory_privilege_runs() { return privilege_runs.load(); }

void lock_memory_privilege_forget() { privilege_state.store(NOT_TRIED); }

uint64_t large_page_length(uint64_t length, uint64_t minimum) {
    if (minimum == 0) return 0;
    const uint64_t pages = length / minimum + (length % minimum != 0);
    if (pages > UINT64_MAX / minimum) return 0;
    return pages * minimum;
}

int region_alloc(uint64_t size, bool allow_large, Region* out) {
    // Private views of paging-file sections: copy-on-write, committed whole.
    constexpr DWORD PRIVATE_WRITE = FILE_MAP_WRITE | FILE_MAP_COPY;
    if (allow_large) {
        enable_lock_memory_privilege();
        // No large pages on the system (a minimum of 0) gives 0: ordinary pages then.
        const uint64_t large = large_page_length(size, GetLargePageMinimum());
        if (large != 0) {
            if (void* base = map_section(INVALID_HANDLE_VALUE, PAGE_READWRITE | LARGE_PAGE_SECTION,
                                         PRIVATE_WRITE | FILE_MAP_LARGE_PAGES, 0, large)) {
                *out = Region{base, large, true};
                return 0;
            }
        }
    }
    void* base = map_section(INVALID_HANDLE_VALUE, PAGE_READWRITE, PRIVATE_WRITE, 0, size);
    if (base == nullptr) return ENOMEM;
    *out = Region{base, size, false};
    return 0;
}

void region_free(Region* region) {
    if (region->base != nullptr) UnmapViewOfFile(region->base);
    *region = Region{};
}

int file_view_open(int fd, uint64_t offset, uint64_t size, FileView* out) {
    // A bad descriptor gives INVALID_HANDLE_VALUE, which would silently map
    // paging-file memory instead of the file.
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) return EBADF;
    // A read-only section cannot grow the file: a view past its end fails.
    void* data = map_section(file, PAGE_READONLY, FILE_MAP_READ, offset, size);
    if (data == nullptr) return EINVAL;
    *out = FileView{static_cast<const uint8_t*>(data), size};
    return 0;
}

void file_view_close(FileView* view) {
    if (view->data != nullptr) UnmapViewOfFile(view->data);
    *view = FileView{};
}

namespace {

constexpr DWORD NOT_A_PLAIN_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

std::string entry_path(const DirectoryHandle& directory, const char* name) {
    return directory.path + '\\' + name;
}

bool not_found(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The errno closest to a system error, so that a caller can tell a missing
// file from a refused, busy or full one.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_SHARING_VIOLATION: return EBUSY;
        case ERROR_LOCK_VIOLATION: return EWOULDBLOCK;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_INVALID_NAME: return EINVAL;
        case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
        default: return EIO;
    }
}

// errno_of the error of the call that just failed.
int last_error_errno() { return errno_of(GetLastError()); }

// A handle from CreateFileA as a C runtime descriptor (binary, not
// inherited), so the rest of the file calls work on it; the descriptor owns
// the handle.
int descriptor_of(HANDLE handle, int* fd) {
    if (handle == INVALID_HANDLE_VALUE) return last_error_errno();
    const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (opened < 0) {
        CloseHandle(handle);
        return EMFILE;
    }
    *fd = opened;
    return 0;
}

// FILE_FLAG_OPEN_REPARSE_POINT: a symlink or junction is opened as itself,
// never followed; the caller refuses it after the open.
HANDLE open_file_handle(const std::string& path, DWORD disposition) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

int directory_create(const char* path) {
    if (CreateDirectoryA(path, nullptr)) return 0;
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS ? 0 : errno_of(error);
}

int directory_open(const char* path, DirectoryOrigin, DirectoryHandle* directory) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error_errno();
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != FILE_ATTRIBUTE_DIRECTORY)
        return ENOTDIR;
    // Held without FILE_SHARE_DELETE for the whole load: the directory cannot
    // be renamed or replaced while the load names entries under its path.
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error_errno();
    BY_HANDLE_FILE_INFORMATION info;
    int refused = 0;
    if (!GetFileInformationByHandle(handle, &info)) refused = last_error_errno();
    else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
             FILE_ATTRIBUTE_DIRECTORY)
        refused = ENOTDIR;
    if (refused != 0) {
        CloseHandle(handle);
        return refused;
    }
    directory->native = reinterpret_cast<intptr_t>(handle);
    directory->path = path;
    return 0;
}

void directory_close(DirectoryHandle* directory) {
    if (directory->native != -1) CloseHandle(reinterpret_cast<HANDLE>(directory->native));
    directory->native = -1;
}

int directory_entry(const DirectoryHandle& directory, const char* name, EntryKind* kind, uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(entry_path(directory, name).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        if (!not_found(error)) return errno_of(error);
        *kind = EntryKind::ABSENT;
        return 0;
    }
    // The attributes of a symlink or junction are its own, not its target's.
    *kind = (data.dwFileAttributes & NOT_A_PLAIN_FILE) != 0 ? EntryKind::OTHER : EntryKind::REGULAR;
    if (*kind == EntryKind::REGULAR) *size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return 0;
}

int file_open_read_write_at(const DirectoryHandle& directory, const char* name, int* fd) {
    return descriptor_of(open_file_handle(entry_path(directory, name), OPEN_EXISTING), fd);
}

// CREATE_NEW is what _O_CREAT | _O_EXCL asks for: it fails on any existing
// name, a dangling symlink included.
int file_create_exclusive_at(const DirectoryHandle& directory, const char* name, int* fd) {
    return descriptor_of(open_file_handle(entry_path(directory, name), CREATE_NEW), fd);
}

// DeleteFileA removes a symlink itself, not its target, and refuses a
// directory (and a junction, which is one).
int entry_remove(const DirectoryHandle& directory, const char* name) {
    if (DeleteFileA(entry_path(directory, name).c_str())) return 0;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : errno_of(error);
}

int file_check_trusted(int fd, uint64_t* size) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return EBADF;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) return EPERM;
    *size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return (info.dwFileAttributes & NOT_A_PLAIN_FILE) == 0 && info.nNumberOfLinks == 1 ? 0 : EPERM;
}

namespace {

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return FileIdentity{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace

int file_identity(int fd, FileIdentity* identity) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return EBADF;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return last_error_errno();
    *identity = identity_of(info);
    return 0;
}

// Opened for no access and shared every way: it neither needs nor keeps
// anyone from anything; a reparse point is looked at as itself.
int entry_identity(const DirectoryHandle& directory, const char* name, FileIdentity* identity) {
    HANDLE handle = CreateFileA(entry_path(directory, name).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error_errno();
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(handle, &info);
    const int error = known ? 0 : last_error_errno();
    CloseHandle(handle);
    if (!known) return error;
    *identity = identity_of(info);
    return 0;
}

int file_read(int fd, void* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const auto piece = static_cast<unsigned>(std::min(length - done, TRANSFER_PIECE));
        const int n = _read(fd, static_cast<char*>(buffer) + done, piece);
        if (n < 0) return last_errno();
        if (n == 0) return EIO;  // the file ended first
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

int file_write(int fd, const void* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const auto piece = static_cast<unsigned>(std::min(length - done, TRANSFER_PIECE));
        const int n = _write(fd, static_cast<const char*>(buffer) + done, piece);
        if (n < 0) return last_errno();
        if (n == 0) return EIO;
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

int file_seek(int fd, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
    const __int64 at = _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET);
    if (at < 0) return last_errno();
    return static_cast<uint64_t>(at) == offset ? 0 : EIO;
}

// _chsize_s gives the file its clusters when it grows it, and fails when the
// volume lacks the space.
int file_set_length(int fd, uint64_t length) {
    if (length > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
    const errno_t error = _chsize_s(fd, static_cast<__int64>(length));
    return error == 0 ? 0 : error;
}

int file_flush(int fd) { return _commit(fd) == 0 ? 0 : last_errno(); }

// The system writes dirty pages behind on its own; there is no call that
// starts it for a range and returns.
void file_start_writeback(int, uint64_t, uint64_t) {}

void file_close(int fd) { _close(fd); }

// The first byte stands for the whole file; a lock past the end is allowed,
// so an empty lock file works.
int file_lock_exclusive(int fd, bool wait) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return EBADF;
    OVERLAPPED at{};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(handle, flags, 0, 1, 0, &at)) return 0;
    return last_error_errno();
}

void file_unlock(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at{};
    UnlockFileEx(handle, 0, 1, 0, &at);
}

// Every open of a file here lacks FILE_SHARE_DELETE, so the removal fails
// with a sharing violation while anyone else has the file open: that one
// then holds or waits for the lock on a file that keeps its name.
int entry_remove_locked(const DirectoryHandle& directory, const char* name, int fd) {
    _close(fd);
    if (DeleteFileA(entry_path(directory, name).c_str())) return 0;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_SHARING_VIOLATION ? 0 : errno_of(error);
}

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

unsigned usable_processors() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        unsigned count = 0;
        for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return std::max<unsigned>(1, info.dwNumberOfProcessors);
}

namespace {

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
    int priority;
};

// Runs on the new thread: its priority is set before any of its work.
void* start_at_priority(void* start_pointer) {
    const ThreadStart start = *static_cast<ThreadStart*>(start_pointer);
    delete static_cast<ThreadStart*>(start_pointer);
    SetThreadPriority(GetCurrentThread(), start.priority);
    return start.routine(start.argument);
}

}  // namespace

int thread_start(ThreadHandle* handle, void* (*routine)(void*), void* argument) {
    if (!thread_start_allowed()) return EAGAIN;
    // A Windows thread starts at normal priority whatever its starter's; take
    // the starter's, as a Linux thread takes its nice value (a build moved to
    // the background keeps its workers there too).
    const int priority = GetThreadPriority(GetCurrentThread());
    if (priority == THREAD_PRIORITY_ERROR_RETURN || priority == THREAD_PRIORITY_NORMAL)
        return pthread_create(handle, nullptr, routine, argument);
    ThreadStart* start = new (std::nothrow) ThreadStart{routine, argument, priority};
    if (start == nullptr) return ENOMEM;
    const int status = pthread_create(handle, nullptr, start_at_priority, start);
    if (status != 0) delete start;
    return status;
}

void thread_join(ThreadHandle handle) { pthread_join(handle, nullptr); }

int thread_priority_normal() {
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL) != 0) return 0;
    return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EINVAL;
}

namespace {

struct NativeWake {
    SRWLOCK lock;
    CONDITION_VARIABLE condition;
};
static_assert(sizeof(NativeWake) <= sizeof(WakeEvent::native));
static_assert(alignof(NativeWake) <= alignof(WakeEvent));

NativeWake* native_of(WakeEvent* event) { return std::launder(reinterpret_cast<NativeWake*>(event->native)); }

}  // namespace

int wake_native_init(WakeEvent* event) {
    NativeWake* native = new (event->native) NativeWake;
    InitializeSRWLock(&native->lock);
    InitializeConditionVariable(&native->condition);
    return 0;
}

// An SRW lock and a condition variable hold no system resource.
void wake_native_destroy(WakeEvent*) {}

void wake_native_lock(WakeEvent* event) { AcquireSRWLockExclusive(&native_of(event)->lock); }

void wake_native_unlock(WakeEvent* event) { ReleaseSRWLockExclusive(&native_of(event)->lock); }

void wake_native_wake_all(WakeEvent* event) { WakeAllConditionVariable(&native_of(event)->condition); }

void wake_native_sleep(WakeEvent* event, uint32_t timeout_ms) {
    NativeWake* native = native_of(event);
    // A FALSE return is the timeout (ERROR_TIMEOUT); the caller looks again either way.
    SleepConditionVariableSRW(&native->condition, &native->lock, timeout_ms == WAIT_FOREVER ? INFINITE : timeout_ms, 0);
}

}  // namespace orv::platform
