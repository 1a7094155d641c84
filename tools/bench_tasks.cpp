#include "bench_tasks.h"

#include <algorithm>
#include <new>

#include "bench_job.h"
#include "session.h"

namespace orvtool {
namespace {

// Nonces per hashimoto_batch call at most: the results of a call are a
// lane's only buffer (32 bytes a nonce), and larger batches go in pieces.
constexpr uint64_t kMostPerCall = 65536;

// As the library's workers compare, most significant byte first.
bool meets_boundary(const Hash256& hash, const Hash256& boundary) {
    for (int i = 0; i < 32; ++i)
        if (hash.bytes[i] != boundary.bytes[i]) return hash.bytes[i] < boundary.bytes[i];
    return true;
}

// Hits stay uncounted (the bench boundary has none in practice); adding them
// up keeps the comparisons from being dropped.
std::atomic<uint64_t> g_hits{0};

}  // namespace

CachedDataset::CachedDataset() : items_(CEILING_DATASET_BYTES / sizeof(orv::Hash512)) {
    uint64_t x = 0x2545f4914f6cdd1d;
    for (orv::Hash512& item : items_) {
        for (uint64_t& word : item.qwords) {
            // splitmix64
            uint64_t z = (x += 0x9e3779b97f4a7c15);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
            z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
            word = z ^ (z >> 31);
        }
    }
    view_ = {CEILING_DATASET_BYTES / orv::PAGE_BYTES, items_.data(), CEILING_DATASET_BYTES};
}

std::vector<HashLane> hash_lanes(unsigned threads, uint64_t batch) {
    try {
        std::vector<HashLane> lanes(threads);
        for (HashLane& lane : lanes) {
            lane.results.resize(std::min(batch, kMostPerCall));
            lane.work = std::make_unique<orv::HashimotoWork>();
        }
        return lanes;
    } catch (const std::bad_alloc&) {
        throw ToolError("cannot allocate the work areas of " + std::to_string(threads) +
                        " measuring threads: out of memory");
    }
}

SliceTask bound_task(const ReadRegion& region, unsigned lanes) {
    return [&region, lanes](unsigned thread, uint32_t slice, const std::atomic<bool>& stop) {
        // A new start each slice: a chase from the same seed would find the
        // pages of its previous slice still cached.
        return read_chase(region, lanes, slice * 0x10001u + thread, stop);
    };
}

SliceTask ceiling_task(const CachedDataset& dataset, orv::HashimotoBatchFn kernel, uint64_t batch,
                       std::vector<HashLane>& lanes) {
    return [&dataset, kernel, batch, &lanes](unsigned thread, uint32_t, const std::atomic<bool>& stop) {
        HashLane& lane = lanes[thread];
        const uint64_t count = std::min(batch, kMostPerCall);
        uint64_t nonce = uint64_t{thread} << 48;
        uint64_t hashes = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            kernel(dataset.view(), BENCH_HEADER, nonce, count, lane.results.data(), lane.work.get());
            nonce += count;
            hashes += count;
        }
        return hashes;
    };
}

SliceTask search_task(const orv::FullDataset& dataset, orv::HashimotoBatchFn kernel, uint64_t batch,
                      std::atomic<uint64_t>& next_nonce, std::vector<HashLane>& lanes) {
    return [&dataset, kernel, batch, &next_nonce, &lanes](unsigned thread, uint32_t, const std::atomic<bool>& stop) {
        HashLane& lane = lanes[thread];
        uint64_t hashes = 0;
        uint64_t hits = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t start = next_nonce.fetch_add(batch, std::memory_order_relaxed);
            for (uint64_t done = 0; done < batch;) {
                const uint64_t count = std::min(batch - done, kMostPerCall);
                kernel(&dataset, BENCH_HEADER, start + done, count, lane.results.data(), lane.work.get());
                for (uint64_t j = 0; j < count; ++j) hits += meets_boundary(lane.results[j], BENCH_BOUNDARY);
                done += count;
            }
            hashes += batch;
        }
        g_hits.fetch_add(hits, std::memory_order_relaxed);
        return hashes;
    };
}

}  // namespace orvtool
