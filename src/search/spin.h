// The processor's spin-wait hint, for loops that wait on another thread.
#pragma once

#include <immintrin.h>

namespace orv {

inline void spin_pause() { _mm_pause(); }

}  // namespace orv
