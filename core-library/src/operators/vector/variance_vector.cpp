// The rolling variance states' tick on vector lanes. Compiled for the vector unit, in
// the per-target namespace of lanes.hpp: it includes the rule and nothing else.
#include "tarq/operators/variance_rule.hpp"

namespace tarq::vector_paths {

void rolling_var_tick(const VarianceTick& tick) noexcept { variance_rule::column_tick<lane::Vector>(tick); }

}  // namespace tarq::vector_paths
