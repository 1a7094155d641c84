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

// ---- files (descriptor level, binary, unbuffered) --------------------------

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
