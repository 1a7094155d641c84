// The platform layer on Linux.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/platform.h"
#include "platform/platform_test_seam.h"
#include "platform/wake_native.h"

#ifndef MAP_HUGE_2MB
#define MAP_HUGE_2MB (21 << MAP_HUGE_SHIFT)
#endif

namespace orv::platform {
namespace {

// Another user could change a directory or file that is writable by group or others.
constexpr mode_t WRITABLE_BY_OTHERS = S_IWGRP | S_IWOTH;

// The error of the call that just failed, never 0.
int last_error() { return errno != 0 ? errno : EIO; }

void* map_anonymous(uint64_t size, int extra_flags) {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

}  // namespace

int region_alloc(uint64_t size, bool allow_large, Region* out) {
    if (allow_large) {
        // Explicit 2 MiB pages from the reserved pool: the kernel refuses the
        // mapping when the pool is short, and ordinary pages follow.
        const uint64_t large = round_up_to_large_pages(size);
        if (void* base = map_anonymous(large, MAP_HUGETLB | MAP_HUGE_2MB)) {
            *out = Region{base, large, true};
            return 0;
        }
    }
    void* base = map_anonymous(size, 0);
    if (base == nullptr) return last_error();
    // Not reported as large pages: the kernel may or may not find them.
    madvise(base, size, MADV_HUGEPAGE);
    *out = Region{base, size, false};
    return 0;
}

void region_free(Region* region) {
    if (region->base != nullptr) munmap(region->base, region->size);
    *region = Region{};
}

int file_view_open(int fd, uint64_t offset, uint64_t size, FileView* out) {
    // A view past the end of the file would fault when read, not fail here.
    struct stat st;
    if (fstat(fd, &st) != 0) return last_error();
    const auto length = static_cast<uint64_t>(st.st_size);
    if (offset > length || size > length - offset) return EINVAL;
    void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (data == MAP_FAILED) return last_error();
    *out = FileView{static_cast<const uint8_t*>(data), size};
    return 0;
}

void file_view_close(FileView* view) {
    if (view->data != nullptr) munmap(const_cast<uint8_t*>(view->data), view->size);
    *view = FileView{};
}

int directory_create(const char* path) {
    if (mkdir(path, 0755) == 0 || errno == EEXIST) return 0;
    return last_error();
}

int directory_open(const char* path, DirectoryOrigin origin, DirectoryHandle* directory) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = last_error();
        close(fd);
        return error;
    }
    const bool owned = st.st_uid == geteuid() || st.st_uid == 0;
    // In a sticky directory only an entry's owner may remove or rename it.
    const bool shared_sticky = origin == DirectoryOrigin::CURRENT_DIRECTORY && (st.st_mode & S_ISVTX) != 0;
    if (!owned || ((st.st_mode & WRITABLE_BY_OTHERS) != 0 && !shared_sticky)) {
        close(fd);
        return EPERM;
    }
    directory->native = fd;
    directory->path = path;
    return 0;
}

void directory_close(DirectoryHandle* directory) {
    if (directory->native >= 0) close(static_cast<int>(directory->native));
    directory->native = -1;
}

