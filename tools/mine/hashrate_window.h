// Hashrate over a sliding window, from samples of the search's hash counter.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace orvtool::mine {

struct HashrateWindow {
    std::chrono::steady_clock::duration span = std::chrono::minutes(1);
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples;
};

// Keeps one sample at or before the window's start, so that the rate covers
// the whole window once the run is that long.
inline void hashrate_sample(HashrateWindow& window, std::chrono::steady_clock::time_point now, uint64_t hashes) {
    window.samples.emplace_back(now, hashes);
    while (window.samples.size() > 2 && window.samples[1].first <= now - window.span) window.samples.pop_front();
}

// Hashes per second between the oldest and newest samples; 0 before two.
inline double hashrate_of(const HashrateWindow& window) {
    if (window.samples.size() < 2) return 0;
    const auto& [t0, h0] = window.samples.front();
    const auto& [t1, h1] = window.samples.back();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    return seconds > 0 && h1 >= h0 ? static_cast<double>(h1 - h0) / seconds : 0;
}

}  // namespace orvtool::mine
