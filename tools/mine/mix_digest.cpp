/*
 * Callers and one worker thread meet in a queue: prepare() and seal() push tasks under mutex_, and
 * run() takes them from the front and does the slow hashing with the mutex released. A cache asked
 * for by prepare() is therefore tried before any share queued behind it. caches_ needs no lock,
 * because only the worker touches it until the destructor has joined that thread.
 */
#include "mix_digest.h"

#include <algorithm>
#include <cstring>

#include "host_support/host_support.h"

namespace orvtool::mine {
namespace {

// An epoch change keeps the old epoch's late shares sealable.
constexpr size_t KEPT_CACHES = 2;

}  // namespace

SealedShare seal_share(const orv::LightCache& cache, const ShareToSeal& share) {
    SealedShare out;
    out.share = share;
    const uint64_t dataset_size = orv::dataset_size_of_block(share.epoch * orv::EPOCH_LENGTH);
    out.light_final_hash = orv::hashimoto_light(&cache, dataset_size, share.header, share.nonce, &out.mix_digest);
    out.agrees = std::memcmp(out.light_final_hash.bytes, share.library_final_hash.bytes, sizeof(Hash256)) == 0;
    return out;
}

// thread_ is declared last in the class, so the mutex, the queue and the caches exist before run()
// starts to use them.
MixDigests::MixDigests(std::function<void(const SealedShare&)> sealed, size_t capacity)
    : sealed_(std::move(sealed)), capacity_(capacity), thread_([this] { run(); }) {}

MixDigests::~MixDigests() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.notify_all();
    thread_.join();
    // After the join nothing else uses the caches, so they are released without the lock.
    for (auto& [epoch, cache] : caches_) orv::light_cache_release(&cache);
}

void MixDigests::prepare(uint64_t epoch) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        Task task;
        task.epoch = epoch;
        tasks_.push_back(task);
    }
    wake_.notify_all();
}

bool MixDigests::seal(const ShareToSeal& share, const std::function<bool(uint64_t library_id)>& job_open,
                      size_t* evicted) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // job_open is called with mutex_ held, so it must not call prepare() or seal(). Prepare
        // tasks are kept and do not count. With 4096 of 4096 places used and 10 shares of closed
        // jobs, the count falls to 4086, *evicted grows by 10 and the new share makes it 4087.
        if (queued_shares_ >= capacity_ && job_open) {
            const auto gone = std::remove_if(tasks_.begin(), tasks_.end(), [&job_open](const Task& t) {
                return t.seal && !job_open(t.share.library_id);
            });
            const auto removed = static_cast<size_t>(tasks_.end() - gone);
            tasks_.erase(gone, tasks_.end());
            queued_shares_ -= removed;
            if (evicted != nullptr) *evicted += removed;
        }
        if (queued_shares_ >= capacity_) return false;
        ++queued_shares_;
        Task task;
        task.seal = true;
        task.epoch = share.epoch;
        task.share = share;
        tasks_.push_back(task);
    }
    wake_.notify_all();
    return true;
}

// The pointer holds until a later call evicts that epoch. A failed make stores nothing, so the
// next task for the epoch tries again.
const orv::LightCache* MixDigests::cache_of(uint64_t epoch) {
    const auto found = caches_.find(epoch);
    if (found != caches_.end()) return &found->second;
    orv::LightCache cache = orv::light_cache_make(epoch * orv::EPOCH_LENGTH);
    if (cache.data == nullptr) return nullptr;
    if (caches_.size() >= KEPT_CACHES) {
        // The lowest epoch goes: chains only move forward.
        orv::light_cache_release(&caches_.begin()->second);
        caches_.erase(caches_.begin());
    }
    return &caches_.emplace(epoch, cache).first->second;
}

void MixDigests::run() {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = tasks_.front();
            tasks_.pop_front();
            // A share being evaluated no longer counts against capacity_.
            if (task.seal) --queued_shares_;
        }
        const orv::LightCache* cache = cache_of(task.epoch);
        if (!task.seal) continue;
        if (cache == nullptr) {
            SealedShare failed;
            failed.share = task.share;
            failed.error = "not enough memory for the epoch " + std::to_string(task.epoch) + " light cache";
            sealed_(failed);
            continue;
        }
        sealed_(seal_share(*cache, task.share));
    }
}

}  // namespace orvtool::mine
