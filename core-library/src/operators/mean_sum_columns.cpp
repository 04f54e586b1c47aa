#include "tarq/operators/mean_sum_columns.hpp"

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/operators/mean_sum_rule.hpp"

namespace tarq {

bool RollingMeanSumColumns::load(std::span<RollingMeanSumState> states) {
  if (states.empty()) return false;
  const RollingMeanSumState& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow || first.min_periods > kExactCount) return false;
  for (const RollingMeanSumState& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.calc_mean != first.calc_mean ||
        s.values.size() > s.window) {
      return false;
    }
    if (s.count != count_where(s.values, is_finite)) return false;
  }
  n_ = states.size();
  window_ = static_cast<std::size_t>(first.window);
  min_periods_ = static_cast<double>(first.min_periods);
  calc_mean_ = first.calc_mean;
  figures_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) figures_.take(i, states[i]);
  rows_.load(states, window_, 0.0);
  return true;
}

void RollingMeanSumColumns::store(std::span<RollingMeanSumState> states) const {
  std::vector<Ring<double>> rings = rows_.rings(std::span<const RollingMeanSumState>(states));
  // Nothing below allocates.
  for (std::size_t i = 0; i < n_; ++i) {
    figures_.give(i, states[i]);
    states[i].values.swap(rings[i]);
  }
}

MeanSumTick RollingMeanSumColumns::lanes(const double* x, double* out) noexcept {
  using S = RollingMeanSumState;
  return MeanSumTick{ValueWindowTick{x, rows_.row(rows_.next()), rows_.sizes(), n_, static_cast<double>(window_)},
                     out,
                     figures_.of<&S::count>(),
                     figures_.of<&S::sum>(),
                     figures_.of<&S::add_comp>(),
                     figures_.of<&S::remove_comp>(),
                     min_periods_,
                     calc_mean_};
}

void RollingMeanSumColumns::report(double* out) const noexcept {
  const double* const count = figures_.of<&RollingMeanSumState::count>();
  const double* const sum = figures_.of<&RollingMeanSumState::sum>();
  for (std::size_t i = 0; i < n_; ++i) {
    out[i] = mean_sum_rule::output<double>(count[i] < min_periods_, calc_mean_, sum[i], count[i]);
  }
}

void RollingMeanSumColumns::tick(Path path, const double* x, double* out) {
  rows_.make_room();
  const MeanSumTick t = lanes(x, out);
#if TARQ_VECTOR_PATHS
  if (path == Path::vector && supports(Path::vector)) {
    vector_paths::rolling_mean_sum_tick(t);
  } else {
    mean_sum_rule::column_tick<lane::Scalar>(t);
  }
#else
  static_cast<void>(path);
  mean_sum_rule::column_tick<lane::Scalar>(t);
#endif
  rows_.advance();
}

}  // namespace tarq
