// The platform layer on Linux.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform.h"

#ifndef MAP_HUGE_2MB
#define MAP_HUGE_2MB (21 << MAP_HUGE_SHIFT)
#endif

namespace orv::platform {

void* mem_map(void*, uint64_t length, uint32_t prot, uint32_t flags, int fd, uint64_t offset) {
    if ((prot & ~(MEM_PROT_READ | MEM_PROT_WRITE | MEM_PROT_EXEC)) != 0) return MAP_FAILED_VALUE;
    const bool anonymous = (flags & MEM_MAP_ANONYMOUS) != 0;
    if (fd == -1 && (offset != 0 || !anonymous)) return MAP_FAILED_VALUE;
    if (fd != -1 && anonymous) return MAP_FAILED_VALUE;

    int native_prot = 0;
    if (prot & MEM_PROT_READ) native_prot |= PROT_READ;
    if (prot & MEM_PROT_WRITE) native_prot |= PROT_WRITE;
    if (prot & MEM_PROT_EXEC) native_prot |= PROT_EXEC;
    int native_flags = (flags & MEM_MAP_PRIVATE) ? MAP_PRIVATE : MAP_SHARED;
    if (anonymous) native_flags |= MAP_ANONYMOUS;

    const bool large_pages = (flags & MAP_LARGE_PAGES) == MAP_LARGE_PAGES;
    if (large_pages) {
        // Explicit 2 MiB pages from the reserved pool: the kernel refuses the
        // mapping when the pool is short, which is the failure callers expect.
        constexpr uint64_t LARGE_PAGE = uint64_t{2} << 20;
        length = (length + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
        native_flags |= MAP_HUGETLB | MAP_HUGE_2MB;
    }
    void* region = mmap(nullptr, length, native_prot, native_flags, fd, static_cast<off_t>(offset));
    if (region == MAP_FAILED) return MAP_FAILED_VALUE;
    // Ordinary anonymous memory still gets transparent huge pages where the
    // kernel can provide them; the region is not reported as large pages.
    if (anonymous && !large_pages) madvise(region, length, MADV_HUGEPAGE);
    return region;
}

int mem_unmap(void* address, uint64_t length) { return munmap(address, length); }

namespace {

// Another user could change a directory or file that is writable by group or others.
constexpr mode_t WRITABLE_BY_OTHERS = S_IWGRP | S_IWOTH;

}  // namespace

bool directory_open(const char* path, DirectoryOrigin origin, DirectoryHandle* directory) {
    if (origin == DirectoryOrigin::DAG_DIRECTORY) mkdir(path, 0755);  // an existing one is fine
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool owned = fstat(fd, &st) == 0 && (st.st_uid == geteuid() || st.st_uid == 0);
    // In a sticky directory only an entry's owner may remove or rename it.
    const bool shared_sticky = origin == DirectoryOrigin::CURRENT_DIRECTORY && (st.st_mode & S_ISVTX) != 0;
    if (!owned || ((st.st_mode & WRITABLE_BY_OTHERS) != 0 && !shared_sticky)) {
        close(fd);
        return false;
    }
    directory->native = fd;
    directory->path = path;
    return true;
}

void directory_close(DirectoryHandle* directory) {
    if (directory->native >= 0) close(static_cast<int>(directory->native));
    directory->native = -1;
}

EntryKind directory_entry(const DirectoryHandle& directory, const char* name, uint64_t* size) {
    struct stat st;
    if (fstatat(static_cast<int>(directory.native), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EntryKind::ABSENT : EntryKind::OTHER;
    if (!S_ISREG(st.st_mode)) return EntryKind::OTHER;
    *size = static_cast<uint64_t>(st.st_size);
    return EntryKind::REGULAR;
}

int file_open_read_write_at(const DirectoryHandle& directory, const char* name) {
    // O_NONBLOCK: a FIFO swapped in after directory_entry must not hold the
    // load; it is cleared again, the caller refuses anything but a file.
    const int fd = openat(static_cast<int>(directory.native), name,
                          O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int file_create_exclusive_at(const DirectoryHandle& directory, const char* name) {
    return openat(static_cast<int>(directory.native), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool entry_remove(const DirectoryHandle& directory, const char* name) {
    // Without AT_REMOVEDIR unlinkat refuses a directory.
    return unlinkat(static_cast<int>(directory.native), name, 0) == 0 || errno == ENOENT;
}

bool file_trusted(int fd, uint64_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() && (st.st_mode & WRITABLE_BY_OTHERS) == 0;
}

bool file_size(const char* path, uint64_t* size) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

int file_open_create(const char* path) { return open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644); }

int file_open_read_write(const char* path) { return open(path, O_RDWR | O_CLOEXEC); }

// read and write may transfer less than asked (signals, large counts); loop
// until the count is complete or the system reports an error or end of file.
int64_t file_read(int fd, void* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = read(fd, static_cast<char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t file_write(int fd, const void* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, static_cast<const char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? static_cast<int64_t>(done) : -1;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t file_seek(int fd, uint64_t offset) { return lseek(fd, static_cast<off_t>(offset), SEEK_SET); }

bool file_set_length(int fd, uint64_t length) {
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) return false;
    const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(length));
    if (reserved == 0) return true;
    bool fits = false;
    if (reserved == EOPNOTSUPP || reserved == EINVAL) {
        // The file system cannot reserve blocks: at least make sure the space is there.
        struct statvfs vfs;
        fits = fstatvfs(fd, &vfs) == 0 && static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize >= length;
    }
    // A file that will not fit is left empty, so the next load starts it afresh.
    if (!fits) (void)!ftruncate(fd, 0);
    return fits;
}

bool file_flush(int fd) { return fdatasync(fd) == 0; }

void file_start_writeback(int fd, uint64_t offset, uint64_t length) {
    sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

void file_close(int fd) { close(fd); }

void file_remove(const char* path) { unlink(path); }

void make_directory(const char* path) { mkdir(path, 0755); }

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

bool thread_start(ThreadHandle* handle, void* (*routine)(void*), void* argument) {
    return pthread_create(handle, nullptr, routine, argument) == 0;
}

void thread_join(ThreadHandle handle) { pthread_join(handle, nullptr); }

}  // namespace orv::platform
