#pragma once
// The compensated step of the running sums (as compensated_add in compensated_sum.hpp)
// written over a lane type L (lanes.hpp), kept only in the lanes of a mask: the rules of
// the families that keep compensated sums run it on one double or on a vector of them.
// The operations run one at a time in exactly this order; the other lanes' sum and comp
// stay as they were.
//
// Included by the vector units: lanes and rules only (see lanes.hpp).

#include "tarq/operators/lanes.hpp"

namespace tarq {
inline namespace TARQ_LANE_TARGET {
namespace compensated_rule {

// Adds t to sum in the lanes of `takes`, carrying the rounding error in comp.
template <class L>
[[gnu::always_inline]] inline void add(lane::Mask<L> takes, L& sum, L& comp, L t) noexcept {
  const L y = t - comp;
  const L s = sum + y;
  comp = lane::where(takes, (s - sum) - y, comp);
  sum = lane::where(takes, s, sum);
}

}  // namespace compensated_rule
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
