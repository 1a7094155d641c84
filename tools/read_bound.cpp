#include "read_bound.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace orvtool {
namespace {

using Clock = std::chrono::steady_clock;

// XOR of all 128 bytes of a page down to 32 bits: the next index then
// depends on both cache lines, so neither read can be skipped.
inline uint32_t fold_page(const uint8_t* page) {
    const auto* v = reinterpret_cast<const __m128i*>(page);
    const __m128i a = _mm_xor_si128(_mm_load_si128(v), _mm_load_si128(v + 1));
    const __m128i b = _mm_xor_si128(_mm_load_si128(v + 2), _mm_load_si128(v + 3));
    const __m128i c = _mm_xor_si128(_mm_load_si128(v + 4), _mm_load_si128(v + 5));
    const __m128i d = _mm_xor_si128(_mm_load_si128(v + 6), _mm_load_si128(v + 7));
    __m128i x = _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
    x = _mm_xor_si128(x, _mm_srli_si128(x, 8));
    x = _mm_xor_si128(x, _mm_srli_si128(x, 4));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

// The evaluation's hint: each page is prefetched a pass over the other lanes
// before it is read, and is not read again.
inline void prefetch_page(const uint8_t* page) {
    _mm_prefetch(reinterpret_cast<const char*>(page), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(page + 64), _MM_HINT_NTA);
}

// Own cache line each, so that publishing progress costs the threads nothing.
struct alignas(64) Tally {
    std::atomic<uint64_t> pages{0};
    // The final lane states depend on every page read; storing them keeps
    // the compiler from dropping the reads.
    std::atomic<uint32_t> sink{0};
};

// Rounds between progress updates and stop checks: short next to the window.
constexpr unsigned kRoundsPerTally = 256;

// Lanes pointer chases, stepped together a round at a time: read the lane's
// page, derive the next index from it, prefetch that page. The step number
// enters the index, as the access number does in the evaluation, so that no
// lane settles into a short cycle of pages that would stay cached.
template <unsigned Lanes>
class Chase {
public:
    Chase(const ReadRegion& region, uint32_t seed) : region_(region) {
        for (unsigned l = 0; l < Lanes; ++l) {
            state_[l] = orv::fnv(seed * 0x9e3779b9u, l + 1) * 0x85ebca6bu;
            page_[l] = region.page_of(state_[l]);
            prefetch_page(region.page(page_[l]));
        }
    }

    void round() {
        for (unsigned l = 0; l < Lanes; ++l) {
            state_[l] = orv::fnv(state_[l] ^ step_, fold_page(region_.page(page_[l])));
            page_[l] = region_.page_of(state_[l]);
            prefetch_page(region_.page(page_[l]));
        }
        ++step_;
    }

    // Depends on every page read: storing it keeps the compiler from
    // dropping the reads.
    uint32_t sink() const {
        uint32_t sink = 0;
        for (unsigned l = 0; l < Lanes; ++l) sink ^= state_[l];
        return sink;
    }

private:
    const ReadRegion& region_;
    uint32_t state_[Lanes];
    uint32_t page_[Lanes];
    uint32_t step_ = 0;
};

template <unsigned Lanes>
void chase(const ReadRegion& region, uint32_t seed, const std::atomic<bool>& stop, Tally& tally) {
    Chase<Lanes> c(region, seed);
    while (!stop.load(std::memory_order_relaxed)) {
        for (unsigned round = 0; round < kRoundsPerTally; ++round) c.round();
        tally.pages.fetch_add(uint64_t{kRoundsPerTally} * Lanes, std::memory_order_relaxed);
    }
    tally.sink.store(c.sink(), std::memory_order_relaxed);
}

// The thread counts its own pages and looks at stop every round, so that a
// short slice ends on time and nothing is counted past it.
std::atomic<uint32_t> g_slice_sink{0};

template <unsigned Lanes>
uint64_t chase_slice(const ReadRegion& region, uint32_t seed, const std::atomic<bool>& stop) {
    Chase<Lanes> c(region, seed);
    uint64_t rounds = 0;
    for (; !stop.load(std::memory_order_relaxed); ++rounds) c.round();
    g_slice_sink.fetch_xor(c.sink(), std::memory_order_relaxed);
    return rounds * Lanes;
}

using ChaseFn = void (*)(const ReadRegion&, uint32_t, const std::atomic<bool>&, Tally&);
using ChaseSliceFn = uint64_t (*)(const ReadRegion&, uint32_t, const std::atomic<bool>&);

// A chase per entry of READ_BOUND_LANES, in its order. The lanes' state sits
// on the thread's stack: 8 bytes a lane, 4 KiB at 512.
template <size_t... I>
constexpr std::array<ChaseFn, sizeof...(I)> chases(std::index_sequence<I...>) {
    return {chase<READ_BOUND_LANES[I]>...};
}
template <size_t... I>
constexpr std::array<ChaseSliceFn, sizeof...(I)> chase_slices(std::index_sequence<I...>) {
    return {chase_slice<READ_BOUND_LANES[I]>...};
}
constexpr auto kLaneIndices = std::make_index_sequence<std::size(READ_BOUND_LANES)>();
constexpr auto kChases = chases(kLaneIndices);
constexpr auto kChaseSlices = chase_slices(kLaneIndices);

// pre: lanes is one of READ_BOUND_LANES.
size_t lane_index(unsigned lanes) {
    return static_cast<size_t>(std::find(std::begin(READ_BOUND_LANES), std::end(READ_BOUND_LANES), lanes) -
                               std::begin(READ_BOUND_LANES));
}

ChaseFn chase_for(unsigned lanes) { return kChases[lane_index(lanes)]; }
ChaseSliceFn chase_slice_for(unsigned lanes) { return kChaseSlices[lane_index(lanes)]; }

// Sleeps for span, in slices short enough that an interrupt is seen at
// once; false when it came.
bool sleep_unless_interrupted(std::chrono::duration<double> span, const volatile std::sig_atomic_t* interrupted) {
    if (interrupted == nullptr) {
        std::this_thread::sleep_for(span);
        return true;
    }
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
    constexpr std::chrono::milliseconds kSlice{20};
    while (*interrupted == 0) {
        const Clock::time_point now = Clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, kSlice));
    }
    return false;
}

