#pragma once
// What the column forms share: the bound on counts they hold as doubles, and the lanes
// their rules run on (lanes.hpp).

#include <cstdint>

#include "tarq/operators/lanes.hpp"

namespace tarq {

// Integers up to 2^53 convert to doubles and back exactly, and compare the same way: a
// count or a min_periods at most this is held exactly as a double.
inline constexpr std::uint64_t kExactCount = std::uint64_t{1} << 53;

}  // namespace tarq
