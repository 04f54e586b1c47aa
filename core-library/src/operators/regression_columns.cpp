#include "tarq/operators/regression_columns.hpp"

#include <vector>

#include "tarq/operators/regression.hpp"
#include "tarq/operators/regression_rule.hpp"

namespace tarq {

namespace {

using State = RollingSingleVariateRegressorState;

}  // namespace

bool RollingSingleVariateRegressorColumns::load(std::span<State> states) {
  if (states.empty()) return false;
  const State& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow) return false;
  for (const State& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.residual != first.residual ||
        s.values.size() > s.window) {
      return false;
    }
  }
  n_ = states.size();
  window_ = static_cast<std::size_t>(first.window);
  residual_ = first.residual;
  figures_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) figures_.take(i, states[i]);
  rows_.load(states, window_, 0.0);
  return true;
}

void RollingSingleVariateRegressorColumns::store(std::span<State> states) const {
  std::vector<Ring<ValuePair>> rings = rows_.rings(std::span<const State>(states));
  // Nothing below allocates.
  for (std::size_t i = 0; i < n_; ++i) {
    figures_.give(i, states[i]);
    states[i].values.swap(rings[i]);
  }
}

RegressionTick RollingSingleVariateRegressorColumns::lanes(const double* x, const double* y, double* out) noexcept {
  const std::size_t place = rows_.next();
  return RegressionTick{
      PairWindowTick{x, y, rows_.row(place, 0), rows_.row(place, 1), rows_.sizes(), n_, static_cast<double>(window_)},
      out,
      figures_.of<&State::sum_yy>(),
      figures_.of<&State::sum_xy>(),
      figures_.of<&State::add_comp_yy>(),
      figures_.of<&State::remove_comp_yy>(),
      figures_.of<&State::add_comp_xy>(),
      figures_.of<&State::remove_comp_xy>(),
      residual_};
}

void RollingSingleVariateRegressorColumns::report(double* out) const noexcept {
  const double* const sum_yy = figures_.of<&State::sum_yy>();
  const double* const sum_xy = figures_.of<&State::sum_xy>();
  if (!residual_) {
    for (std::size_t i = 0; i < n_; ++i) out[i] = regression_rule::slope<double>(sum_yy[i], sum_xy[i]);
    return;
  }
  // Without places every window is empty; otherwise the newest pair of a non-empty
  // window is in the place before next().
  const std::size_t places = rows_.places();
  const std::size_t newest = places == 0 ? 0 : (rows_.next() + places - 1) % places;
  const double* const size = rows_.sizes();
  for (std::size_t i = 0; i < n_; ++i) {
    if (size[i] == 0.0) {
      out[i] = kNaN;
      continue;
    }
    const double x = rows_.row(newest, 0)[i];
    const double y = rows_.row(newest, 1)[i];
    out[i] = regression_rule::residual<double>(pair_complete(ValuePair{x, y}), x, y,
                                               regression_rule::slope<double>(sum_yy[i], sum_xy[i]));
  }
}

void RollingSingleVariateRegressorColumns::tick(Path path, const double* x, const double* y, double* out) {
  rows_.make_room();
  const RegressionTick t = lanes(x, y, out);
#if TARQ_VECTOR_PATHS
  if (path == Path::vector && supports(Path::vector)) {
    vector_paths::rolling_regression_tick(t);
  } else {
    regression_rule::column_tick<lane::Scalar>(t);
  }
#else
  static_cast<void>(path);
  regression_rule::column_tick<lane::Scalar>(t);
#endif
  rows_.advance();
}

}  // namespace tarq
