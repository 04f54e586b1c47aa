// The rolling regression states' tick on vector lanes. Compiled for the vector unit, in
// the per-target namespace of lanes.hpp: it includes the rule and nothing else.
#include "tarq/operators/regression_rule.hpp"

namespace tarq::vector_paths {

void rolling_regression_tick(const RegressionTick& tick) noexcept { regression_rule::column_tick<lane::Vector>(tick); }

}  // namespace tarq::vector_paths
