// The tool's questions about DAG files, answered by the load's own checks
// without changing anything: what a load would do with an epoch's file, and
// whether the load may work in the DAG directory.
#include "host_support.h"

namespace orv {

DagFileState dag_file_state_sized(uint64_t epoch, uint64_t cache_size, uint64_t dataset_size, std::string* path_out) {
    if (epoch >= EPOCH_COUNT) return DagFileState::absent;  // no such file to find
    Hash256 seed;
    seed_hash_of_block(epoch * EPOCH_LENGTH, &seed);
    const DagFileLocation location = dag_file_location(epoch, seed);
    if (path_out != nullptr) *path_out = location.path;

    platform::DirectoryHandle directory;
    DagDirectoryRefusal refusal;
    if (dag_directory_open(location, false, &directory, &refusal) != STORAGE_OK) {
        switch (refusal.fault) {
            case DagDirectoryFault::MISSING: return DagFileState::absent;  // the load makes it, then the file
            case DagDirectoryFault::SHARED:
            case DagDirectoryFault::NOT_A_DIRECTORY: return DagFileState::unsafe;  // the load refuses to work there
            case DagDirectoryFault::NONE:
            case DagDirectoryFault::UNUSABLE: return DagFileState::unreadable;
        }
    }
    int fd = -1;
    const DagFileFinding found = dag_file_find(directory, location.name.c_str(), dag_file_size(cache_size, dataset_size), &fd);
    platform::directory_close(&directory);
    switch (found) {
        case DagFileFinding::ABSENT: return DagFileState::absent;
        case DagFileFinding::WRONG_SIZE: return DagFileState::wrong_size;
        case DagFileFinding::UNSAFE: return DagFileState::unsafe;
        case DagFileFinding::UNOPENABLE:
        case DagFileFinding::UNEXAMINABLE: return DagFileState::unreadable;
        case DagFileFinding::REUSABLE: break;
    }
    uint8_t header[DAG_HEADER_BYTES];
    const bool read = platform::file_read(fd, header, sizeof header) == 0;
    platform::file_close(fd);
    if (!read) return DagFileState::unreadable;
    return dag_header_valid(header, epoch, seed, cache_size, dataset_size) ? DagFileState::valid
                                                                           : DagFileState::incomplete;
}

DagFileState dag_file_state(uint64_t epoch, std::string* path_out) {
    if (epoch >= EPOCH_COUNT) return DagFileState::absent;
    const uint64_t block = epoch * EPOCH_LENGTH;
    return dag_file_state_sized(epoch, cache_size_of_block(block), dataset_size_of_block(block), path_out);
}

int32_t dag_directory_prepare(std::string* error_text) {
    // Any epoch's location names the same directory.
    const DagFileLocation location = dag_file_location(0, Hash256{});
    platform::DirectoryHandle directory;
    DagDirectoryRefusal refusal;
    const int32_t status = dag_directory_open(location, true, &directory, &refusal);
    if (status == STORAGE_OK) {
        platform::directory_close(&directory);
    } else if (error_text != nullptr) {
        const std::string what =
            location.in_current_directory ? "the current directory" : "the DAG directory " + location.directory;
        *error_text = what + " " + refusal.reason;
    }
    return status;
}

}  // namespace orv
