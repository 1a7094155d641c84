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

namespace orv {

// "vesparin_EEEE_FFFFFFFFFFFFFFFF.lock": the DAG file's name with another
// ending, so that nothing that looks for DAG files takes it for one.
std::string dag_lock_file_name(uint64_t epoch, const Hash256& seed);

// pre: epoch < EPOCH_COUNT.
// Opens the epoch's lock file read-write in the DAG directory, after the
// load's directory step (which makes the directory when absent). Like the
// DAG file it is never reached through a symlink and is used only when no
// one but this user can change it; anything else in its place is removed
// and the file is created exclusively. 0 with *fd set, else an errno-style
// code. The file stays empty; it is not locked (dag_lock_take locks it).
int dag_lock_file_open(uint64_t epoch, int* fd);

// How a taker of the lock waits for another holder.
struct DagLockWait {
    bool wait = true;  // false: EWOULDBLOCK at once while another open file holds it
    // Called once, before waiting for another holder. Optional.
    void (*waiting)(void* arg) = nullptr;
    void* waiting_arg = nullptr;
    // While set, the wait gives up with ECANCELED; looked at a few times a
    // second while waiting. Optional.
    const std::atomic<bool>* stop = nullptr;
};

// pre: directory is open (the DAG directory); name is dag_lock_file_name.
// Opens and locks the lock file, then checks that the name still names the
// file it locked: one removed or replaced meanwhile (dag_lock_remove) is
// let go and the name opened and locked again, so that two takers never
// hold two different files. 0 with *fd open and locked; else an
// errno-style code, nothing held.
int dag_lock_take_at(const platform::DirectoryHandle& directory, const std::string& name, const DagLockWait& how,
                     int* fd);

// pre: epoch < EPOCH_COUNT.
// dag_lock_take_at in the epoch's DAG directory, after the load's directory step.
int dag_lock_take(uint64_t epoch, const DagLockWait& how, int* fd);

// pre: fd came from dag_lock_take or dag_lock_take_at. Unlocks and closes it.
void dag_lock_release(int fd);

// pre: epoch < EPOCH_COUNT; fd came from dag_lock_take of this epoch.
// Removes the lock file while still holding it, then closes fd: for a
// prune that removed the epoch's DAG file. 0 when the name is gone (or,
// on Windows, kept because another process has it open).
int dag_lock_remove(uint64_t epoch, int fd);

}  // namespace orv
