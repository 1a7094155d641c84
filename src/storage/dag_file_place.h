// The DAG directory and what lies in the file's place in it, judged by the
// load's rules. The load and the tool's file-state query both go through these, so what
// the state reports is what the load then does.
#pragma once

#include <cstdint>
#include <string>

#include "dag_build_lock.h"
#include "dag_file.h"
#include "platform/platform.h"

namespace orv {

// pre: *directory is not open.
// The load's directory step: makes the DAG directory (one level) when create
// is set and there is a base, then opens it, or the current directory
// ("." with in_current_directory), under the platform's checks. 0, or the
// code of the step that failed (the creation's when the directory is still
// missing).
int dag_directory_open(const DagFileLocation& location, bool create, platform::DirectoryHandle* directory);

// What lies in the file's place.
enum class DagFileFinding {
    ABSENT,        // nothing has the name
    REUSABLE,      // a file of length n that only this user can change: *fd is open on it, read-write, at 0
    UNOPENABLE,    // a regular file of length n that cannot be opened for reading and writing
    WRONG_SIZE,    // a regular file of another length
    UNSAFE,        // anything else: a symlink, hard link, FIFO, directory, another user's or a shared file
    UNEXAMINABLE,  // the name cannot be looked at
};

// pre: directory is open.
DagFileFinding dag_file_find(const platform::DirectoryHandle& directory, const char* name, uint64_t n, int* fd);

// pre: directory is open.
// Opens the epoch's file ready for its header to be read: a reusable file as
// it is; anything else in its place is removed and a new file of length n is
// created exclusively. 0 with *fd set, or the load's failure status.
int32_t dag_file_open(const platform::DirectoryHandle& directory, const char* name, uint64_t n, int* fd);

// An epoch's DAG file opened for its load or build.
struct DagFileOpened {
    int fd = -1;         // read-write, just past the header; the caller's to close
    bool valid = false;  // the header holds this epoch: used as it is, no lock taken
    int lock_fd = -1;    // not valid: the epoch's lock, held until dag_file_opened_done
    platform::DirectoryHandle directory;  // the DAG directory, open while the lock is held
    std::string name;
};

// What dag_file_open_checked returns when how.stop ended its wait for the lock.
constexpr int32_t DAG_OPEN_STOPPED = -1;

// pre: epoch < EPOCH_COUNT; *out is fresh.
// The one way the load and the build open the epoch's file: the directory
// step, then a file of length n whose header is valid is taken as it is
// without a lock. Anything else is to be removed, created, resized or
// written, which happens only under the epoch's lock: it is taken (waiting
// as how says, for another process's build), the file looked at again
// (the other process may have left it valid: then the lock is let go and
// it is taken as it is), and else opened as dag_file_open does, the lock
// kept. 0, or the load's failure status: a lock file that cannot be opened
// or locked fails the step it guards (STORAGE_WRITE_FAILED for a file to
// be rewritten in place, STORAGE_CREATE_FAILED for one to be created);
// DAG_OPEN_STOPPED. Nothing is held on failure.
int32_t dag_file_open_checked(uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t dataset_size,
                              const DagLockWait& how, DagFileOpened* out);

// pre: out came from a successful dag_file_open_checked, the file itself
// closed already. Removes the file, which the lock kept anyone else from
// touching: an unfinished build's. 0 when it is gone.
int dag_file_opened_remove(DagFileOpened* opened);

// Lets the lock and the directory go (once the file is complete, or its
// writing has failed). Nothing for an opened file that needed no lock.
void dag_file_opened_done(DagFileOpened* opened);


}  // namespace orv
