// The cumulative states' ticks on vector lanes. Compiled for the vector unit, in the
// per-target namespace of lanes.hpp: it includes the rule and nothing else. The shift
// has no vector path (see shift_rule.hpp).
#include "tarq/operators/cumulative_rule.hpp"

namespace tarq::vector_paths {

void forward_fill_tick(const CumulativeTick& tick) noexcept {
  cumulative_rule::column_tick<lane::Vector, cumulative_rule::Kind::forward_fill>(tick);
}
void cumulative_sum_tick(const CumulativeTick& tick) noexcept {
  cumulative_rule::column_tick<lane::Vector, cumulative_rule::Kind::sum>(tick);
}
void cumulative_product_tick(const CumulativeTick& tick) noexcept {
  cumulative_rule::column_tick<lane::Vector, cumulative_rule::Kind::product>(tick);
}

}  // namespace tarq::vector_paths
