/*
 * Turns an epoch into an open file that is either ready to use or ready to be filled under the
 * epoch's lock. dag_entry_find judges what has the name, dag_entry_open acts on that finding by
 * keeping, replacing or creating, and dag_file_open_checked runs the first without the lock and
 * the second with it. DagFileOpened carries the file, lock and directory between the steps;
 * fail_opened lets all three go on failure, and after success the caller ends with
 * dag_file_opened_done.
 */
#include "dag_file_place.h"

#include <cerrno>
#include <cstring>

#include "core/epoch_params.h"
#include "orvandelix.h"

namespace orv {

namespace {

// Sets *fault in each branch, so the caller needn't clear it first. code is an errno value, with
// EPERM standing for a failed ownership or permission check; create only picks the wording of the
// last case.
std::string directory_reason(const DagFileLocation& location, bool create, int code, DagDirectoryFault* fault) {
    switch (code) {
        case EPERM:
            *fault = DagDirectoryFault::SHARED;
            return std::string("can be changed by other users: it must be owned by you or root and writable by no one "
                               "else") +
                   (location.in_current_directory ? ", or sticky" : "");
        case ENOTDIR:
            *fault = DagDirectoryFault::NOT_A_DIRECTORY;
            return "is not a directory (a symlink or reparse point there is not followed)";
        default:
            *fault = code == ENOENT ? DagDirectoryFault::MISSING : DagDirectoryFault::UNUSABLE;
            return std::string(create ? "cannot be created or opened: " : "cannot be opened: ") + std::strerror(code);
    }
}

int32_t failed_with(int32_t status, int code, std::string* why) {
    if (why != nullptr) *why = std::strerror(code);
    return status;
}

// Rounds of the find / check / replace step before another process's
// changes to the name count as a fault rather than a race.
constexpr int ENTRY_ROUNDS = 8;

}  // namespace

int32_t dag_directory_open(const DagFileLocation& location, bool create, platform::DirectoryHandle* directory,
                           DagDirectoryRefusal* refusal) {
    const char* path = location.directory.c_str();
    const bool creates = create && !location.in_current_directory;
    const int created = creates ? platform::directory_create(path) : 0;
    const platform::DirectoryOrigin origin =
        location.in_current_directory ? platform::DirectoryOrigin::CURRENT_DIRECTORY : platform::DirectoryOrigin::DAG_DIRECTORY;
    const int opened = platform::directory_open(path, origin, directory);
    // The open alone decides: a failed creation doesn't matter when the directory can be opened,
    // as when it was already there.
    if (opened == 0) return STORAGE_OK;
    if (refusal != nullptr) {
        // If creation failed with EACCES and the open then gives ENOENT, EACCES is reported, since
        // it says why nothing is there.
        const int code = opened == ENOENT && created != 0 ? created : opened;
        refusal->reason = directory_reason(location, creates, code, &refusal->fault);
    }
    return STORAGE_CREATE_FAILED;
}

DagFileFinding dag_entry_find(const platform::DirectoryHandle& directory, const char* name, const DagFileRule& rule,
                              int* fd) {
    platform::EntryKind kind;
    uint64_t size = 0;
    if (platform::directory_entry(directory, name, &kind, &size) != 0) return DagFileFinding::UNEXAMINABLE;
    if (kind == platform::EntryKind::ABSENT) return DagFileFinding::ABSENT;
    if (kind == platform::EntryKind::OTHER) return DagFileFinding::UNSAFE;
    const auto fits = [&](uint64_t length) { return rule.any_length || length == rule.length; };
    // The length is judged before the open, so an unwritable file of the wrong length comes back
    // as WRONG_SIZE, and dag_entry_open replaces it even under keep_unopenable.
    if (!fits(size)) return DagFileFinding::WRONG_SIZE;
    int opened = -1;
    switch (platform::file_open_read_write_at(directory, name, &opened)) {
        case 0: break;
        case ENOENT: return DagFileFinding::ABSENT;  // gone since it was looked at
        case ELOOP: return DagFileFinding::UNSAFE;   // a symlink put in its place meanwhile
        case EACCES:
        case EPERM: return DagFileFinding::UNOPENABLE;
        default: return DagFileFinding::UNEXAMINABLE;
    }
    // Checked on the descriptor: the entry may have changed since it was looked at.
    if (platform::file_check_trusted(opened, &size) == 0 && fits(size)) {
        *fd = opened;
        return DagFileFinding::REUSABLE;
    }
    // *fd is set only for REUSABLE. A file whose length changed between the look and this check
    // lands here too and counts as UNSAFE, not WRONG_SIZE.
    platform::file_close(opened);
    return DagFileFinding::UNSAFE;
}

DagFileFinding dag_file_find(const platform::DirectoryHandle& directory, const char* name, uint64_t n, int* fd) {
    return dag_entry_find(directory, name, dag_data_file_rule(n), fd);
}

int32_t dag_entry_open(const platform::DirectoryHandle& directory, const char* name, const DagFileRule& rule, int* fd,
                       std::string* why) {
    // Only EEXIST from the creation starts another round; each other outcome returns at once.
    for (int round = 0; round < ENTRY_ROUNDS; ++round) {
        const DagFileFinding found = dag_entry_find(directory, name, rule, fd);
        if (found == DagFileFinding::REUSABLE) return STORAGE_OK;
        // Never removed: what cannot be looked at, nor a file the rule keeps.
        if (found == DagFileFinding::UNEXAMINABLE || (found == DagFileFinding::UNOPENABLE && rule.keep_unopenable)) {
            if (why != nullptr) *why = "it cannot be examined or opened for writing";
            return STORAGE_OPEN_FAILED;
        }
        // WRONG_SIZE and UNSAFE end up here, and UNOPENABLE when the rule doesn't keep such files.
        // For the data file the caller must hold the epoch's lock, or this could remove a file
        // another process has created but not yet given its length.
        if (found != DagFileFinding::ABSENT) {
            if (const int code = platform::entry_remove(directory, name); code != 0)
                return failed_with(STORAGE_CREATE_FAILED, code, why);
        }
        int created = -1;
        const int code = platform::file_create_exclusive_at(directory, name, &created);
        if (code == EEXIST) continue;  // another process made one meanwhile: judge that
        if (code != 0) return failed_with(STORAGE_CREATE_FAILED, code, why);
        uint64_t size = 0;
        int32_t status = STORAGE_OK;
        int failure = 0;
        if ((failure = platform::file_check_trusted(created, &size)) != 0) status = STORAGE_CREATE_FAILED;
        else if (!rule.any_length && (failure = platform::file_set_length(created, rule.length)) != 0)
            status = STORAGE_RESIZE_FAILED;
        // The new file is closed but keeps its name; the next call judges it like any other entry.
        if (status != STORAGE_OK) {
            platform::file_close(created);
            return failed_with(status, failure, why);
        }
        *fd = created;
        return STORAGE_OK;
    }
    if (why != nullptr) *why = "other processes kept replacing it";
    return STORAGE_CREATE_FAILED;
}

int32_t dag_file_open(const platform::DirectoryHandle& directory, const char* name, uint64_t n, int* fd) {
    return dag_entry_open(directory, name, dag_data_file_rule(n), fd);
}

namespace {

// The return value says whether the header could be read, and *valid whether it matches; when the
// read fails, *valid is left as it was.
bool header_valid(int fd, uint64_t epoch, const Hash256& seed, uint64_t cache_size, uint64_t dataset_size,
                  bool* valid) {
    uint8_t header[DAG_HEADER_BYTES];
    if (platform::file_read(fd, header, sizeof header) != 0) return false;
    *valid = dag_header_valid(header, epoch, seed, cache_size, dataset_size);
    return true;
}

// Expects fd and lock_fd to be -1 unless they are really held, which is why the caller resets them
// after a failed step.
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
    if (const int32_t status = dag_directory_open(location, true, &out->directory); status != STORAGE_OK)
        return status;
    out->name = location.name;

