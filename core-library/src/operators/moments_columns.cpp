/*
 * Column form of the rolling skew (three powers) and kurtosis (four powers). load() admits states
 * whose counts match their finite values. lanes() hands the tick the count column and, for each
 * power, its sum and its add and remove compensations as column pointers. report() rebuilds each
 * column's statistic from its count and sums, and store() writes the columns back.
 */
#include "tarq/operators/moments_columns.hpp"

#include <tuple>
#include <utility>

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/moments.hpp"
#include "tarq/operators/moments_rule.hpp"
#include "column_tick_path.hpp"

namespace tarq {

template <int Powers>
bool PowerSumColumns<Powers>::load(std::span<State> states) {
  const bool fit = WindowColumns<State>::fit(states, kMaxWindow, [](const State&, const State& s) {
    return s.min_periods <= kExactCount && s.count == count_where(s.values, is_finite);
  });
  if (!fit) return false;
  // least_ is the fewest finite values that fewest_values<Powers> derives from the first state's
  // min_periods; a column below it is reported through output as having too few values.
  least_ = static_cast<double>(moments_rule::fewest_values<Powers>(states.front().min_periods));
  columns_.load(states, 0.0);
  return true;
}

template <int Powers>
void PowerSumColumns<Powers>::store(std::span<State> states) const {
  columns_.store(states);
}

template <int Powers>
MomentsTick PowerSumColumns<Powers>::lanes(const double* x, double* out) noexcept {
  auto& figures = columns_.figures();
  // Value-initialised, so any field not set below starts at zero.
  MomentsTick t{};
  t.window = columns_.window_tick(x);
  t.out = out;
  t.count = figures.template of<&State::count>();
  // Expands once per power K, setting entry K of sum, add_comp and remove_comp from the state's
  // K-th field in each list.
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    ((t.sum[K] = figures.template of<std::get<K>(State::sum_fields())>(),
      t.add_comp[K] = figures.template of<std::get<K>(State::add_comp_fields())>(),
      t.remove_comp[K] = figures.template of<std::get<K>(State::remove_comp_fields())>()),
     ...);
  }(std::make_index_sequence<Powers>{});
  t.least = least_;
  return t;
}

template <int Powers>
void PowerSumColumns<Powers>::report(double* out) const noexcept {
  const auto& figures = columns_.figures();
  const double* const count = figures.template of<&State::count>();
  const double* sums[Powers];
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    ((sums[K] = figures.template of<std::get<K>(State::sum_fields())>()), ...);
  }(std::make_index_sequence<Powers>{});
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    double sum[Powers];
    // The sums are stored as one array per power, so column i's sums are gathered across those
    // arrays.
    for (int k = 0; k < Powers; ++k) sum[k] = sums[k][i];
    out[i] = moments_rule::output<double, Powers>(count[i] < least_, count[i], sum);
  }
}

template <int Powers>
void PowerSumColumns<Powers>::tick(Path path, const double* x, double* out) {
  columns_.tick([&] {
    run_column_tick(
        path, lanes(x, out),
        [](const auto& t) {
          // Three powers take the skew body; the other instantiated count, 4, takes the kurtosis
          // body.
          if constexpr (Powers == 3) {
            vector_paths::rolling_skew_tick(t);
          } else {
            vector_paths::rolling_kurt_tick(t);
          }
        },
        [](const auto& t) { moments_rule::column_tick<lane::Scalar, Powers>(t); });
  });
}

template class PowerSumColumns<3>;
template class PowerSumColumns<4>;

}  // namespace tarq
