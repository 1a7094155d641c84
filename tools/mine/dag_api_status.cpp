#include "dag_api_status.h"

#include "dag_directory.h"
#include "orvandelix.h"

namespace orvtool::mine {
namespace {

monitor::DagFileStatus status_of(uint64_t epoch, const DagsUnderWay& now, const FileStateKey& file_state) {
    monitor::DagFileStatus status;
    status.epoch = epoch;
    const bool built_now = now.build && now.build->epoch == epoch;
    if (now.load && now.load->epoch == epoch) {
        status.state = "loading";
        // A load waits for the background build of its epoch, which then
        // goes on as the load's own: its progress is the load's.
        status.percent = built_now ? now.build->percent : now.load_percent;
    } else if (built_now) {
        status.state = "building";
        status.percent = now.build->percent;
    } else {
        status.state = file_state(epoch);
    }
    return status;
}

}  // namespace

std::string dag_file_state_key(uint64_t epoch) {
    const std::optional<DagFile> file = find_dag_file(epoch);
    if (!file) return "absent";
    switch (file->state) {
        case DagState::valid: return "valid";
        case DagState::incomplete: return "incomplete";
        case DagState::wrong_size: return "wrong_size";
        case DagState::unsafe: return "unsafe";
        case DagState::unreadable: return "unreadable";
    }
    return "unreadable";
}

void describe_dags(const DagsUnderWay& now, const FileStateKey& file_state, monitor::MinerState& state) {
    // A change's load is of the epoch about to be mined; a preload's is not.
    const std::optional<uint64_t> current =
        now.load && !now.load->preload ? std::optional<uint64_t>(now.load->epoch) : now.mined;
    state.current_dag.reset();
    state.next_dag.reset();
    if (current) {
        state.current_dag = status_of(*current, now, file_state);
        if (*current + 1 < ORVANDELIX_EPOCH_COUNT) state.next_dag = status_of(*current + 1, now, file_state);
    }
    state.preloaded_epoch = now.kept_aside;
}

}  // namespace orvtool::mine