    const DagFileFinding found = dag_file_find(out->directory, name, n, &out->fd);
    if (found == DagFileFinding::UNOPENABLE) return fail_opened(out, STORAGE_OPEN_FAILED);
    if (found == DagFileFinding::REUSABLE) {
        if (!header_valid(out->fd, epoch, seed, cache_size, dataset_size, &out->valid))
            return fail_opened(out, STORAGE_READ_FAILED);
        // A complete file needs no lock, because dag_file_generate writes the header only after
        // flushing the data.
        if (out->valid) {
            platform::directory_close(&out->directory);
            return STORAGE_OK;
        }
        // Not kept open during the wait: the lock's holder may finish or replace the file
        // meanwhile, so it must be opened and read again under the lock.
        platform::file_close(out->fd);
        out->fd = -1;
    }

    const int32_t unlockable = found == DagFileFinding::REUSABLE ? STORAGE_WRITE_FAILED : STORAGE_CREATE_FAILED;
    const int32_t locked = dag_lock_take_at(out->directory, dag_lock_file_name(epoch, seed), how, &out->lock_fd);
    if (locked != STORAGE_OK) {
        out->lock_fd = -1;
        return fail_opened(out, locked == STORAGE_STOPPED ? STORAGE_STOPPED : unlockable);
    }
    // Whoever held the lock before may have finished the file.
    if (const int32_t status = dag_file_open(out->directory, name, n, &out->fd); status != STORAGE_OK) {
        out->fd = -1;
        return fail_opened(out, status);
    }
    if (!header_valid(out->fd, epoch, seed, cache_size, dataset_size, &out->valid))
        return fail_opened(out, STORAGE_READ_FAILED);
    // Leaves the same state as the path without the lock. When the header isn't valid, lock and
    // directory stay open for the build and for dag_file_opened_remove.
    if (out->valid) {
        dag_lock_release(out->lock_fd);
        out->lock_fd = -1;
        platform::directory_close(&out->directory);
    }
    return STORAGE_OK;
}

// Works through the open directory and relies on the lock, so it must come before
// dag_file_opened_done.
int32_t dag_file_opened_remove(DagFileOpened* opened) {
    return platform::entry_remove(opened->directory, opened->name.c_str()) == 0 ? STORAGE_OK : STORAGE_WRITE_FAILED;
}

void dag_file_opened_done(DagFileOpened* opened) {
    // Setting lock_fd to -1 afterwards keeps a second call from releasing a descriptor number that
    // may by then belong to something else.
    if (opened->lock_fd >= 0) dag_lock_release(opened->lock_fd);
    opened->lock_fd = -1;
    platform::directory_close(&opened->directory);
}

}  // namespace orv
