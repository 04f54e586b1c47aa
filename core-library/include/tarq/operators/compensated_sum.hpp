#pragma once
// The compensated step of the running sums: adds t to sum, carrying the rounding error
// in comp (Kahan). Operators that take values out of a window keep one comp for the
// additions and one for the removals of each sum, so that the error of a value's entry
// is not cancelled against the error of another value's exit. The operations run one at
// a time in exactly this order; restored states continue bit for bit because of it.

namespace tarq {

inline void compensated_add(double& sum, double& comp, double t) noexcept {
  const double y = t - comp;
  const double s = sum + y;
  comp = (s - sum) - y;
  sum = s;
}

}  // namespace tarq
