// The share target a pool's difficulty stands for. Difficulty 1 is
// 0x00000000ffff0000...0 and the target of D is that number divided by D,
// rounded down. This is the pool's rule, not `search --difficulty`'s
// (2^256 - 1) / D.
#pragma once

#include <optional>

#include "orvandelix.h"

namespace orvtool::mine {

// floor(0xffff * 2^208 / difficulty) as a 256-bit big-endian number, exact
// for every double (a double is an integer times a power of two), clamped
// to 2^256 - 1. Nothing for a difficulty that is not a positive finite
// number.
std::optional<Hash256> target_of_pool_difficulty(double difficulty);

}  // namespace orvtool::mine
