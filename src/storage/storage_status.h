// The outcome of every step above the platform layer: the public statuses
// of orvandelix.h, STORAGE_OK the one success, and the few outcomes that
// never reach a host through the exports.
#pragma once

#include <cstdint>

#include "orvandelix.h"

namespace orv {

// A wait for the epoch's lock, or a build, ended by its stop.
constexpr int32_t STORAGE_STOPPED = 100;
// What the tool's own build returns, having looked at nothing, on a
// processor without the instructions its kernels need.
constexpr int32_t STORAGE_PROCESSOR_REFUSED = 101;
// Another open file holds the epoch's lock, and the taker asked not to wait.
constexpr int32_t STORAGE_LOCK_BUSY = 102;

}  // namespace orv
