#include "tarq/operators/covariance_columns.hpp"

#include <vector>

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/covariance.hpp"
#include "tarq/operators/covariance_rule.hpp"

namespace tarq {

template <class State>
bool PairMomentColumns<State>::load(std::span<State> states) {
  if (states.empty()) return false;
  const State& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow || first.min_periods > kExactCount) return false;
  for (const State& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.ddof != first.ddof ||
        s.values.size() > s.window) {
      return false;
    }
    if (s.count != count_where(s.values, pair_complete)) return false;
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

template <class State>
void PairMomentColumns<State>::store(std::span<State> states) const {
  std::vector<Ring<ValuePair>> rings = rows_.rings(std::span<const State>(states));
  // Nothing below allocates.
  for (std::size_t i = 0; i < n_; ++i) {
    figures_.give(i, states[i]);
    states[i].values.swap(rings[i]);
  }
}

template <class State>
PairMomentTick PairMomentColumns<State>::lanes(const double* x, const double* y, double* out) noexcept {
  using S = State;
  const std::size_t place = rows_.next();
  double* m2_x = nullptr;
  double* m2_y = nullptr;
  if constexpr (kSquares) {
    m2_x = figures_.template of<&S::m2_x>();
    m2_y = figures_.template of<&S::m2_y>();
  }
  return PairMomentTick{
      PairWindowTick{x, y, rows_.row(place, 0), rows_.row(place, 1), rows_.sizes(), n_, static_cast<double>(window_)},
      out,
      figures_.template of<&S::count>(),
      figures_.template of<&S::mean_x>(),
      figures_.template of<&S::mean_y>(),
      figures_.template of<&S::co_moment>(),
      m2_x,
      m2_y,
      figures_.template of<&S::add_comp_x>(),
      figures_.template of<&S::add_comp_y>(),
      figures_.template of<&S::remove_comp_x>(),
      figures_.template of<&S::remove_comp_y>(),
      min_periods_,
      ddof_};
}

template <class State>
void PairMomentColumns<State>::report(double* out) const noexcept {
  using S = State;
  const double* const count = figures_.template of<&S::count>();
  const double* const co_moment = figures_.template of<&S::co_moment>();
  for (std::size_t i = 0; i < n_; ++i) {
    const bool below_min_periods = count[i] < min_periods_;
    const bool no_freedom = count[i] <= ddof_;
    if constexpr (kSquares) {
      out[i] = covariance_rule::correlation<double>(below_min_periods, no_freedom, co_moment[i],
                                                    figures_.template of<&S::m2_x>()[i],
                                                    figures_.template of<&S::m2_y>()[i]);
    } else {
      out[i] = covariance_rule::covariance<double>(below_min_periods, no_freedom, co_moment[i], count[i] - ddof_);
    }
  }
}

template <class State>
void PairMomentColumns<State>::tick(Path path, const double* x, const double* y, double* out) {
  rows_.make_room();
  const PairMomentTick t = lanes(x, y, out);
#if TARQ_VECTOR_PATHS
  if (path == Path::vector && supports(Path::vector)) {
    if constexpr (kSquares) {
      vector_paths::rolling_corr_tick(t);
    } else {
      vector_paths::rolling_cov_tick(t);
    }
  } else {
    covariance_rule::column_tick<lane::Scalar, kSquares>(t);
  }
#else
  static_cast<void>(path);
  covariance_rule::column_tick<lane::Scalar, kSquares>(t);
#endif
  rows_.advance();
}

template class PairMomentColumns<RollingCovState>;
template class PairMomentColumns<RollingCorrState>;

}  // namespace tarq
