#include "dag_file_place.h"

#include <cerrno>
#include <cstring>

#include "core/epoch_params.h"
#include "orvandelix.h"

namespace orv {

int dag_directory_open(const DagFileLocation& location, bool create, platform::DirectoryHandle* directory) {
    const char* path = location.directory.c_str();
    const int created = create && !location.in_current_directory ? platform::directory_create(path) : 0;
    const platform::DirectoryOrigin origin =
        location.in_current_directory ? platform::DirectoryOrigin::CURRENT_DIRECTORY : platform::DirectoryOrigin::DAG_DIRECTORY;
    const int opened = platform::directory_open(path, origin, directory);
    return opened == ENOENT && created != 0 ? created : opened;
}

DagFileFinding dag_file_find(const platform::DirectoryHandle& directory, const char* name, uint64_t n, int* fd) {
    platform::EntryKind kind;
    uint64_t size = 0;
    if (platform::directory_entry(directory, name, &kind, &size) != 0) return DagFileFinding::UNEXAMINABLE;
    if (kind == platform::EntryKind::ABSENT) return DagFileFinding::ABSENT;
    if (kind == platform::EntryKind::OTHER) return DagFileFinding::UNSAFE;
    if (size != n) return DagFileFinding::WRONG_SIZE;
    int opened = -1;
    if (platform::file_open_read_write_at(directory, name, &opened) != 0) return DagFileFinding::UNOPENABLE;
    // Checked on the descriptor: the entry may have changed since it was looked at.
    if (platform::file_check_trusted(opened, &size) == 0 && size == n) {
        *fd = opened;
        return DagFileFinding::REUSABLE;
    }
    platform::file_close(opened);
    return DagFileFinding::UNSAFE;
}

int32_t dag_file_open(const platform::DirectoryHandle& directory, const char* name, uint64_t n, int* fd) {
    const DagFileFinding found = dag_file_find(directory, name, n, fd);
    if (found == DagFileFinding::REUSABLE) return 0;
    if (found == DagFileFinding::UNOPENABLE) return STORAGE_OPEN_FAILED;
    if (found != DagFileFinding::ABSENT && platform::entry_remove(directory, name) != 0) return STORAGE_CREATE_FAILED;
    int created = -1;
    if (platform::file_create_exclusive_at(directory, name, &created) != 0) return STORAGE_CREATE_FAILED;
    uint64_t size = 0;
    int32_t status = 0;
    if (platform::file_check_trusted(created, &size) != 0) status = STORAGE_CREATE_FAILED;
    else if (platform::file_set_length(created, n) != 0) status = STORAGE_RESIZE_FAILED;
    if (status != 0) {
        platform::file_close(created);
        return status;
    }
    *fd = created;
    return 0;
}

namespace {

bool header_valid(int fd, uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t dataset_size,
                  bool* valid) {
    uint8_t header[DAG_HEADER_BYTES];
    if (platform::file_read(fd, header, sizeof header) != 0) return false;
    *valid = dag_header_valid(header, epoch, seed, cache_size, dataset_size);
    return true;
}

int32_t fail_opened(DagFileOpened* out, int32_t status) {
    if (out->fd >= 0) platform::file_close(out->fd);
    out->fd = -1;
    dag_file_opened_done(out);
    return status;
}

}  // namespace

int32_t dag_file_open_checked(uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t dataset_size,
                              const DagLockWait& how, DagFileOpened* out) {
    const DagFileLocation location = dag_file_location(epoch, seed);
    const uint64_t n = dag_file_size(cache_size, dataset_size);
    const char* name = location.name.c_str();
    // The directory is made and resolved once; everything after works inside
    // it and then on the open file, never on the path again.
    if (dag_directory_open(location, true, &out->directory) != 0) return STORAGE_CREATE_FAILED;
    out->name = location.name;

    const DagFileFinding found = dag_file_find(out->directory, name, n, &out->fd);
    if (found == DagFileFinding::UNOPENABLE) return fail_opened(out, STORAGE_OPEN_FAILED);
    if (found == DagFileFinding::REUSABLE) {
        if (!header_valid(out->fd, epoch, seed, cache_size, dataset_size, &out->valid))
            return fail_opened(out, STORAGE_READ_FAILED);
        if (out->valid) {
            platform::directory_close(&out->directory);
            return 0;
        }
        platform::file_close(out->fd);
        out->fd = -1;
    }

    const int32_t unlockable = found == DagFileFinding::REUSABLE ? STORAGE_WRITE_FAILED : STORAGE_CREATE_FAILED;
    const int locked =
        dag_lock_take_at(out->directory, dag_lock_file_name(epoch, seed), how, &out->lock_fd);
    if (locked != 0) {
        out->lock_fd = -1;
        return fail_opened(out, locked == ECANCELED ? DAG_OPEN_STOPPED : unlockable);
    }
    // Whoever held the lock before may have finished the file.
    if (const int32_t status = dag_file_open(out->directory, name, n, &out->fd); status != 0) {
        out->fd = -1;
        return fail_opened(out, status);
    }
    if (!header_valid(out->fd, epoch, seed, cache_size, dataset_size, &out->valid))
        return fail_opened(out, STORAGE_READ_FAILED);
    if (out->valid) {
        dag_lock_release(out->lock_fd);
        out->lock_fd = -1;
        platform::directory_close(&out->directory);
    }
    return 0;
}

int dag_file_opened_remove(DagFileOpened* opened) {
    return platform::entry_remove(opened->directory, opened->name.c_str());
}

void dag_file_opened_done(DagFileOpened* opened) {
    if (opened->lock_fd >= 0) dag_lock_release(opened->lock_fd);
    opened->lock_fd = -1;
    platform::directory_close(&opened->directory);
}

}  // namespace orv
