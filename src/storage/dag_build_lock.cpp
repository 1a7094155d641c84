#include "dag_build_lock.h"

#include <cerrno>
#include <cstring>

#include "core/epoch_params.h"
#include "dag_file.h"
#include "dag_file_place.h"
#include "platform/platform.h"

namespace orv {

std::string dag_lock_file_name(uint64_t epoch, const Hash256& seed) {
    std::string name = dag_file_name(epoch, seed);
    return name.substr(0, name.size() - 4) + ".lock";  // in place of ".dat"
}

namespace {

DagFileLocation lock_location(uint64_t epoch, std::string* name) {
    Hash256 seed;
    seed_hash_of_block(epoch * EPOCH_LENGTH, &seed);
    *name = dag_lock_file_name(epoch, seed);
    return dag_file_location(epoch, seed);
}

// How often a wait that may be stopped looks at the stop.
constexpr uint32_t STOP_POLL_MS = 50;

int32_t lock_failed(int code, std::string* why) {
    if (why != nullptr) *why = std::strerror(code);
    return STORAGE_CREATE_FAILED;
}

// Locks fd as how says; *told tracks the one call of how.waiting.
int32_t lock_as_told(int fd, const DagLockWait& how, bool* told, std::string* why) {
    int code = platform::file_lock_exclusive(fd, false);
    if (code == EWOULDBLOCK && !how.wait) return STORAGE_LOCK_BUSY;
    if (code == EWOULDBLOCK) {
        if (!*told && how.waiting != nullptr) how.waiting(how.waiting_arg);
        *told = true;
        if (how.stop == nullptr) {
            code = platform::file_lock_exclusive(fd, true);
        } else {
            while (code == EWOULDBLOCK) {
                if (how.stop->load()) return STORAGE_STOPPED;
                platform::sleep_ms(STOP_POLL_MS);
                code = platform::file_lock_exclusive(fd, false);
            }
        }
    }
    return code == 0 ? STORAGE_OK : lock_failed(code, why);
}

// The lock file through the DAG file's own step, by the lock file's rule.
int32_t open_at(const platform::DirectoryHandle& directory, const std::string& name, int* fd, std::string* why) {
    return dag_entry_open(directory, name.c_str(), DAG_LOCK_FILE_RULE, fd, why) == STORAGE_OK ? STORAGE_OK
                                                                                                : STORAGE_CREATE_FAILED;
}

// The epoch's DAG directory, opened by the load's directory step.
int32_t open_directory(uint64_t epoch, bool create, platform::DirectoryHandle* directory, std::string* name,
                       std::string* why) {
    const DagFileLocation location = lock_location(epoch, name);
    DagDirectoryRefusal refusal;
    const int32_t status = dag_directory_open(location, create, directory, &refusal);
    if (status != STORAGE_OK && why != nullptr) *why = "its directory " + refusal.reason;
    return status;
}

// Whether the name still names the open file: a prune removes the lock
// file while holding it, and a taker that was waiting on it then holds a
// file no one else will ever open.
bool still_named(const platform::DirectoryHandle& directory, const std::string& name, int fd) {
    platform::FileIdentity locked, named;
    return platform::file_identity(fd, &locked) == 0 && platform::entry_identity(directory, name.c_str(), &named) == 0 &&
           locked == named;
}

}  // namespace

int32_t dag_lock_file_open(uint64_t epoch, int* fd, std::string* why) {
    std::string name;
    platform::DirectoryHandle directory;
    if (const int32_t status = open_directory(epoch, true, &directory, &name, why); status != STORAGE_OK) return status;
    const int32_t status = open_at(directory, name, fd, why);
    platform::directory_close(&directory);
    return status;
}

int32_t dag_lock_take_at(const platform::DirectoryHandle& directory, const std::string& name, const DagLockWait& how,
                         int* fd, std::string* why) {
    bool told = false;
    // Each round is a removal by someone else between the open and the
    // lock; more than a few in a row is not a race but a fault.
    for (int round = 0; round < 16; ++round) {
        int opened = -1;
        if (const int32_t status = open_at(directory, name, &opened, why); status != STORAGE_OK) return status;
        if (const int32_t status = lock_as_told(opened, how, &told, why); status != STORAGE_OK) {
            platform::file_close(opened);
            return status;
        }
        if (still_named(directory, name, opened)) {
            *fd = opened;
            return STORAGE_OK;
        }
        platform::file_close(opened);
    }
    if (why != nullptr) *why = "other processes kept replacing it";
    return STORAGE_CREATE_FAILED;
}

int32_t dag_lock_take(uint64_t epoch, const DagLockWait& how, int* fd, std::string* why) {
    std::string name;
    platform::DirectoryHandle directory;
    if (const int32_t status = open_directory(epoch, true, &directory, &name, why); status != STORAGE_OK) return status;
    const int32_t status = dag_lock_take_at(directory, name, how, fd, why);
    platform::directory_close(&directory);
    return status;
}

void dag_lock_release(int fd) {
    platform::file_unlock(fd);
    platform::file_close(fd);
}

int32_t dag_lock_remove(uint64_t epoch, int fd, std::string* why) {
    std::string name;
    platform::DirectoryHandle directory;
    if (open_directory(epoch, false, &directory, &name, why) != STORAGE_OK) {
        dag_lock_release(fd);
        return STORAGE_WRITE_FAILED;
    }
    // Only the file this fd locked: anything else with the name is not ours to remove.
    int code = 0;
    if (still_named(directory, name, fd)) {
        code = platform::entry_remove_locked(directory, name.c_str(), fd);
    } else {
        dag_lock_release(fd);
    }
    platform::directory_close(&directory);
    if (code == 0) return STORAGE_OK;
    if (why != nullptr) *why = std::strerror(code);
    return STORAGE_WRITE_FAILED;
}

}  // namespace orv
