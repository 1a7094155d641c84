// How a search thread waits on another: the processor's spin-wait hint
// between quick looks, the host poll's sleep where the host's polling loop
// has nothing to deliver, and otherwise a wake-up event of the platform layer
// (platform::WakeEvent) that the thread it waits for signals.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace orv {

// The host's loop polls about sixty times a second; a poll that finds
// nothing sleeps this long (the header's orvandelix_thread_loop promises
// it). Nothing else sleeps a fixed time: a worker waiting for the host to
// take its results sleeps until the take, a worker with a job it cannot
// search until a stop or a new job, and a stop until the workers' hand-overs
// and acknowledgements.
constexpr uint32_t POLL_INTERVAL_MS = 16;

inline void spin_pause() { _mm_pause(); }

}  // namespace orv
