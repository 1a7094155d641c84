// The DAG directory and what lies in the place of a file kept in it (the
// DAG file, the lock file), judged by the load's rules. The load, the lock
// and the tool's file-state query all go through these, so what the state
// reports is what the load then does.
#pragma once

#include <cstdint>
#include <string>

#include "dag_build_lock.h"
#include "dag_file.h"
#include "platform/platform.h"
#include "storage_status.h"

namespace orv {

// Why the directory step failed.
enum class DagDirectoryFault {
    NONE,
    MISSING,          // nothing has the name (with create: it could not be made, the base is missing)
    SHARED,           // users other than its owner (or root) can change its entries
    NOT_A_DIRECTORY,  // a file, a symlink or a reparse point in its place
    UNUSABLE,         // it cannot be made or opened for another reason
};

struct DagDirectoryRefusal {
    DagDirectoryFault fault = DagDirectoryFault::NONE;
    // What a message says after naming the directory, one line:
    // "is not a directory (...)", "cannot be created or opened: <the system's reason>".
    std::string reason;
};

// pre: *directory is not open.
// The load's directory step: makes the DAG directory (one level) when create
// is set and there is a base, then opens it, or the current directory
// ("." with in_current_directory), under the platform's checks.
// STORAGE_OK, or STORAGE_CREATE_FAILED with *refusal (when not null) saying
// why (the creation's reason when the directory is still missing).
int32_t dag_directory_open(const DagFileLocation& location, bool create, platform::DirectoryHandle* directory,
                           DagDirectoryRefusal* refusal = nullptr);

// What a file kept in the DAG directory must be to be used as it is.
struct DagFileRule {
    bool any_length;         // else exactly length; a new file gets it
    uint64_t length;
    bool keep_unopenable;    // a fitting regular file this user cannot open for writing is refused, not replaced
};

// The epoch's DAG file: n bytes, and one the user cannot write is refused
// (it may be a valid file of another user's making).
constexpr DagFileRule dag_data_file_rule(uint64_t n) { return DagFileRule{false, n, true}; }
// The lock file: empty as made, any length will do, and one this user
// cannot open is replaced like any other it must not trust.
constexpr DagFileRule DAG_LOCK_FILE_RULE{true, 0, false};

// What lies in a file's place.
enum class DagFileFinding {
    ABSENT,        // nothing has the name
    REUSABLE,      // a fitting file that only this user can change: *fd is open on it, read-write, at 0
    UNOPENABLE,    // a fitting regular file this user may not open for reading and writing
    WRONG_SIZE,    // a regular file of another length
    UNSAFE,        // anything else: a symlink, hard link, FIFO, directory, another user's or a shared file
    UNEXAMINABLE,  // the name cannot be looked at, or the file opened for another reason
};

// pre: directory is open. Looks only: removes and creates nothing.
DagFileFinding dag_entry_find(const platform::DirectoryHandle& directory, const char* name, const DagFileRule& rule,
                              int* fd);

// dag_entry_find by the DAG file's rule.
DagFileFinding dag_file_find(const platform::DirectoryHandle& directory, const char* name, uint64_t n, int* fd);

// pre: directory is open.
// The one find / check / replace step of the files kept in the DAG
// directory: a reusable file is taken as it is; anything else in its place
// is removed and the file created exclusively (and given the rule's
// length), looking again a few times when another process changes the name
// meanwhile. STORAGE_OK with *fd set read-write at 0; else
// STORAGE_OPEN_FAILED (a file kept by the rule, or one that cannot be
// examined), STORAGE_CREATE_FAILED or STORAGE_RESIZE_FAILED, with *why (when
// not null) giving the system's reason.
int32_t dag_entry_open(const platform::DirectoryHandle& directory, const char* name, const DagFileRule& rule, int* fd,
                       std::string* why = nullptr);

// dag_entry_open of the epoch's file ready for its header to be read.
int32_t dag_file_open(const platform::DirectoryHandle& directory, const char* name, uint64_t n, int* fd);

// An epoch's DAG file opened for its load or build.
struct DagFileOpened {
    int fd = -1;         // read-write, just past the header; the caller's to close
    bool valid = false;  // the header holds this epoch: used as it is, no lock taken
    int lock_fd = -1;    // not valid: the epoch's lock, held until dag_file_opened_done
    platform::DirectoryHandle directory;  // the DAG directory, open while the lock is held
    std::string name;
};

// pre: epoch < EPOCH_COUNT; *out is fresh.
// The one way the load and the build open the epoch's file: the directory
// step, then a file of length n whose header is valid is taken as it is
// without a lock. Anything else is to be removed, created, resized or
// written, which happens only under the epoch's lock: it is taken (waiting
// as how says, for another process's build), the file looked at again
// (the other process may have left it valid: then the lock is let go and
// it is taken as it is), and else opened as dag_file_open does, the lock
// kept. STORAGE_OK, or the load's failure status: a lock file that cannot
// be opened or locked fails the step it guards (STORAGE_WRITE_FAILED for a
// file to be rewritten in place, STORAGE_CREATE_FAILED for one to be
// created); STORAGE_STOPPED when how.stop ended the wait. Nothing is held
// on failure.
int32_t dag_file_open_checked(uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t dataset_size,
                              const DagLockWait& how, DagFileOpened* out);

// pre: out came from a successful dag_file_open_checked, the file itself
// closed already. Removes the file, which the lock kept anyone else from
// touching: an unfinished build's. STORAGE_OK when it is gone, else
// STORAGE_WRITE_FAILED.
int32_t dag_file_opened_remove(DagFileOpened* opened);

// Lets the lock and the directory go (once the file is complete, or its
// writing has failed). Nothing for an opened file that needed no lock.
void dag_file_opened_done(DagFileOpened* opened);

}  // namespace orv
