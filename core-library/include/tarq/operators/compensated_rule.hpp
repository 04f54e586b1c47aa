#pragma once
// The compensated step of the running sums, written once over a lane type L
// (lanes.hpp): adds t to sum, carrying the rounding error in comp (Kahan), in the lanes
// of `takes`; the other lanes keep their sum and comp. On one double with `takes` true
// it is compensated_add (compensated_sum.hpp); a column form runs it on a vector of
// states with the mask of the lanes whose update takes the step.
//
// The operations run one at a time in exactly this order: y = t - comp, s = sum + y,
// comp = (s - sum) - y, sum = s. Restored states continue bit for bit because of it.
// Operators that take values out of a window keep one comp for the additions and one
// for the removals of each sum, and pass the value leaving negated (t = -v, the sign
// flipped first, exactly).
//
// Included by the vector units: lanes and rules only (see lanes.hpp).

#include "tarq/operators/lanes.hpp"

namespace tarq {
inline namespace TARQ_LANE_TARGET {
namespace compensated_rule {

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
