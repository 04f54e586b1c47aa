// The rolling skewness and kurtosis states' tick on vector lanes. Compiled for the
// vector unit, in the per-target namespace of lanes.hpp: it includes the rule and
// nothing else.
#include "tarq/operators/moments_rule.hpp"

namespace tarq::vector_paths {

void rolling_skew_tick(const MomentsTick& tick) noexcept { moments_rule::column_tick<lane::Vector, 3>(tick); }

void rolling_kurt_tick(const MomentsTick& tick) noexcept { moments_rule::column_tick<lane::Vector, 4>(tick); }

}  // namespace tarq::vector_paths
