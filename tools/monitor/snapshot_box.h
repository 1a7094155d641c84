// Where the network thread leaves its copies of the accounting for the API
// server's thread. Its lock is held only to copy in or out, with no other
// lock taken under it.
#pragma once

#include <cstdint>
#include <mutex>

#include "miner_snapshot.h"

namespace orvtool::monitor {

class SnapshotBox {
public:
    explicit SnapshotBox(RunFacts facts) : facts_(std::move(facts)) {}

    void publish(const MinerState& state) {
        const std::lock_guard<std::mutex> hold(lock_);
        state_ = state;
        ++version_;
    }
    void add_interval(const HistoryInterval& interval) {
        const std::lock_guard<std::mutex> hold(lock_);
        history_push(history_, interval);
        ++version_;
    }

    MinerSnapshot snapshot() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return {facts_, state_};
    }
    HistoryRing history() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return history_;
    }
    const RunFacts& facts() const { return facts_; }  // fixed from the start
    // Counts the copies put in: a copy taken after reading n is at least as
    // new as the n-th, so what is made from it may be kept until it changes.
    uint64_t version() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return version_;
    }

private:
    const RunFacts facts_;
    mutable std::mutex lock_;
    MinerState state_;
    HistoryRing history_;
    uint64_t version_ = 0;
};

}  // namespace orvtool::monitor
