// How a search thread waits on another: the processor's spin-wait hint
// between quick looks, and a sleep of one host poll where what it waits for
// comes from the host's polling loop (or cannot come sooner).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace orv {

// The host's loop polls about sixty times a second; a poll that finds
// nothing sleeps this long, and so do a worker waiting for the host to take
// its results and a worker with a job it cannot search.
constexpr uint32_t POLL_INTERVAL_MS = 16;

inline void spin_pause() { _mm_pause(); }

}  // namespace orv
