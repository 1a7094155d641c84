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

#include "core/light_cache.h"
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

class MixDigests {
public:
    // sealed runs on the digests' own thread, once per seal(), in order.
    explicit MixDigests(std::function<void(const SealedShare&)> sealed);
    // Shares still queued are dropped; one being evaluated finishes first.
    ~MixDigests();
    MixDigests(const MixDigests&) = delete;
    MixDigests& operator=(const MixDigests&) = delete;

    // Makes the epoch's light cache now, if it is not there yet.
    void prepare(uint64_t epoch);
    void seal(const ShareToSeal& share);

private:
    struct Task {
        bool seal = false;
        uint64_t epoch = 0;
        ShareToSeal share;
    };
    void run();
    const orv::LightCache* cache_of(uint64_t epoch);

    std::function<void(const SealedShare&)> sealed_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::map<uint64_t, orv::LightCache> caches_;  // its thread only; the last two epochs
    std::thread thread_;
};

}  // namespace orvtool::mine
