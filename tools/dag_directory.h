// The DAG files as the library sees them: where they live, which names are
// its own, and what a load would do with each, all through the library's own
// rules (storage/dag_file.h). What is the tool's alone are the checks of the
// machine around a load: a directory it can write to, disk, memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvandelix.h"

namespace orvtool {

// The library's DAG directory; the current directory's path when the
// environment names no base for it.
std::string dag_directory();
// Where that came from, for messages: "$USERPROFILE/.tindleharrow", ...
std::string dag_directory_origin();

// Why the library would refuse that directory as things stand ("the DAG
// directory /x/.tindleharrow cannot be made: /x is not a directory"), or ""
// when it works there, or a load can make it. Looks only: creates and
// changes nothing.
std::string dag_directory_problem();

// Why `orvandelix load` would stop at that directory: the same checks it
// makes first, the library's and whether a new file can be made there (or,
// where it is missing, the directory itself), in the same words; "" when it
// would go on. Leaves nothing behind: what it tries it undoes at once.
std::string dag_directory_load_problem();

// Length of the epoch's DAG file and of its dataset.
uint64_t dag_file_bytes(uint64_t epoch);
uint64_t dataset_bytes(uint64_t epoch);

// What a load would do with a file now.
enum class DagState {
    valid,       // the library uses the file as it is
    incomplete,  // right length, header not (yet) valid: the next load rewrites it
    wrong_size,  // the next load deletes and recreates it
    unsafe,      // a link, another user's, ...: the next load replaces it (or refuses the directory)
    unreadable,  // cannot be opened or read: the next load fails
};
const char* dag_state_name(DagState state);

struct DagFile {
    std::string path;
    std::string name;
    uint64_t epoch = 0;
    uint64_t size = 0;  // 0 for anything but a regular file (a link is not followed)
    DagState state = DagState::unreadable;
};

// The longest dag_state_name of the files, for a column that lines up.
size_t dag_state_width(const std::vector<DagFile>& files);

// The epoch's file as a load would find it now; nothing when there is none.
std::optional<DagFile> find_dag_file(uint64_t epoch);

// The library's DAG files in its directory (its own names only, no
// directories), by epoch. A missing directory holds none.
std::vector<DagFile> list_dag_files();

// What a load of the epoch will do, checked before the library is asked, so
// that a doomed load fails at once with the reason: the directory must take
// a new file and be one the library works in, the disk must hold the file,
// memory must take a copy.
// disk_margin is what must stay free beside the new file (mine leaves
// room for the rest of the system; the other commands ask for none).
struct LoadPlan {
    std::string path;
    uint64_t file_bytes = 0;
    bool reuse = false;          // a valid file is there: no generation
    bool creates = false;        // nothing is there: the file will be this process's own
    bool short_of_disk = false;  // the refusal was the disk's
};
bool plan_load(uint64_t epoch, LoadPlan* plan, std::string* error, uint64_t disk_margin = 0);
// The same for a build of the file alone (dags build): no copy in memory.
bool plan_build(uint64_t epoch, LoadPlan* plan, std::string* error, uint64_t disk_margin = 0);

// The disk check of a plan: file_bytes to write, free bytes free now, freed
// bytes given back first by the file it replaces (or already held by the
// file it rewrites in place), margin bytes to keep free. Why the file does
// not fit, or "" when it does.
struct DiskRoom {
    uint64_t file_bytes = 0;
    uint64_t free = 0;
    uint64_t freed = 0;
    uint64_t margin = 0;
};
std::string disk_shortage(uint64_t epoch, const std::string& dir, const DiskRoom& room);

// Rough time to generate the epoch's items on threads processors, from
// rates measured through the library's load: the rate per processor falls
// as the light cache grows out of the processor's caches.
double expected_build_seconds(uint64_t epoch, unsigned threads);

}  // namespace orvtool
