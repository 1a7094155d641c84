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
#include <functional>
#include <iterator>
#include <vector>

#include "host_support/host_support.h"

namespace orvtool {

// Lane counts a chase runs, ascending. The rate keeps rising well past the
// 64 lanes the AVX-512 evaluation keeps in flight (best at 96 to 256 on
// 2 MiB pages of a Zen 5 host, up to 416 on transparent huge pages), so a
// bound that stopped at 64 measured the chase, not the memory.
inline constexpr unsigned READ_BOUND_LANES[] = {16,  32,  48,  64,  96,  128, 160, 192, 224,
                                                256, 288, 320, 352, 384, 416, 448, 480, 512};
// The calibration's first pass, every other step of READ_BOUND_LANES from 64
// on; always measured up to READ_BOUND_LEAST_TOP, past it only while the rate
// still rises.
inline constexpr unsigned READ_BOUND_COARSE_LANES[] = {32, 64, 128, 192, 256, 320, 384, 448, 512};
inline constexpr unsigned READ_BOUND_LEAST_TOP = 256;
// A step that adds less than this to the best rate so far does not count as
// rising: two such in a row end the first pass.
inline constexpr double READ_BOUND_LEAST_GAIN = 0.01;
// The lanes of the bound before it was calibrated upward, still measured
// beside it so that the change of yardstick shows.
inline constexpr unsigned READ_BOUND_OLD_LANES = 64;

struct LaneRate {
    unsigned lanes = 0;
    double rate = 0;
};

struct LaneCalibration {
    std::vector<LaneRate> tried;  // in the order measured
    LaneRate best;                // the highest rate; of equal ones, the fewest lanes
    // The rate measured at lanes, or 0 when they were not tried.
    double rate_at(unsigned lanes) const;
};

// The lane count that reads fastest: READ_BOUND_COARSE_LANES upward until the
// rate stops rising, then the steps of READ_BOUND_LANES next to the best.
// measure(lanes) is a rate; when stopped() turns true after a measurement
// the calibration ends with what it has.
LaneCalibration calibrate_read_lanes(const std::function<double(unsigned lanes)>& measure,
                                     const std::function<bool()>& stopped = {});

// The most measurements a calibration takes, and the fewest (unless stopped):
// those of one whose rate stops rising well below READ_BOUND_LEAST_TOP.
constexpr size_t read_calibration_most() { return std::size(READ_BOUND_COARSE_LANES) + 2; }
constexpr size_t read_calibration_least() {
    size_t coarse = 0;
    for (const unsigned lanes : READ_BOUND_COARSE_LANES) coarse += lanes <= READ_BOUND_LEAST_TOP;
    return coarse + 2;
}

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
    double old_lanes_pages_per_s = 0;  // at READ_BOUND_OLD_LANES, in the same calibration
    double hashes_per_s() const { return pages_per_s / orv::ACCESSES; }
    double old_lanes_hashes_per_s() const { return old_lanes_pages_per_s / orv::ACCESSES; }
    double gb_per_s() const { return pages_per_s * static_cast<double>(orv::PAGE_BYTES) / 1e9; }
};

// calibrate_read_lanes with each lane count measured over window; an
// interrupt ends it after the window it cuts short.
ReadBound best_read_bound(const ReadRegion& region, unsigned threads, std::chrono::duration<double> warmup,
                          std::chrono::duration<double> window,
                          const volatile std::sig_atomic_t* interrupted = nullptr);

}  // namespace orvtool
