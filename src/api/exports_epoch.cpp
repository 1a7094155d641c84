// Exports of the epoch and hash family.
#include "core/epoch_params.h"
#include "cpu_probe.h"
#include "orvandelix.h"

extern "C" {

ORVANDELIX_API int32_t orvandelix_compat(void) { return orv::avx2_flag(); }

ORVANDELIX_API void orvandelix_get_all_seedhashes(Hash256* out) { orv::all_seed_hashes(out); }

}  // extern "C"
