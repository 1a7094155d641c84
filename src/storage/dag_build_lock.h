// The lock file beside an epoch's DAG file. Whoever removes, creates,
// resizes or writes the DAG file holds it: the library's load and the
// parallel build take it whenever the file is not valid, then look again,
// so one process builds the file while the others wait and then reuse it.
// Reading a valid file needs no lock (its header is written last). A host
// joins by taking the same lock: the file named dag_lock_file_name in the
// DAG directory, locked with file_lock_exclusive.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/hash_types.h"
#include "platform/platform.h"
#include "storage_status.h"

namespace orv {

// "vesparin_EEEE_FFFFFFFFFFFFFFFF.lock": the DAG file's name with another
// ending, so that nothing that looks for DAG files takes it for one.
std::string dag_lock_file_name(uint64_t epoch, const Hash256& seed);

// pre: epoch < EPOCH_COUNT.
// Opens the epoch's lock file read-write in the DAG directory, after the
// load's directory step (which makes the directory when absent), through
// the DAG file's own find / check / replace step: never reached through a
// symlink and used only when no one but this user can change it; anything
// else in its place is removed and the file is created exclusively. The
// file stays empty; it is not locked (dag_lock_take locks it).
// STORAGE_OK with *fd set; else STORAGE_CREATE_FAILED, with *why (when not
// null) giving the reason in a few words.
int32_t dag_lock_file_open(uint64_t epoch, int* fd, std::string* why = nullptr);

// How a taker of the lock waits for another holder.
struct DagLockWait {
    bool wait = true;  // false: STORAGE_LOCK_BUSY at once while another open file holds it
    // Called once, before waiting for another holder. Optional.
    void (*waiting)(void* arg) = nullptr;
    void* waiting_arg = nullptr;
    // While set, the wait gives up with STORAGE_STOPPED; looked at a few
    // times a second while waiting. Optional.
    const std::atomic<bool>* stop = nullptr;
};

// pre: directory is open (the DAG directory); name is dag_lock_file_name.
// Opens and locks the lock file, then checks that the name still names the
// file it locked: one removed or replaced meanwhile (dag_lock_remove) is
// let go and the name opened and locked again, so that two takers never
// hold two different files. STORAGE_OK with *fd open and locked; else,
// nothing held, STORAGE_LOCK_BUSY or STORAGE_STOPPED (as how says), or
// STORAGE_CREATE_FAILED when the file cannot be opened, made or locked,
// with *why (when not null) giving the reason in a few words.
int32_t dag_lock_take_at(const platform::DirectoryHandle& directory, const std::string& name, const DagLockWait& how,
                         int* fd, std::string* why = nullptr);

// pre: epoch < EPOCH_COUNT.
// dag_lock_take_at in the epoch's DAG directory, after the load's directory step.
int32_t dag_lock_take(uint64_t epoch, const DagLockWait& how, int* fd, std::string* why = nullptr);

// pre: fd came from dag_lock_take or dag_lock_take_at. Unlocks and closes it.
void dag_lock_release(int fd);

// pre: epoch < EPOCH_COUNT; fd came from dag_lock_take of this epoch.
// Removes the lock file while still holding it, then closes fd: for a
// prune that removed the epoch's DAG file. STORAGE_OK when the name is
// gone (or, on Windows, kept because another process has it open); else
// STORAGE_WRITE_FAILED, with *why (when not null) giving the reason.
int32_t dag_lock_remove(uint64_t epoch, int fd, std::string* why = nullptr);

}  // namespace orv
