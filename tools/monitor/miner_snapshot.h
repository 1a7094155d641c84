// Everything the monitoring endpoints show, in one record: what the run was
// started with (set once) and the miner's accounting at one moment (copied
// from the network thread, which owns it). The endpoints' content is made
// from a copy of this alone, never from the live state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mine/mining_session.h"

namespace orvtool::monitor {

// Fixed for the run.
struct RunFacts {
    std::string tool_version;  // "0.4.0"
    std::string library;       // the loaded library's file name (its SONAME where it declares one)
    std::string kernel;        // the search's kernel set: "avx2" or "avx512"
    bool processor_supported = false;
    uint64_t threads = 0;
    uint64_t batch = 0;
    std::vector<std::string> pools;  // host:port, in failover order; never credentials
};

struct PoolState {
    std::string pool;   // host:port
    std::string state;  // "connected", "logging_in", "connecting", "waiting", "standby"
};

struct DagFileStatus {
    uint64_t epoch = 0;
    // "valid", "incomplete", "wrong_size", "unsafe", "unreadable", "absent",
    // "loading" (the run's load builds it), "building" (the background build).
    std::string state;
    // How far a load that builds it is, or the background build (the
    // share of the dataset's items written); none before the items start.
    std::optional<double> percent;
};

struct LastShare {
    double unix_time = 0;
    bool accepted = false;
    std::string message;  // the pool's reason for a rejection, printable()
};

struct RecentWarning {
    double unix_time = 0;
    std::string text;  // as on standard error
};

// The miner's accounting at one moment.
struct MinerState {
    double unix_time = 0;  // when it was taken
    double uptime = 0;     // seconds
    std::optional<size_t> current_pool;  // index into pools
    std::vector<PoolState> pools;
    std::optional<uint64_t> epoch;
    std::optional<DagFileStatus> current_dag;
    std::optional<DagFileStatus> next_dag;
    // The epoch held in memory beside the mined one, switched to without a
    // load: the next one preloaded, or the one a change to it left.
    std::optional<uint64_t> preloaded_epoch;
    std::optional<bool> large_pages;  // of the loaded epoch; unknown before the first load
    double hashrate_10s = 0;
    double hashrate_60s = 0;  // the status line's
    double hashrate_15m = 0;
    uint64_t hashes = 0;
    mine::ShareCounts shares;
    std::optional<LastShare> last_share;
    std::vector<RecentWarning> warnings;      // the tool's own, oldest first
    std::vector<RecentWarning> pool_notices;  // those said, and the counts of the rest; oldest first
    uint64_t repeated_notices = 0;            // pool notices not said on a line of their own
    uint64_t output_lines_dropped = 0;  // the output was not read in time
};

struct MinerSnapshot {
    RunFacts facts;
    MinerState state;
    double served_unix_time = 0;  // when an endpoint took this copy; 0: not said
};

// The network thread copies its state every second: one older than this
// says that thread has stopped, and its figures (a pool "connected") may
// no longer hold.
inline constexpr double SNAPSHOT_STALE_SECONDS = 3;

// Seconds from the state's taking to its serving (never below 0, should the
// clock step back); nothing before the first state.
inline std::optional<double> snapshot_age(const MinerSnapshot& snapshot) {
    if (snapshot.state.unix_time <= 0) return std::nullopt;
    if (snapshot.served_unix_time <= 0) return 0.0;
    const double age = snapshot.served_unix_time - snapshot.state.unix_time;
    return age > 0 ? age : 0.0;
}

inline bool snapshot_stale(const MinerSnapshot& snapshot) {
    const std::optional<double> age = snapshot_age(snapshot);
    return !age || *age > SNAPSHOT_STALE_SECONDS;
}

// One 10 s interval of the last hour.
struct HistoryInterval {
    double end_unix_time = 0;
    double hashrate = 0;  // over the interval
    uint64_t accepted = 0;  // shares answered in the interval
    uint64_t rejected = 0;
    uint64_t stale = 0;
};

inline constexpr size_t HISTORY_INTERVALS = 360;  // an hour of 10 s intervals
inline constexpr double HISTORY_INTERVAL_SECONDS = 10;

// The last HISTORY_INTERVALS intervals; older ones are overwritten.
struct HistoryRing {
    std::array<HistoryInterval, HISTORY_INTERVALS> slots{};
    size_t next = 0;   // the slot the next interval goes to
    size_t count = 0;  // filled slots
};

inline void history_push(HistoryRing& ring, const HistoryInterval& interval) {
    ring.slots[ring.next] = interval;
    ring.next = (ring.next + 1) % HISTORY_INTERVALS;
    if (ring.count < HISTORY_INTERVALS) ++ring.count;
}

// Oldest first.
inline std::vector<HistoryInterval> history_in_order(const HistoryRing& ring) {
    std::vector<HistoryInterval> out;
    out.reserve(ring.count);
    const size_t first = (ring.next + HISTORY_INTERVALS - ring.count) % HISTORY_INTERVALS;
    for (size_t i = 0; i < ring.count; ++i) out.push_back(ring.slots[(first + i) % HISTORY_INTERVALS]);
    return out;
}

}  // namespace orvtool::monitor
