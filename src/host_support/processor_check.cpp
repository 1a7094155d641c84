/*
 * Turns the AVX2 probe's flag into refusal text.
 */
#include "host_support.h"

namespace orv {

std::string processor_problem() {
    // Any flag value other than 1 refuses.
    if (avx2_flag() == 1) return {};
    return "this processor cannot run orvandelix: it needs an Intel or AMD processor with AVX2, "
           "and an operating system that saves its registers";
}

}  // namespace orv
