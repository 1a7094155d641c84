#include "dag_build_lock.h"

#include <cerrno>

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

// One try: the file as it is when trusted, else a new one. EAGAIN when the
// name changed under the try (another process created or replaced it).
int open_once(const platform::DirectoryHandle& directory, const char* name, int* fd) {
    platform::EntryKind kind;
    uint64_t size = 0;
    if (const int code = platform::directory_entry(directory, name, &kind, &size); code != 0) return code;
    if (kind == platform::EntryKind::REGULAR) {
        int opened = -1;
        const int code = platform::file_open_read_write_at(directory, name, &opened);
        if (code == ENOENT) return EAGAIN;
        if (code == 0) {
            // Checked on the descriptor: the entry may have changed since it was looked at.
            if (platform::file_check_trusted(opened, &size) == 0) {
                *fd = opened;
                return 0;
            }
            platform::file_close(opened);
        }
        if (code != 0 && code != ELOOP && code != EPERM && code != EACCES) return code;
    }
    if (kind != platform::EntryKind::ABSENT && platform::entry_remove(directory, name) != 0) return EPERM;
    int created = -1;
    const int code = platform::file_create_exclusive_at(directory, name, &created);
    if (code == EEXIST) return EAGAIN;
    if (code != 0) return code;
    if (platform::file_check_trusted(created, &size) != 0) {
        platform::file_close(created);
        return EPERM;
    }
    *fd = created;
    return 0;
}

// Opens the lock file in an open directory; a few rounds settle a race of
// processes starting together.
int open_at(const platform::DirectoryHandle& directory, const std::string& name, int* fd) {
    int code = EAGAIN;
    for (int attempt = 0; attempt < 8 && code == EAGAIN; ++attempt) code = open_once(directory, name.c_str(), fd);
    return code;
}

// How often a wait that may be stopped looks at the stop.
constexpr uint32_t STOP_POLL_MS = 50;

// Locks fd as how says; *told tracks the one call of how.waiting.
int lock_as_told(int fd, const DagLockWait& how, bool* told) {
    int code = platform::file_lock_exclusive(fd, false);
    if (code != EWOULDBLOCK || !how.wait) return code;
    if (!*told && how.waiting != nullptr) how.waiting(how.waiting_arg);
    *told = true;
    if (how.stop == nullptr) return platform::file_lock_exclusive(fd, true);
    while (code == EWOULDBLOCK) {
        if (how.stop->load()) return ECANCELED;
        platform::sleep_ms(STOP_POLL_MS);
        code = platform::file_lock_exclusive(fd, false);
    }
    return code;
}

// Whether the name still names the open file: a prune removes the lock
// file while holding it, and a taker that was waiting on it then holds a
// file no one else will ever open.
bool still_named(const platform::DirectoryHandle& directory, const std::string& name, int fd) {
    platform::FileIdentity locked, named;
    return platform::file_identity(fd, &locked) == 0 && platform::entry_identity(directory, name.c_str(), &named) == 0 &&
           locked == named;
}

DagFileLocation lock_location(uint64_t epoch, std::string* name) {
    Hash256 seed;
    seed_hash_of_block(epoch * EPOCH_LENGTH, &seed);
    *name = dag_lock_file_name(epoch, seed);
    return dag_file_location(epoch, seed);
}

}  // namespace

int dag_lock_file_open(uint64_t epoch, int* fd) {
    std::string name;
    const DagFileLocation location = lock_location(epoch, &name);
    platform::DirectoryHandle directory;
    if (const int code = dag_directory_open(location, true, &directory); code != 0) return code;
    const int code = open_at(directory, name, fd);
    platform::directory_close(&directory);
    return code;
}

int dag_lock_take_at(const platform::DirectoryHandle& directory, const std::string& name, const DagLockWait& how, int* fd) {
    bool told = false;
    // Each round is a removal by someone else between the open and the
    // lock; more than a few in a row is not a race but a fault.
    for (int round = 0; round < 16; ++round) {
        int opened = -1;
        if (const int code = open_at(directory, name, &opened); code != 0) return code;
        if (const int code = lock_as_told(opened, how, &told); code != 0) {
            platform::file_close(opened);
            return code;
        }
        if (still_named(directory, name, opened)) {
            *fd = opened;
            return 0;
        }
        platform::file_close(opened);
    }
    return EAGAIN;
}

int dag_lock_take(uint64_t epoch, const DagLockWait& how, int* fd) {
    std::string name;
    const DagFileLocation location = lock_location(epoch, &name);
    platform::DirectoryHandle directory;
    if (const int code = dag_directory_open(location, true, &directory); code != 0) return code;
    const int code = dag_lock_take_at(directory, name, how, fd);
    platform::directory_close(&directory);
    return code;
}

void dag_lock_release(int fd) {
    platform::file_unlock(fd);
    platform::file_close(fd);
}

int dag_lock_remove(uint64_t epoch, int fd) {
    std::string name;
    const DagFileLocation location = lock_location(epoch, &name);
    platform::DirectoryHandle directory;
    if (const int code = dag_directory_open(location, false, &directory); code != 0) {
        dag_lock_release(fd);
        return code;
    }
    // Only the file this fd locked: anything else with the name is not ours to remove.
    int code = 0;
    if (still_named(directory, name, fd)) {
        code = platform::entry_remove_locked(directory, name.c_str(), fd);
    } else {
        dag_lock_release(fd);
    }
    platform::directory_close(&directory);
    return code;
}

}  // namespace orv
