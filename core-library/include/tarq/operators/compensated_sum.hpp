#pragma once
// The compensated step of the running sums on one double: adds t to sum, carrying the
// rounding error in comp (Kahan). The step itself, and the order of its operations, is
// compensated_rule::add (compensated_rule.hpp), which the column forms run on vectors.
// Operators that take values out of a window keep one comp for the additions and one
// for the removals of each sum, so that the error of a value's entry is not cancelled
// against the error of another value's exit.

#include "tarq/operators/compensated_rule.hpp"

namespace tarq {

[[gnu::always_inline]] inline void compensated_add(double& sum, double& comp, double t) noexcept {
  compensated_rule::add<double>(true, sum, comp, t);
}

}  // namespace tarq
