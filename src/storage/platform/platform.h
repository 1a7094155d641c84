// Everything the library needs from the operating system, and nothing else
// knows which system it runs on. One implementation per system:
// platform_posix.cpp (Linux) and platform_windows.cpp.
#pragma once

#include <cstddef>
#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orv::platform {

// ---- memory mapping, POSIX-shaped ------------------------------------------

// Protection bits and mapping flags of mem_map (the Linux values, plus a
// large-page flag of the library's own).
constexpr uint32_t MEM_PROT_READ = 1;
constexpr uint32_t MEM_PROT_WRITE = 2;
constexpr uint32_t MEM_PROT_EXEC = 4;
constexpr uint32_t MEM_MAP_SHARED = 1;
constexpr uint32_t MEM_MAP_PRIVATE = 2;
constexpr uint32_t MEM_MAP_ANONYMOUS = 0x20;
// Both bits must be present. Equal to the Windows section flags
// SEC_COMMIT | SEC_LARGE_PAGES; on Linux it is translated, never passed on.
constexpr uint32_t MAP_LARGE_PAGES = 0x88000000;

// mem_map's failure result: the address with all bits set.
inline void* const MAP_FAILED_VALUE = reinterpret_cast<void*>(~uintptr_t{0});

// Maps length bytes: anonymous memory when fd is -1 (offset must be 0 and
// flags must contain MEM_MAP_ANONYMOUS), else a view of the open file fd
// (without MEM_MAP_ANONYMOUS) from offset. prot may hold only the three
// protection bits. With MAP_LARGE_PAGES the region lies on large pages or the
// call fails, so the caller can ask again without the flag. address is a
// placement wish and is not used. Returns MAP_FAILED_VALUE on any failure.
void* mem_map(void* address, uint64_t length, uint32_t prot, uint32_t flags, int fd, uint64_t offset);

// Releases a region or view made by mem_map; length is the length mapped.
int mem_unmap(void* address, uint64_t length);

// ---- the DAG directory and the file inside it -------------------------------

// A directory held open while a load works in it. Its entries are reached
// through what was opened, never by looking its path up again, so a directory
// put in its place meanwhile is not the one written to.
struct DirectoryHandle {
    intptr_t native = -1;  // Linux: the directory's descriptor; Windows: its HANDLE
    std::string path;      // as opened; Windows names entries under it
};

// Where the directory comes from, which decides what is accepted.
enum class DirectoryOrigin {
    DAG_DIRECTORY,      // the library's own, under the user's base: created when absent
    CURRENT_DIRECTORY,  // no base directory: used as it is; a sticky one (like /tmp) is accepted too
};

// What an entry of a directory is, looked at without following a symlink.
enum class EntryKind { ABSENT, REGULAR, OTHER };

// Precondition: path names one directory whose parent exists (or "."). Opens
// it without following a symlink in its last level (Windows: refuses a
// reparse point) and accepts it only when it is owned by the effective user
// or root and not writable by group or others (Windows: no owner check).
// False, with nothing held, when the directory is refused or cannot be opened.
bool directory_open(const char* path, DirectoryOrigin origin, DirectoryHandle* directory);
// Precondition: directory came from a successful directory_open.
void directory_close(DirectoryHandle* directory);
// Precondition: directory is open and name is one level (no separator). The
// entry's kind, without following a symlink; its size when REGULAR.
EntryKind directory_entry(const DirectoryHandle& directory, const char* name, uint64_t* size);
// Precondition: as directory_entry. Opens an existing entry for reading and
// writing without following a symlink and without waiting on a FIFO. The
// caller checks the descriptor with file_trusted before using it. Returns a
// descriptor or -1.
int file_open_read_write_at(const DirectoryHandle& directory, const char* name);
// Precondition: as directory_entry. Creates the file with permission bits
// 0644, open for reading and writing; fails when anything at all has that
// name (a dangling symlink too). Returns a descriptor or -1.
int file_create_exclusive_at(const DirectoryHandle& directory, const char* name);
// Precondition: as directory_entry. Removes the entry unless it is a
// directory (which is never removed). True when the name is free afterwards.
bool entry_remove(const DirectoryHandle& directory, const char* name);
// Precondition: fd is open. Whether the open file is one only its owner can
// change: a regular file with one link, owned by the effective user and not
// writable by group or others (Windows: a disk file, not a reparse point,
// one link). Its size goes to *size.
bool file_trusted(int fd, uint64_t* size);

// ---- files (descriptor level, binary, unbuffered) --------------------------

// The three path-based calls below look the path up each time; the load uses
// the directory calls above instead.
// Size of the file at path; false if it cannot be examined.
bool file_size(const char* path, uint64_t* size);
// Opens write-only, creating the file with permission bits 0644 if absent
// (no truncation). Returns a descriptor or -1.
int file_open_create(const char* path);
// Opens an existing file for reading and writing. Returns a descriptor or -1.
int file_open_read_write(const char* path);
// Byte counts actually transferred, or -1. A count below the one asked for is
// returned as it is: callers compare with what they asked for.
int64_t file_read(int fd, void* buffer, uint64_t length);
int64_t file_write(int fd, const void* buffer, uint64_t length);
// Moves to an absolute offset; returns the new offset or -1.
int64_t file_seek(int fd, uint64_t offset);
// Sets the file's length exactly and reserves its blocks, so that later
// writes cannot run out of space; fails if the volume lacks the space.
bool file_set_length(int fd, uint64_t length);
// Forces the file's data to stable storage.
bool file_flush(int fd);
// Starts writing a range of the file to storage and returns at once, so that
// a long stream of writes is not all waiting for the final flush. A hint: it
// may do nothing, and it reports nothing.
void file_start_writeback(int fd, uint64_t offset, uint64_t length);
void file_close(int fd);
void file_remove(const char* path);
// Creates one directory level; an existing directory is not an error here
// (and the result is not used by the caller).
void make_directory(const char* path);

// ---- environment -----------------------------------------------------------

// The per-user base directory of the DAG files, used as it is (an empty base
// names the root of the current drive on Windows), or nothing when the
// environment names none (the files then live in the current directory).
std::optional<std::string> user_base_directory();
// The separator between directory levels in a path.
char path_separator();

// ---- memory and time -------------------------------------------------------

// size bytes aligned to alignment (a power of two; size a multiple of it).
void* aligned_allocate(size_t alignment, size_t size);
void aligned_release(void* memory);
// Asks that the range be backed by large pages where the system can do so
// without a reservation (transparent huge pages on Linux). A hint for memory
// read at random; it may do nothing, and it reports nothing.
void advise_large_pages(void* memory, size_t size);

void sleep_ms(uint32_t milliseconds);

// ---- threads ----------------------------------------------------------------

// Workers are POSIX threads on every system the library is built for (on
// Windows through the MinGW-w64 POSIX-threads runtime).
using ThreadHandle = pthread_t;

// Starts routine(argument) on a new thread with default attributes; false if
// the system could not create it (handle is then left as it was).
bool thread_start(ThreadHandle* handle, void* (*routine)(void*), void* argument);
// Waits for the thread to end; its exit value is discarded.
void thread_join(ThreadHandle handle);

}  // namespace orv::platform
