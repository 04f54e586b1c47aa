// The rolling rank's counts on vector lanes: the column form's tick and the per-state
// form's count over its window. Compiled for the vector unit, in the per-target
// namespace of lanes.hpp: it includes the rule and nothing else.
#include "tarq/operators/rank_rule.hpp"

namespace tarq::vector_paths {

void rolling_rank_tick(const RankTick& tick) noexcept { rank_rule::column_tick<lane::Vector>(tick); }

void rolling_rank_tally(const double* first_run, std::size_t first_n, const double* second_run, std::size_t second_n,
                        double x, RankTally& tally) noexcept {
  rank_rule::tally_runs<lane::Vector>(first_run, first_n, second_run, second_n, x, tally);
}

}  // namespace tarq::vector_paths
