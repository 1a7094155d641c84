// The directory of DAG files as the library names it, and what the files in
// it hold, read from their headers with the project's own file rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvandelix.h"

namespace orvtool {

// $USERPROFILE/.tindleharrow, $HOME/.tindleharrow when USERPROFILE is unset
// or empty, else the current directory (the library's own rule).
std::string dag_directory();
// Which of the three the rule picked, for messages.
std::string dag_directory_origin();

Hash256 seed_of_epoch(uint64_t epoch);
// "vesparin_EEEE_FFFFFFFFFFFFFFFF.dat" for the epoch's seed.
std::string dag_file_name(uint64_t epoch);
std::string dag_file_path(uint64_t epoch);
// Length of the epoch's DAG file and of its dataset.
uint64_t dag_file_bytes(uint64_t epoch);
uint64_t dataset_bytes(uint64_t epoch);

enum class DagState {
    valid,       // header describes the epoch: the library uses the file as it is
    incomplete,  // right length, header not (yet) valid: the next load rewrites it
    wrong_size,  // the next load deletes and recreates it
    no_epoch,    // named after an epoch of 2048 or more
    unreadable,
};
const char* dag_state_name(DagState state);

struct DagFile {
    std::string path;
    std::string name;
    uint64_t epoch = 0;
    uint64_t size = 0;
    DagState state = DagState::unreadable;
};

// The file at path, taken to hold the given epoch.
DagFile inspect_dag_file(const std::string& path, uint64_t epoch);

// Files in dir named like DAG files, by epoch. A missing directory holds none.
std::vector<DagFile> list_dag_files(const std::string& dir);

// What a load of the epoch will do, checked before the library is asked, so
// that a doomed generation fails at once with the reason: the directory
// must take a new file, the disk must hold it, memory must take a copy.
struct LoadPlan {
    std::string path;
    uint64_t file_bytes = 0;
    bool reuse = false;  // a valid file is there: no generation
};
bool plan_load(uint64_t epoch, LoadPlan* plan, std::string* error);

}  // namespace orvtool
