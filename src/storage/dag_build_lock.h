// The lock file beside an epoch's DAG file. A host that runs several
// processes takes its lock around each load, so that one process builds the
// file while the others wait and then reuse it. The library's own load never
// takes it: one host process per DAG directory needs none.
#pragma once

#include <cstdint>
#include <string>

#include "core/hash_types.h"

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
// code. The file stays empty; file_lock_exclusive locks it.
int dag_lock_file_open(uint64_t epoch, int* fd);

}  // namespace orv
