// The rolling covariance and correlation states' tick on vector lanes. Compiled for the
// vector unit, in the per-target namespace of lanes.hpp: it includes the rule and
// nothing else.
#include "tarq/operators/covariance_rule.hpp"

namespace tarq::vector_paths {

void rolling_cov_tick(const PairMomentTick& tick) noexcept { covariance_rule::column_tick<lane::Vector, false>(tick); }

void rolling_corr_tick(const PairMomentTick& tick) noexcept { covariance_rule::column_tick<lane::Vector, true>(tick); }

}  // namespace tarq::vector_paths