int directory_entry(const DirectoryHandle& directory, const char* name, EntryKind* kind, uint64_t* size) {
    struct stat st;
    if (fstatat(static_cast<int>(directory.native), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return last_error();
        *kind = EntryKind::ABSENT;
        return 0;
    }
    *kind = S_ISREG(st.st_mode) ? EntryKind::REGULAR : EntryKind::OTHER;
    if (*kind == EntryKind::REGULAR) *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int file_open_read_write_at(const DirectoryHandle& directory, const char* name, int* fd) {
    // O_NONBLOCK: a FIFO swapped in after directory_entry must not hold the
    // load; it is cleared again, the caller refuses anything but a file.
    const int opened = openat(static_cast<int>(directory.native), name,
                              O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) return last_error();
    const int flags = fcntl(opened, F_GETFL);
    if (flags != -1) fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
    *fd = opened;
    return 0;
}

int file_create_exclusive_at(const DirectoryHandle& directory, const char* name, int* fd) {
    const int created = openat(static_cast<int>(directory.native), name,
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (created < 0) return last_error();
    *fd = created;
    return 0;
}

int entry_remove(const DirectoryHandle& directory, const char* name) {
    // Without AT_REMOVEDIR unlinkat refuses a directory.
    if (unlinkat(static_cast<int>(directory.native), name, 0) == 0 || errno == ENOENT) return 0;
    return last_error();
}

int file_check_trusted(int fd, uint64_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return last_error();
    *size = static_cast<uint64_t>(st.st_size);
    const bool trusted = S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() &&
                         (st.st_mode & WRITABLE_BY_OTHERS) == 0;
    return trusted ? 0 : EPERM;
}

int file_identity(int fd, FileIdentity* identity) {
    struct stat st;
    if (fstat(fd, &st) != 0) return last_error();
    *identity = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return 0;
}

int entry_identity(const DirectoryHandle& directory, const char* name, FileIdentity* identity) {
    struct stat st;
    if (fstatat(static_cast<int>(directory.native), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    *identity = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return 0;
}

// read and write may transfer less than asked (signals, large counts); loop
// until the count is complete or the system reports an error or end of file.
int file_read(int fd, void* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = read(fd, static_cast<char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return EIO;  // the file ended first
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

int file_write(int fd, const void* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, static_cast<const char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return EIO;
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

int file_seek(int fd, uint64_t offset) {
    const off_t at = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) return last_error();
    return static_cast<uint64_t>(at) == offset ? 0 : EIO;
}

int file_set_length(int fd, uint64_t length) {
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) return last_error();
    const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(length));
    if (reserved == 0) return 0;
    int result = reserved;
    if (reserved == EOPNOTSUPP || reserved == EINVAL) {
        // The file system cannot reserve blocks: at least make sure the space is there.
        struct statvfs vfs;
        const bool fits = fstatvfs(fd, &vfs) == 0 && static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize >= length;
        result = fits ? 0 : ENOSPC;
    }
    // A file that will not fit is left empty, so the next load starts it afresh.
    if (result != 0) (void)!ftruncate(fd, 0);
    return result;
}

int file_flush(int fd) { return fdatasync(fd) == 0 ? 0 : last_error(); }

void file_start_writeback(int fd, uint64_t offset, uint64_t length) {
    sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

void file_close(int fd) { close(fd); }

int file_lock_exclusive(int fd, bool wait) {
    // A signal may interrupt the wait; the lock is still wanted.
    while (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? EWOULDBLOCK : last_error();
    }
    return 0;
}

void file_unlock(int fd) { flock(fd, LOCK_UN); }

int entry_remove_locked(const DirectoryHandle& directory, const char* name, int fd) {
    const int removed = entry_remove(directory, name);
    close(fd);
    return removed;
}

std::optional<std::string> user_base_directory() {
    // USERPROFILE first, so hosts and tests can place the files anywhere.
    for (const char* name : {"USERPROFILE", "HOME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return std::nullopt;
}

char path_separator() { return '/'; }

void* aligned_allocate(size_t alignment, size_t size) { return std::aligned_alloc(alignment, size); }

void aligned_release(void* memory) { std::free(memory); }

void advise_large_pages(void* memory, size_t size) { madvise(memory, size, MADV_HUGEPAGE); }

void sleep_ms(uint32_t milliseconds) {
    timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

unsigned usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

int thread_start(ThreadHandle* handle, void* (*routine)(void*), void* argument) {
    if (!thread_start_allowed()) return EAGAIN;
    return pthread_create(handle, nullptr, routine, argument);
}

void thread_join(ThreadHandle handle) { pthread_join(handle, nullptr); }

int thread_priority_normal() {
    // getpriority may rightly return -1: only errno tells a failure.
    errno = 0;
    const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (process_nice == -1 && errno != 0) return errno;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), process_nice) != 0) return errno;
    return 0;
}

namespace {

struct NativeWake {
    pthread_mutex_t mutex;
    pthread_cond_t condition;  // on CLOCK_MONOTONIC: a wait is not stretched by a change of the wall clock
};
static_assert(sizeof(NativeWake) <= sizeof(WakeEvent::native));
static_assert(alignof(NativeWake) <= alignof(WakeEvent));

NativeWake* native_of(WakeEvent* event) { return std::launder(reinterpret_cast<NativeWake*>(event->native)); }

// The monotonic clock's time timeout_ms from now.
timespec deadline_after(uint32_t timeout_ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    t.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1'000'000;
    if (t.tv_nsec >= 1'000'000'000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1'000'000'000;
    }
    return t;
}

}  // namespace

int wake_native_init(WakeEvent* event) {
    NativeWake* native = new (event->native) NativeWake;
    pthread_condattr_t attributes;
    int status = pthread_condattr_init(&attributes);
    if (status != 0) return status;
    status = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (status == 0) status = pthread_cond_init(&native->condition, &attributes);
    pthread_condattr_destroy(&attributes);
    if (status != 0) return status;
    status = pthread_mutex_init(&native->mutex, nullptr);
    if (status != 0) pthread_cond_destroy(&native->condition);
    return status;
}

void wake_native_destroy(WakeEvent* event) {
    NativeWake* native = native_of(event);
    pthread_cond_destroy(&native->condition);
    pthread_mutex_destroy(&native->mutex);
}

void wake_native_lock(WakeEvent* event) { pthread_mutex_lock(&native_of(event)->mutex); }

void wake_native_unlock(WakeEvent* event) { pthread_mutex_unlock(&native_of(event)->mutex); }

void wake_native_wake_all(WakeEvent* event) { pthread_cond_broadcast(&native_of(event)->condition); }

void wake_native_sleep(WakeEvent* event, uint32_t timeout_ms) {
    NativeWake* native = native_of(event);
    if (timeout_ms == WAIT_FOREVER) {
        pthread_cond_wait(&native->condition, &native->mutex);
    } else {
        const timespec deadline = deadline_after(timeout_ms);
        pthread_cond_timedwait(&native->condition, &native->mutex, &deadline);
    }
}

}  // namespace orv::platform
