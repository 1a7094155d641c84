#include "dag_build_lock.h"

#include <cerrno>

#include "core/epoch_params.h"
#include "dag_file.h"
#include "dag_file_place.h"
#include "platform/platform.h"

namespace orv {

using namespace platform;

std::string dag_lock_file_name(uint64_t epoch, const Hash256& seed) {
    std::string name = dag_file_name(epoch, seed);
    return name.substr(0, name.size() - 4) + ".lock";  // in place of ".dat"
}

namespace {

// One try: the file as it is when trusted, else a new one. EAGAIN when the
// name changed under the try (another process created or replaced it).
int open_once(const DirectoryHandle& directory, const char* name, int* fd) {
    EntryKind kind;
    uint64_t size = 0;
    if (const int code = directory_entry(directory, name, &kind, &size); code != 0) return code;
    if (kind == EntryKind::REGULAR) {
        int opened = -1;
        const int code = file_open_read_write_at(directory, name, &opened);
        if (code == ENOENT) return EAGAIN;
        if (code == 0) {
            // Checked on the descriptor: the entry may have changed since it was looked at.
            if (file_check_trusted(opened, &size) == 0) {
                *fd = opened;
                return 0;
            }
            file_close(opened);
        }
        if (code != 0 && code != ELOOP && code != EPERM && code != EACCES) return code;
    }
    if (kind != EntryKind::ABSENT && entry_remove(directory, name) != 0) return EPERM;
    int created = -1;
    const int code = file_create_exclusive_at(directory, name, &created);
    if (code == EEXIST) return EAGAIN;
    if (code != 0) return code;
    if (file_check_trusted(created, &size) != 0) {
        file_close(created);
        return EPERM;
    }
    *fd = created;
    return 0;
}

}  // namespace

int dag_lock_file_open(uint64_t epoch, int* fd) {
    Hash256 seed;
    seed_hash_of_block(epoch * EPOCH_LENGTH, &seed);
    const DagFileLocation location = dag_file_location(epoch, seed);
    const std::string name = dag_lock_file_name(epoch, seed);
    DirectoryHandle directory;
    if (const int code = dag_directory_open(location, true, &directory); code != 0) return code;
    int code = EAGAIN;
    // Processes starting together race for the name; a few rounds settle it.
    for (int attempt = 0; attempt < 8 && code == EAGAIN; ++attempt) code = open_once(directory, name.c_str(), fd);
    directory_close(&directory);
    return code;
}

}  // namespace orv
