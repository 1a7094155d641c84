// The kernel sets this tool links itself: the one its own dispatch chose at
// start (the library it loads makes its own choice, by the same rule, and
// cannot be asked), and the sets `orvandelix bench --kernel` compares.
#pragma once

#include <string>
#include <vector>

#include "host_support/host_support.h"

namespace orvtool {

// The set this tool's hashing runs: "avx2" or "avx512".
const char* tool_kernel_set();

// The line info and --version print for it.
std::string tool_kernels_line();

// The tables of a --kernel comma list ("avx2,avx512"), in its order.
// Raises ToolError naming the first item that is not a set, that is named
// twice, or whose instructions this processor (or its operating system)
// lacks.
std::vector<const orv::KernelTable*> kernel_list(const std::string& text);

}  // namespace orvtool