uint64_t total_pages(const std::vector<Tally>& tallies) {
    uint64_t sum = 0;
    for (const Tally& t : tallies) sum += t.pages.load(std::memory_order_relaxed);
    return sum;
}

}  // namespace

ReadRegion::ReadRegion(uint64_t size, bool huge)
    : page_count_(size / orv::PAGE_BYTES), mod_(orv::fast_mod_make(page_count_)) {
    if (orv::platform::region_alloc(size, huge, &region_) != 0) return;
    if (huge && !region_.hugetlb) {
        orv::platform::region_free(&region_);
        return;
    }
    data_ = static_cast<uint8_t*>(region_.base);
    fill();
}

ReadRegion::~ReadRegion() { orv::platform::region_free(&region_); }

void ReadRegion::fill() {
    uint64_t x = 0x9e3779b97f4a7c15;
    auto* words = reinterpret_cast<uint64_t*>(data_);
    for (uint64_t i = 0; i < region_.size / 8; ++i) {
        // splitmix64
        uint64_t z = (x += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        words[i] = z ^ (z >> 31);
    }
}

ReadWindow read_window(const ReadRegion& region, unsigned threads, unsigned lanes,
                       std::chrono::duration<double> warmup, std::chrono::duration<double> window,
                       const volatile std::sig_atomic_t* interrupted) {
    std::atomic<bool> stop{false};
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(chase_for(lanes), std::cref(region), t, std::cref(stop), std::ref(tallies[t]));

    sleep_unless_interrupted(warmup, interrupted);
    const uint64_t first = total_pages(tallies);
    const Clock::time_point start = Clock::now();
    sleep_unless_interrupted(window, interrupted);
    const uint64_t last = total_pages(tallies);
    const Clock::time_point end = Clock::now();

    stop.store(true, std::memory_order_relaxed);
    for (std::thread& t : pool) t.join();
    return {last - first, std::chrono::duration<double>(end - start).count()};
}

uint64_t read_chase(const ReadRegion& region, unsigned lanes, uint32_t seed, const std::atomic<bool>& stop) {
    return chase_slice_for(lanes)(region, seed, stop);
}

double LaneCalibration::rate_at(unsigned lanes) const {
    for (const LaneRate& t : tried)
        if (t.lanes == lanes) return t.rate;
    return 0;
}

LaneCalibration calibrate_read_lanes(const std::function<double(unsigned lanes)>& measure,
                                     const std::function<bool()>& stopped) {
    LaneCalibration c;
    // Whether the rate rose past the best so far by a step worth counting.
    const auto take = [&](unsigned lanes) {
        const LaneRate t{lanes, measure(lanes)};
        const bool rose = t.rate > c.best.rate * (1 + READ_BOUND_LEAST_GAIN);
        c.tried.push_back(t);
        if (c.tried.size() == 1 || t.rate > c.best.rate) c.best = t;
        return rose;
    };
    const auto cut_short = [&] { return stopped && stopped(); };

    unsigned flat = 0;
    for (const unsigned lanes : READ_BOUND_COARSE_LANES) {
        flat = take(lanes) ? 0 : flat + 1;
        if (cut_short()) return c;
        if (lanes >= READ_BOUND_LEAST_TOP && flat >= 2) break;
    }
    // The finer steps either side of the best: each lies between two
    // coarse ones, so one step each way covers the gaps.
    const size_t at = lane_index(c.best.lanes);
    for (const size_t next : {at - 1, at + 1}) {
        if (next >= std::size(READ_BOUND_LANES) || c.rate_at(READ_BOUND_LANES[next]) > 0) continue;
        take(READ_BOUND_LANES[next]);
        if (cut_short()) return c;
    }
    return c;
}

ReadBound best_read_bound(const ReadRegion& region, unsigned threads, std::chrono::duration<double> warmup,
                          std::chrono::duration<double> window, const volatile std::sig_atomic_t* interrupted) {
    const LaneCalibration c = calibrate_read_lanes(
        [&](unsigned lanes) { return read_window(region, threads, lanes, warmup, window, interrupted).pages_per_s(); },
        [interrupted] { return interrupted != nullptr && *interrupted != 0; });
    return {c.best.rate, c.best.lanes, c.rate_at(READ_BOUND_OLD_LANES)};
}

}  // namespace orvtool
