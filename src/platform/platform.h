// Everything the library asks of the operating system, and nothing else
// knows which system it runs on. One implementation per system:
// platform_linux.cpp and platform_windows.cpp.
//
// A call that can fail returns an int: 0 for success, else a positive
// errno-style code (EPERM where a check of the layer's own refuses); what it
// produces goes to out-parameters; aligned_allocate alone, like malloc, gives
// its memory or null. Each call states its precondition in a "pre:" line; a
// call outside it is the caller's fault, not a failure.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orv {

// The x86-64 large page (2 MiB). The DAG file's length and the light cache's
// allocation are whole numbers of them, so either can lie on large pages.
inline constexpr uint64_t LARGE_PAGE_BYTES = uint64_t{2} << 20;

constexpr uint64_t round_up_to_large_pages(uint64_t bytes) {
    return (bytes + LARGE_PAGE_BYTES - 1) & ~(LARGE_PAGE_BYTES - 1);
}

}  // namespace orv

namespace orv::platform {

// ---- memory regions ----------------------------------------------------------

struct Region {
    void* base = nullptr;
    uint64_t size = 0;     // bytes mapped: the size asked for, raised to whole large pages on them
    bool hugetlb = false;  // on large pages (Linux: the reserved 2 MiB pool)
};

// pre: size > 0; *out is not a live region.
// Anonymous private read-write memory, zeroed. With allow_large it asks for
// large pages first (on Windows after asking, once per process, for the
// lock-memory privilege) and takes ordinary pages when they are refused;
// out->hugetlb tells which it got. Ordinary pages are advised for
// transparent huge pages where the system has them.
int region_alloc(uint64_t size, bool allow_large, Region* out);

// pre: region came from region_alloc, or is all zero (nothing to release).
// Leaves it all zero.
void region_free(Region* region);

// ---- read-only views of open files --------------------------------------------

struct FileView {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

// pre: fd is open for reading; offset is a multiple of the system's view
// granule (the page size on Linux, 64 KiB on Windows); size > 0.
// Bytes offset to offset + size of the file, read-only, shared with it.
// Fails rather than map past the end of a shorter file.
int file_view_open(int fd, uint64_t offset, uint64_t size, FileView* out);

// pre: view came from file_view_open, or is all zero. Leaves it all zero.
void file_view_close(FileView* view);

// ---- the DAG directory and the files inside it ----------------------------------

// A directory held open while a load works in it. Its entries are reached
// through what was opened, never by looking its path up again, so a directory
// put in its place meanwhile is not the one written to.
struct DirectoryHandle {
    intptr_t native = -1;  // Linux: the directory's descriptor; Windows: its HANDLE
    std::string path;      // as opened; Windows names entries under it
};

// Where the directory comes from, which decides what is accepted.
enum class DirectoryOrigin {
    DAG_DIRECTORY,      // the library's own, under the user's base
    CURRENT_DIRECTORY,  // no base directory: a sticky one (like /tmp) is accepted too
};

// What an entry of a directory is, looked at without following a symlink.
enum class EntryKind { ABSENT, REGULAR, OTHER };

// pre: path's parent exists.
// Creates one directory level (mode 0755 less the umask; Windows: default
// security). 0 too when the name is taken: directory_open judges what is there.
int directory_create(const char* path);

// pre: path names one directory level, or "."; *directory is not open.
// Opens it without following a symlink in its last level and keeps it only
// when no one but the user can change its entries: owned by the effective
// user or root and not writable by group or others, or for
// CURRENT_DIRECTORY sticky instead (Windows has no owner check). EPERM when
// refused for that; ENOTDIR when it is not a directory, a symlink or a
// reparse point included; ENOENT when nothing has the name. Nothing is held
// on failure.
int directory_open(const char* path, DirectoryOrigin origin, DirectoryHandle* directory);

// pre: directory is open, or was never opened. Leaves it closed.
void directory_close(DirectoryHandle* directory);

// pre: directory is open; name is one level (no separator).
// What has the name, without following a symlink; its size when REGULAR.
// Non-zero when the entry cannot be examined.
int directory_entry(const DirectoryHandle& directory, const char* name, EntryKind* kind, uint64_t* size);

// pre: as directory_entry.
// Opens an existing entry for reading and writing, without following a
// symlink and without waiting on a FIFO. file_check_trusted decides whether
// what was opened may be used.
int file_open_read_write_at(const DirectoryHandle& directory, const char* name, int* fd);

// pre: as directory_entry.
// Creates a file (mode 0644 less the umask) open for reading and writing;
// EEXIST when anything at all has the name, a dangling symlink too.
int file_create_exclusive_at(const DirectoryHandle& directory, const char* name, int* fd);

// pre: as directory_entry.
// Removes the entry unless it is a directory, which is never removed.
// 0 when the name is free afterwards.
int entry_remove(const DirectoryHandle& directory, const char* name);

// pre: fd is open.
// 0 when the open file is one only its owner can change: a regular file with
// one link, owned by the effective user, not writable by group or others
// (Windows: a disk file, not a reparse point, one link); EPERM when it is
// not. Its length goes to *size whenever it can be examined.
int file_check_trusted(int fd, uint64_t* size);

// Which file an open descriptor or a name is: equal for the same file on
// the same volume (Linux: device and inode; Windows: volume serial number
// and file index).
struct FileIdentity {
    uint64_t device = 0;
    uint64_t index = 0;
};
inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.index == b.index;
}

// pre: fd is open.
int file_identity(int fd, FileIdentity* identity);
// pre: as directory_entry.
// The identity of what has the name, without following a symlink; ENOENT
// when nothing has it.
int entry_identity(const DirectoryHandle& directory, const char* name, FileIdentity* identity);

// ---- file contents (descriptor level, binary, unbuffered) -------------------------

// pre: fd is open for reading. Exactly length bytes from the current
// position; a short read (the end of the file) fails like an error.
int file_read(int fd, void* buffer, uint64_t length);
// pre: fd is open for writing. Exactly length bytes at the current position.
int file_write(int fd, const void* buffer, uint64_t length);
// pre: fd is open. Moves to offset from the start.
int file_seek(int fd, uint64_t offset);
// pre: fd is open for writing.
// Sets the length exactly and reserves its blocks, so that later writes
// cannot run out of space; fails when the volume lacks the space (Linux then
// leaves the file empty, so the next load starts it afresh).
int file_set_length(int fd, uint64_t length);
// pre: fd is open for writing. Forces the file's data to stable storage.
int file_flush(int fd);
// pre: fd is open for writing.
// Starts writing a range to storage and returns at once, so that a long
// stream of writes is not all waiting for the final flush. A hint: it may do
// nothing, and it reports nothing.
void file_start_writeback(int fd, uint64_t offset, uint64_t length);
// pre: fd is open. Closes it.
void file_close(int fd);

// ---- advisory locks ---------------------------------------------------------------

// pre: fd is open; this process holds no lock on it yet.
// Takes the exclusive advisory lock on the open file (Linux: flock, Windows:
// LockFileEx on its first byte), for cooperating processes that all ask for
// it; it keeps no one from reading or writing. With wait it blocks until the
// lock is free; without, EWOULDBLOCK when another open file holds it. Held
// until file_unlock or until fd is closed.
int file_lock_exclusive(int fd, bool wait);
// pre: fd holds the lock of file_lock_exclusive.
void file_unlock(int fd);

// pre: as directory_entry; fd holds the lock of file_lock_exclusive on the
// file that has the name.
// Removes the name of a lock file and closes fd. Linux: the name goes while
// the lock is still held, so a process waiting on the file wakes holding a
// file without a name (a taker that checks the name after locking opens
// again). Windows: a file open anywhere cannot be removed, so fd is closed
// first and the name is kept, in use, when another process has it open.
// 0 when the name is gone or kept in use.
int entry_remove_locked(const DirectoryHandle& directory, const char* name, int fd);

// ---- environment ----------------------------------------------------------------

// The per-user base directory of the DAG files, used as it is (an empty base
// names the root of the current drive on Windows), or nothing when the
// environment names none (the files then live in the current directory).
std::optional<std::string> user_base_directory();
// The separator between directory levels in a path.
char path_separator();

// ---- heap memory and time ---------------------------------------------------------

// pre: alignment is a power of two; size is a multiple of it.
// size bytes aligned to alignment, or null.
void* aligned_allocate(size_t alignment, size_t size);
// pre: memory came from aligned_allocate, or is null.
void aligned_release(void* memory);
// pre: the range lies in memory of the caller's.
// Asks that it be backed by large pages where the system can do so without a
// reservation (transparent huge pages on Linux). A hint for memory read at
// random; it may do nothing, and it reports nothing.
void advise_large_pages(void* memory, size_t size);

void sleep_ms(uint32_t milliseconds);

// ---- processors -----------------------------------------------------------------------

// Processors this process may run on (Linux: its affinity mask; Windows:
// the process affinity mask's active processors), at least 1.
unsigned usable_processors();

// ---- threads ------------------------------------------------------------------------

// Workers are POSIX threads on every system the library is built for (on
// Windows through the MinGW-w64 POSIX-threads runtime).
using ThreadHandle = pthread_t;

// pre: routine is not null.
// Starts routine(argument) on a new thread with default attributes and the
// calling thread's scheduling priority (nice value on Linux); non-zero
// when the system could not create it (handle is then left as it was).
// Tests can make it refuse (platform_test_seam.h).
int thread_start(ThreadHandle* handle, void* (*routine)(void*), void* argument);
// pre: handle came from a successful thread_start and was not joined yet.
// Waits for the thread to end; its exit value is discarded.
void thread_join(ThreadHandle handle);
// Gives the calling thread the process's normal scheduling priority again
// (Linux: the nice value of the process's main thread, for this thread
// alone; Windows: THREAD_PRIORITY_NORMAL), e.g. for a background task that
// is now waited for. 0, or the error number when the system refuses (on
// Linux raising the priority of a lowered thread needs CAP_SYS_NICE or a
// large enough RLIMIT_NICE).
int thread_priority_normal();

// ---- wake-ups between threads ----------------------------------------------------

// A count of signals that threads wait on (an event count): a thread that
// waits for some state of shared memory reads the count first, then looks at
// the state, and waits for the count to move on only when the state is not
// yet what it waits for; a thread that changes the state signals after the
// change. A signal between the read and the wait is not lost: the wait then
// returns at once. Every waiter wakes at each signal and looks again, so one
// event can serve several conditions and several waiters. The changes that
// preceded a signal are visible to a waiter its wait returned for (release,
// acquire).
//
// The system's lock and condition variable live in native, set up by
// wake_event_init (Linux: a pthread mutex and a condition variable on the
// monotonic clock; Windows: an SRW lock and a CONDITION_VARIABLE).
struct WakeEvent {
    std::atomic<uint64_t> signals{0};
    std::atomic<uint32_t> waiters{0};  // threads inside wake_event_wait
    alignas(8) unsigned char native[96];
};

// The longest wait there is: wake_event_wait with it returns only on a signal.
inline constexpr uint32_t WAIT_FOREVER = UINT32_MAX;

// pre: *event is not a live event (fresh, or destroyed).
// Sets it up with a count of 0; nothing is held on failure.
int wake_event_init(WakeEvent* event);
// pre: event is live, nobody waits on it, and nobody signals it any more.
// Releases what it holds; it is no longer live.
void wake_event_destroy(WakeEvent* event);
// pre: event is live. The signals so far: read before the look at the state.
uint64_t wake_event_count(const WakeEvent* event);
// pre: event is live. Counts one signal and wakes every waiter; costs an
// atomic increment and a load alone when nobody waits. Any thread.
void wake_event_signal(WakeEvent* event);
// pre: event is live; seen came from wake_event_count on it.
// Returns true once the count differs from seen (at once if it already
// does), false when timeout_ms milliseconds passed first (WAIT_FOREVER: no
// limit). Never returns early otherwise.
bool wake_event_wait(WakeEvent* event, uint64_t seen, uint32_t timeout_ms);
// pre: event is live. Threads inside wake_event_wait right now: a snapshot,
// for tests that need to know a thread has gone to sleep.
uint32_t wake_event_waiters(const WakeEvent* event);

}  // namespace orv::platform
