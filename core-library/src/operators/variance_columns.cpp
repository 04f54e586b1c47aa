#include "tarq/operators/variance_columns.hpp"

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/variance.hpp"
#include "tarq/operators/variance_rule.hpp"

namespace tarq {

bool RollingVarColumns::load(std::span<RollingVarState> states) {
  if (states.empty()) return false;
  const RollingVarState& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow || first.min_periods > kExactCount) return false;
  for (const RollingVarState& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.ddof != first.ddof ||
        s.values.size() > s.window) {
      return false;
    }
    if (s.count != count_where(s.values, is_finite)) return false;
  }
  n_ = states.size();
  window_ = static_cast<std::size_t>(first.window);
  min_periods_ = static_cast<double>(first.min_periods);
  ddof_ = static_cast<double>(first.ddof);
  figures_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) figures_.take(i, states[i]);
  rows_.load(states, window_, 0.0);
  return true;
}

void RollingVarColumns::store(std::span<RollingVarState> states) const {
  std::vector<Ring<double>> rings = rows_.rings(std::span<const RollingVarState>(states));
  // Nothing below allocates.
  for (std::size_t i = 0; i < n_; ++i) {
    figures_.give(i, states[i]);
    states[i].values.swap(rings[i]);
  }
}

VarianceTick RollingVarColumns::lanes(const double* x, double* out) noexcept {
  using S = RollingVarState;
  return VarianceTick{ValueWindowTick{x, rows_.row(rows_.next()), rows_.sizes(), n_, static_cast<double>(window_)},
                      out,
                      figures_.of<&S::count>(),
                      figures_.of<&S::mean>(),
                      figures_.of<&S::m2>(),
                      figures_.of<&S::add_comp>(),
                      figures_.of<&S::remove_comp>(),
                      min_periods_,
                      ddof_,
                      std_dev_};
}

void RollingVarColumns::report(double* out) const noexcept {
  const double* const count = figures_.of<&RollingVarState::count>();
  const double* const m2 = figures_.of<&RollingVarState::m2>();
  for (std::size_t i = 0; i < n_; ++i) {
    const double v = variance_rule::output<double>(count[i] < min_periods_, count[i] <= ddof_, m2[i], count[i] - ddof_);
    out[i] = std_dev_ ? lane::sqrt(v) : v;
  }
}

void RollingVarColumns::tick(Path path, const double* x, double* out) {
  rows_.make_room();
  const VarianceTick t = lanes(x, out);
#if TARQ_VECTOR_PATHS
  if (path == Path::vector && supports(Path::vector)) {
    vector_paths::rolling_var_tick(t);
  } else {
    variance_rule::column_tick<lane::Scalar>(t);
  }
#else
  static_cast<void>(path);
  variance_rule::column_tick<lane::Scalar>(t);
#endif
  rows_.advance();
}

}  // namespace tarq
