// The words the tool prints for a storage status, beside the statuses.
#include "host_support.h"

namespace orv {

std::string storage_status_text(int32_t status) {
    switch (status) {
        case STORAGE_OK: return "STORAGE_OK (1)";
        case STORAGE_CREATE_FAILED: return "STORAGE_CREATE_FAILED (2): the DAG file could not be created";
        case STORAGE_RESIZE_FAILED:
            return "STORAGE_RESIZE_FAILED (3): the DAG file could not be given its length (is the disk full?)";
        case STORAGE_OPEN_FAILED: return "STORAGE_OPEN_FAILED (4): the DAG file could not be opened for writing";
        case STORAGE_READ_FAILED: return "STORAGE_READ_FAILED (5): the DAG file's header could not be read";
        case STORAGE_SEEK_FAILED: return "STORAGE_SEEK_FAILED (6): positioning in the DAG file failed";
        // Also what a light cache that found no memory gives: hosts have always seen that as a failed write.
        case STORAGE_WRITE_FAILED: return "STORAGE_WRITE_FAILED (7): writing the DAG file failed, or out of memory";
        case STORAGE_MAP_FAILED: return "STORAGE_MAP_FAILED (8): memory for the dataset could not be mapped";
        case STORAGE_BAD_EPOCH: return "STORAGE_BAD_EPOCH (9): there is no such epoch";
        case STORAGE_RELEASED: return "STORAGE_RELEASED (10): the storage was released";
        case STORAGE_STOPPED: return "stopped before the DAG file was complete";
        case STORAGE_LOCK_BUSY: return "another process holds the epoch's lock";
        case STORAGE_PROCESSOR_REFUSED: return "refused: this processor cannot run the kernels (it lacks AVX2)";
        default: return "unknown status " + std::to_string(status);
    }
}

}  // namespace orv
