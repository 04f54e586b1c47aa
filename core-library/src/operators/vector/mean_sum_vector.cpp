// The rolling sum and mean states' tick on vector lanes. Compiled for the vector unit,
// in the per-target namespace of lanes.hpp: it includes the rule and nothing else.
#include "tarq/operators/mean_sum_rule.hpp"

namespace tarq::vector_paths {

void rolling_mean_sum_tick(const MeanSumTick& tick) noexcept { mean_sum_rule::column_tick<lane::Vector>(tick); }

}  // namespace tarq::vector_paths
