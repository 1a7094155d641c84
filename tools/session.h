// What the subcommands that drive the library share: the loaded library with
// its processor check, one loaded epoch, and the error every command raises.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "library_loader.h"

namespace orvtool {

// A failure to report as one line on standard error, with the exit status.
struct ToolError : std::runtime_error {
    explicit ToolError(const std::string& message, int status = 1) : std::runtime_error(message), exit_status(status) {}
    int exit_status;
};

// A bad combination of options, found after parsing: status 2 as for a
// parse error.
inline ToolError usage_error(const std::string& message) { return ToolError(message, 2); }

// Options every subcommand sees.
struct GlobalOptions {
    std::string library_path;  // --lib; empty for the default places
};

// Loads the library once per run; refuses a processor it cannot run on.
const Library& open_library(const GlobalOptions& options);

// "STORAGE_RESIZE_FAILED (3): ..." for a load's status.
std::string storage_status_text(int32_t status);

// An epoch's storage, loaded (or first generated) with progress on standard
// error; released with orvandelix_storage_done and free.
class LoadedEpoch {
public:
    // Checks directory, disk and memory first, and stops with a ToolError
    // naming what is missing or which load step failed.
    LoadedEpoch(const Library& library, uint64_t epoch);
    ~LoadedEpoch();
    LoadedEpoch(const LoadedEpoch&) = delete;
    LoadedEpoch& operator=(const LoadedEpoch&) = delete;

    DagStorage* storage() const { return storage_; }
    uint64_t epoch() const { return epoch_; }
    const std::string& path() const { return path_; }
    bool generated() const { return generated_; }
    bool hugetlb() const { return hugetlb_; }
    double seconds() const { return seconds_; }

    // "epoch 0: DAG generated in 31.2 s (..), on ordinary pages" for the log.
    std::string summary() const;

private:
    const Library& library_;
    DagStorage* storage_ = nullptr;
    uint64_t epoch_;
    std::string path_;
    bool generated_ = false;
    bool hugetlb_ = false;
    double seconds_ = 0;
};

// The epoch range check shared by every --epoch option.
std::string check_epoch(const std::string& text);

// Workers a search runs when not told: one per usable processor, at most
// ORVANDELIX_MAX_THREADS.
unsigned default_worker_count();

}  // namespace orvtool
