// The rolling extremes' column tick on vector lanes. Compiled for the vector unit, in the
// per-target namespace of lanes.hpp: it includes the rule and nothing else.
#include "tarq/operators/extremes_rule.hpp"

namespace tarq::vector_paths {

template <ExtremeDirection D, bool Position>
void rolling_extreme_tick(const ExtremeTick& tick) noexcept {
  extremes_rule::column_tick<D, Position, lane::Vector>(tick);
}

template void rolling_extreme_tick<ExtremeDirection::max, false>(const ExtremeTick&) noexcept;
template void rolling_extreme_tick<ExtremeDirection::max, true>(const ExtremeTick&) noexcept;
template void rolling_extreme_tick<ExtremeDirection::min, false>(const ExtremeTick&) noexcept;
template void rolling_extreme_tick<ExtremeDirection::min, true>(const ExtremeTick&) noexcept;

}  // namespace tarq::vector_paths
