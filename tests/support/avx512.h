// Whether this processor runs the AVX-512 kernels, for the tests that compare
// them with their scalar twins: elsewhere those tests skip and say why.
#pragma once

#include "api/cpu_probe.h"

namespace orvtest {

inline bool have_avx512() { return orv::probe_avx512(orv::native_cpu_query()) != 0; }

inline constexpr const char* kNoAvx512 =
    "this processor (or its operating system) has no AVX-512 F/VL/BW/DQ: the AVX-512 kernels are not run here";

}  // namespace orvtest
