#include "tarq/operators/moments_columns.hpp"

#include <tuple>
#include <utility>
#include <vector>

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/moments.hpp"
#include "tarq/operators/moments_rule.hpp"

namespace tarq {

template <int Powers>
bool PowerSumColumns<Powers>::load(std::span<State> states) {
  if (states.empty()) return false;
  const State& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow || first.min_periods > kExactCount) return false;
  for (const State& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.values.size() > s.window) return false;
    if (s.count != count_where(s.values, is_finite)) return false;
  }
  n_ = states.size();
  window_ = static_cast<std::size_t>(first.window);
  least_ = static_cast<double>(moments_rule::fewest_values<Powers>(first.min_periods));
  figures_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) figures_.take(i, states[i]);
  rows_.load(states, window_, 0.0);
  return true;
}

template <int Powers>
void PowerSumColumns<Powers>::store(std::span<State> states) const {
  std::vector<Ring<double>> rings = rows_.rings(std::span<const State>(states));
  // Nothing below allocates.
  for (std::size_t i = 0; i < n_; ++i) {
    figures_.give(i, states[i]);
    states[i].values.swap(rings[i]);
  }
}

template <int Powers>
MomentsTick PowerSumColumns<Powers>::lanes(const double* x, double* out) noexcept {
  MomentsTick t{};
  t.window = ValueWindowTick{x, rows_.row(rows_.next()), rows_.sizes(), n_, static_cast<double>(window_)};
  t.out = out;
  t.count = figures_.template of<&State::count>();
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    ((t.sum[K] = figures_.template of<std::get<K>(State::sum_fields())>(),
      t.add_comp[K] = figures_.template of<std::get<K>(State::add_comp_fields())>(),
      t.remove_comp[K] = figures_.template of<std::get<K>(State::remove_comp_fields())>()),
     ...);
  }(std::make_index_sequence<Powers>{});
  t.least = least_;
  return t;
}

template <int Powers>
void PowerSumColumns<Powers>::report(double* out) const noexcept {
  const double* const count = figures_.template of<&State::count>();
  const double* sums[Powers];
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    ((sums[K] = figures_.template of<std::get<K>(State::sum_fields())>()), ...);
  }(std::make_index_sequence<Powers>{});
  for (std::size_t i = 0; i < n_; ++i) {
    double sum[Powers];
    for (int k = 0; k < Powers; ++k) sum[k] = sums[k][i];
    out[i] = moments_rule::output<double, Powers>(count[i] < least_, count[i], sum);
  }
}

template <int Powers>
void PowerSumColumns<Powers>::tick(Path path, const double* x, double* out) {
  rows_.make_room();
  const MomentsTick t = lanes(x, out);
#if TARQ_VECTOR_PATHS
  if (path == Path::vector && supports(Path::vector)) {
    if constexpr (Powers == 3) {
      vector_paths::rolling_skew_tick(t);
    } else {
      vector_paths::rolling_kurt_tick(t);
    }
  } else {
    moments_rule::column_tick<lane::Scalar, Powers>(t);
  }
#else
  static_cast<void>(path);
  moments_rule::column_tick<lane::Scalar, Powers>(t);
#endif
  rows_.advance();
}

template class PowerSumColumns<3>;
template class PowerSumColumns<4>;

}  // namespace tarq
