// Mix digests for the older dialect's submits. The library hands back the
// final hash only, so each share is evaluated again from its epoch's light
// cache (a few milliseconds), which gives the mix digest and checks the
// library's final hash on the way. A light cache takes about a second to
// make, so it is made on a thread of its own, ahead of the epoch's first
// share when prepare() is called at its first job.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "host_support/host_support.h"
#include "orvandelix.h"

namespace orvtool::mine {

struct ShareToSeal {
    uint64_t library_id = 0;
    uint64_t epoch = 0;
    Hash256 header{};
    uint64_t nonce = 0;
    Hash256 library_final_hash{};
};

struct SealedShare {
    ShareToSeal share;
    bool agrees = false;  // the light evaluation's final hash is the library's
    Hash256 light_final_hash{};
    Hash256 mix_digest{};
    std::string error;  // the light cache could not be made; nothing else is set
};

// Evaluates share over cache (the light cache of share.epoch).
SealedShare seal_share(const orv::LightCache& cache, const ShareToSeal& share);

// Shares waiting for their mix digest at most: hits can come far faster
// than the light evaluation (a pool's low difficulty), and the queue must
// not grow with them.
inline constexpr size_t MAX_QUEUED_SHARES = 4096;

class MixDigests {
public:
    // sealed runs on the digests' own thread, once per share queued by
    // seal(), in order (never for shares evicted from the queue).
    explicit MixDigests(std::function<void(const SealedShare&)> sealed, size_t capacity = MAX_QUEUED_SHARES);
    // Shares still queued are dropped; one being evaluated finishes first.
    ~MixDigests();
    MixDigests(const MixDigests&) = delete;
    MixDigests& operator=(const MixDigests&) = delete;

    // Makes the epoch's light cache now, if it is not there yet.
    void prepare(uint64_t epoch);
    // Queues share for sealing. With the queue full, the queued shares of
    // jobs job_open says the pool no longer accepts go first (their number
    // added to *evicted); if none did, share is not queued and false returned.
    bool seal(const ShareToSeal& share, const std::function<bool(uint64_t library_id)>& job_open = nullptr,
              size_t* evicted = nullptr);

private:
    struct Task {
        bool seal = false;
        uint64_t epoch = 0;
        ShareToSeal share;
    };
    void run();
    const orv::LightCache* cache_of(uint64_t epoch);

    std::function<void(const SealedShare&)> sealed_;
    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    size_t queued_shares_ = 0;  // seal tasks in tasks_
    bool stopping_ = false;
    std::map<uint64_t, orv::LightCache> caches_;  // its thread only; the last two epochs
    std::thread thread_;
};

}  // namespace orvtool::mine
