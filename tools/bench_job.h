// The job `orvandelix bench` and the search benchmark both measure: this
// header hash with an all-zero boundary, which in practice no final hash
// meets, so that results cost the measured window nothing.
#pragma once

#include "orvandelix.h"

namespace orvtool {

inline constexpr Hash256 BENCH_HEADER = {{0xa4, 0x1f, 0x6c, 0x03, 0xd8, 0x72, 0x9e, 0x5b, 0x30, 0xc7, 0x14,
                                          0xe9, 0x8a, 0x2d, 0xf6, 0x41, 0xbb, 0x05, 0x93, 0x6e, 0x27, 0xd0,
                                          0x7a, 0xcf, 0x58, 0x11, 0xe4, 0x86, 0x3c, 0x9f, 0x62, 0x0d}};
inline constexpr Hash256 BENCH_BOUNDARY = {};

}  // namespace orvtool
