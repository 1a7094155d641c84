// The random-read bound of a search: threads chasing dependent 128-byte page
// reads over a random region of the dataset's size, with no hashing. A hash
// reads 64 pages, so page reads per second / 64 is a hashrate no search over
// the same kind of pages can pass. Shared by `orvandelix bench` and the
// search benchmark, so that both report the same bound.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>

#include "host_support/host_support.h"

namespace orvtool {

// Lanes per thread tried for the bound: the best of them is the bound. Up
// to 64, past the 32 lanes the evaluation keeps in flight, each with both
// lines of its page requested together.
inline constexpr unsigned READ_BOUND_LANES[] = {8, 16, 32, 48, 64};

// Large pages that hold bytes.
constexpr uint64_t huge_pages_for(uint64_t bytes) {
    return orv::round_up_to_large_pages(bytes) / orv::LARGE_PAGE_BYTES;
}

// An anonymous private region from the library's own region primitive, as
// the storage's (on ordinary pages with transparent huge pages advised, or
// on large pages), filled with pseudo-random words so that chased indices
// spread evenly.
class ReadRegion {
public:
    // With huge, on large pages or not ready: a bound measured on ordinary
    // pages must not pass for one on large pages.
    ReadRegion(uint64_t size, bool huge);
    ~ReadRegion();
    ReadRegion(const ReadRegion&) = delete;
    ReadRegion& operator=(const ReadRegion&) = delete;

    bool ready() const { return data_ != nullptr; }
    bool huge() const { return region_.hugetlb; }
    const uint8_t* page(uint32_t index) const { return data_ + uint64_t{index} * orv::PAGE_BYTES; }
    uint32_t page_of(uint32_t x) const { return orv::fast_mod(mod_, x); }

private:
    void fill();

    orv::platform::Region region_;
    uint8_t* data_ = nullptr;
    uint64_t page_count_;
    orv::FastMod mod_;
};

struct ReadWindow {
    uint64_t pages = 0;
    double seconds = 0;
    double pages_per_s() const { return seconds > 0 ? static_cast<double>(pages) / seconds : 0; }
};

// pre: lanes is one of READ_BOUND_LANES.
// threads threads of lanes chases each; pages read over window, counted
// after a warm-up that lets the TLBs and caches settle. When *interrupted
// turns non-zero (a Ctrl-C handler's flag) the window ends early.
ReadWindow read_window(const ReadRegion& region, unsigned threads, unsigned lanes,
                       std::chrono::duration<double> warmup, std::chrono::duration<double> window,
                       const volatile std::sig_atomic_t* interrupted = nullptr);

// pre: lanes is one of READ_BOUND_LANES.
// One thread's chase of lanes lanes from a start that seed picks, until stop
// reads true: the pages it read. For measurements in slices, where each
// thread counts and times its own reads.
uint64_t read_chase(const ReadRegion& region, unsigned lanes, uint32_t seed, const std::atomic<bool>& stop);

struct ReadBound {
    double pages_per_s = 0;
    unsigned lanes = 0;
    double hashes_per_s() const { return pages_per_s / orv::ACCESSES; }
    double gb_per_s() const { return pages_per_s * static_cast<double>(orv::PAGE_BYTES) / 1e9; }
};

// The best of READ_BOUND_LANES, each measured over window; an interrupt
// ends it after the window it cuts short.
ReadBound best_read_bound(const ReadRegion& region, unsigned threads, std::chrono::duration<double> warmup,
                          std::chrono::duration<double> window,
                          const volatile std::sig_atomic_t* interrupted = nullptr);

}  // namespace orvtool
