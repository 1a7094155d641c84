// What the monitoring API says of the DAG files at one moment: the epoch
// mined and the next one, each with what is under way for it (the run's
// load, with the library's progress of it, or the background build, with
// its own), else what its file on disk is; and the epoch held in memory
// beside the mined one. Made from what the run has under way, not from the
// files alone, which say nothing of a build until it is done.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "monitor/miner_snapshot.h"
#include "next_epoch_build.h"
#include "search_driver.h"

namespace orvtool::mine {

struct DagsUnderWay {
    std::optional<uint64_t> mined;  // the epoch loaded for the search
    std::optional<LoadUnderWay> load;
    std::optional<double> load_percent;             // the library's progress of that load
    std::optional<NextEpochBuilds::Running> build;  // the background build
    std::optional<uint64_t> kept_aside;             // SearchDriver::epoch_kept_aside
};

// The key of the epoch's file as it is on disk: "valid", "incomplete",
// "wrong_size", "unsafe", "unreadable" or "absent".
using FileStateKey = std::function<std::string(uint64_t epoch)>;
// That of the file in the DAG directory (find_dag_file).
std::string dag_file_state_key(uint64_t epoch);

// Sets state.current_dag, state.next_dag and state.preloaded_epoch.
void describe_dags(const DagsUnderWay& now, const FileStateKey& file_state, monitor::MinerState& state);

}  // namespace orvtool::mine
