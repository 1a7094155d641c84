// `orvandelix mine` at run time: the pool connection, the session's
// bookkeeping and the search driver, tied together on one network thread
// (the caller's). Runs until asked to stop or until nothing more can be
// mined.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library_loader.h"
#include "pool_url.h"
#include "tls_settings.h"

namespace orvtool {
class ReserveLoan;
}

namespace orvtool::monitor {
class SnapshotBox;
}

namespace orvtool::mine {

class TlsPoolContext;

struct MineOptions {
    std::vector<PoolAddress> pools;  // tried in order, the first preferred
    // Beside pools, one each: what a TLS pool's connection trusts and its
    // context, made at start (null for a tcp pool). Empty: all are tcp.
    std::vector<PoolTls> pool_tls;
    std::vector<std::shared_ptr<TlsPoolContext>> tls_contexts;
    std::string user;
    std::string password;  // goes to the pool in the login, nowhere else
    std::string agent;     // "orvandelix/<version>"
    uint64_t threads = 1;
    uint64_t batch = 256;
    bool json = false;
    double status_interval = 30;   // seconds
    double reconnect_delay = 1;    // seconds: the first wait before a new attempt; it doubles with each failure
    double reconnect_delay_max = 60;  // seconds: the longest wait
    unsigned attempts_per_pool = 3;   // failed attempts in a row before the next pool
    double failback_after = 600;      // seconds on another pool before the first one is tried again
    double job_timeout = 300;         // seconds without a job: the pool counts as down
    double submit_timeout = 30;       // seconds without the answer to a submit: the pool counts as down
    bool background_builds = true;    // the next epoch's DAG file built while mining
    // Seconds from the first hashes on a loaded epoch to the start of that
    // build; 0: at the load.
    double next_build_delay = 600;
    bool prune = true;                // a step to the next epoch removes the files this run built two epochs back
    // The next epoch's storage loaded beside the current one once its file
    // is valid, where memory allows, so that the change only switches.
    bool preload_next = false;
    // Bytes kept free beside a DAG file the run builds: a file that leaves
    // less is not built, and its pool's work taken for unminable here.
    uint64_t disk_margin = uint64_t{1} << 30;
    double response_timeout = 10;  // seconds: each login request's answer, and the last answers when stopping
    double hashrate_interval = 30;  // seconds between eth_submitHashrate reports (the older dialect)
    // With `--api`: the accounting copied there every second, the history every 10 s.
    monitor::SnapshotBox* api = nullptr;
    // With `--reserve-huge-pages`: raised before each load by what the
    // epochs to be held lack; given back by its owner after the run.
    ReserveLoan* large_page_loan = nullptr;
};

struct MineOutcome {
    std::string fatal_error;  // empty after a stop on request
    // An epoch whose load was still inside the library at the stop: it goes
    // on, on a thread of its own, and the process must not run its exit-time
    // cleanup under it.
    std::optional<uint64_t> load_left_running;
    bool load_file_removed = false;  // that load's file, begun by this run, was removed
};

// seeds: the 2048 seed hashes, epoch 0 first. stop_requests() tells how
// often the user asked to stop (Ctrl-C): once stops cleanly, twice stops
// waiting for the pool's last answers.
MineOutcome run_mining(const Library& library, const MineOptions& options, const std::vector<Hash256>& seeds,
                       const std::function<int()>& stop_requests);

}  // namespace orvtool::mine
