// The DAG directory and what lies in the file's place in it, judged by the
// load's rules. The load and dag_file_state both go through these, so what
// the state reports is what the load then does.
#pragma once

#include <cstdint>
#include <string>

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

// dag_file_state for the given sizes, so tests can use small files.
DagFileState dag_file_state_sized(uint64_t epoch, uint64_t cache_size, uint64_t dataset_size, std::string* path_out);

}  // namespace orv
