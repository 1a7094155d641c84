#include "dag_file_place.h"

#include <cerrno>
#include <cstring>

#include "core/epoch_params.h"
#include "orvandelix.h"

namespace orv {

using namespace platform;

int dag_directory_open(const DagFileLocation& location, bool create, DirectoryHandle* directory) {
    const char* path = location.directory.c_str();
    const int created = create && !location.in_current_directory ? directory_create(path) : 0;
    const DirectoryOrigin origin =
        location.in_current_directory ? DirectoryOrigin::CURRENT_DIRECTORY : DirectoryOrigin::DAG_DIRECTORY;
    const int opened = directory_open(path, origin, directory);
    return opened == ENOENT && created != 0 ? created : opened;
}

DagFileFinding dag_file_find(const DirectoryHandle& directory, const char* name, uint64_t n, int* fd) {
    EntryKind kind;
    uint64_t size = 0;
    if (directory_entry(directory, name, &kind, &size) != 0) return DagFileFinding::UNEXAMINABLE;
    if (kind == EntryKind::ABSENT) return DagFileFinding::ABSENT;
    if (kind == EntryKind::OTHER) return DagFileFinding::UNSAFE;
    if (size != n) return DagFileFinding::WRONG_SIZE;
    int opened = -1;
    if (file_open_read_write_at(directory, name, &opened) != 0) return DagFileFinding::UNOPENABLE;
    // Checked on the descriptor: the entry may have changed since it was looked at.
    if (file_check_trusted(opened, &size) == 0 && size == n) {
        *fd = opened;
        return DagFileFinding::REUSABLE;
    }
    file_close(opened);
    return DagFileFinding::UNSAFE;
}

int32_t dag_file_open(const DirectoryHandle& directory, const char* name, uint64_t n, int* fd) {
    const DagFileFinding found = dag_file_find(directory, name, n, fd);
    if (found == DagFileFinding::REUSABLE) return 0;
    if (found == DagFileFinding::UNOPENABLE) return STORAGE_OPEN_FAILED;
    if (found != DagFileFinding::ABSENT && entry_remove(directory, name) != 0) return STORAGE_CREATE_FAILED;
    int created = -1;
    if (file_create_exclusive_at(directory, name, &created) != 0) return STORAGE_CREATE_FAILED;
    uint64_t size = 0;
    int32_t status = 0;
    if (file_check_trusted(created, &size) != 0) status = STORAGE_CREATE_FAILED;
    else if (file_set_length(created, n) != 0) status = STORAGE_RESIZE_FAILED;
    if (status != 0) {
        file_close(created);
        return status;
    }
    *fd = created;
    return 0;
}

namespace {

bool header_valid(int fd, uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t dataset_size,
                  bool* valid) {
    uint8_t header[DAG_HEADER_BYTES];
    if (file_read(fd, header, sizeof header) != 0) return false;
    *valid = dag_header_valid(header, epoch, seed, cache_size, dataset_size);
    return true;
}

int32_t fail_opened(DagFileOpened* out, int32_t status) {
    if (out->fd >= 0) file_close(out->fd);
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
            directory_close(&out->directory);
            return 0;
        }
        file_close(out->fd);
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
        directory_close(&out->directory);
    }
    return 0;
}

int dag_file_opened_remove(DagFileOpened* opened) {
    return entry_remove(opened->directory, opened->name.c_str());
}

void dag_file_opened_done(DagFileOpened* opened) {
    if (opened->lock_fd >= 0) dag_lock_release(opened->lock_fd);
    opened->lock_fd = -1;
    directory_close(&opened->directory);
}

DagFileState dag_file_state_sized(uint64_t epoch, uint64_t cache_size, uint64_t dataset_size, std::string* path_out) {
    if (epoch >= EPOCH_COUNT) return DagFileState::absent;  // no such file to find
    Hash256 seed;
    seed_hash_of_block(epoch * EPOCH_LENGTH, &seed);
    const DagFileLocation location = dag_file_location(epoch, seed);
    if (path_out != nullptr) *path_out = location.path;

    DirectoryHandle directory;
    switch (dag_directory_open(location, false, &directory)) {
        case 0: break;
        case ENOENT: return DagFileState::absent;  // the load makes the directory, then the file
        case EPERM:
        case ENOTDIR: return DagFileState::unsafe;  // the load refuses to work there
        default: return DagFileState::unreadable;
    }
    int fd = -1;
    const DagFileFinding found = dag_file_find(directory, location.name.c_str(), dag_file_size(cache_size, dataset_size), &fd);
    directory_close(&directory);
    switch (found) {
        case DagFileFinding::ABSENT: return DagFileState::absent;
        case DagFileFinding::WRONG_SIZE: return DagFileState::wrong_size;
        case DagFileFinding::UNSAFE: return DagFileState::unsafe;
        case DagFileFinding::UNOPENABLE:
        case DagFileFinding::UNEXAMINABLE: return DagFileState::unreadable;
        case DagFileFinding::REUSABLE: break;
    }
    uint8_t header[DAG_HEADER_BYTES];
    const bool read = file_read(fd, header, sizeof header) == 0;
    file_close(fd);
    if (!read) return DagFileState::unreadable;
    return dag_header_valid(header, epoch, seed, cache_size, dataset_size) ? DagFileState::valid
                                                                           : DagFileState::incomplete;
}

DagFileState dag_file_state(uint64_t epoch, std::string* path_out) {
    if (epoch >= EPOCH_COUNT) return DagFileState::absent;
    const uint64_t block = epoch * EPOCH_LENGTH;
    return dag_file_state_sized(epoch, cache_size_of_block(block), dataset_size_of_block(block), path_out);
}

namespace {

std::string directory_problem(const DagFileLocation& location, int code) {
    const std::string what =
        location.in_current_directory ? "the current directory" : "the DAG directory " + location.directory;
    switch (code) {
        case EPERM:
            return what + " can be changed by other users: it must be owned by you or root and writable by no one" +
                   (location.in_current_directory ? " else, or sticky" : " else");
        case ENOTDIR: return what + " is not a directory (a symlink or reparse point there is not followed)";
        default: return "cannot create or open " + what + ": " + std::strerror(code);
    }
}

}  // namespace

int dag_directory_prepare(std::string* error_text) {
    // Any epoch's location names the same directory.
    const DagFileLocation location = dag_file_location(0, Hash256{});
    DirectoryHandle directory;
    const int code = dag_directory_open(location, true, &directory);
    if (code == 0) {
        directory_close(&directory);
        return 0;
    }
    if (error_text != nullptr) *error_text = directory_problem(location, code);
    return code;
}

}  // namespace orv
