// The real epoch 0 light cache, made once per test process.
#pragma once

#include "core/light_cache.h"

namespace orv::testing {

inline const LightCache& epoch0_cache() {
    static const LightCache cache = light_cache_make(0);
    return cache;
}

}  // namespace orv::testing
