/*
 * Column form of the rolling mean/sum. load() accepts states that pass the fit test and moves them
 * into WindowColumns. tick() then steps every column's count, sum and two compensations together
 * on the chosen path. report() turns the figures into means or sums, and store() hands the columns
 * back to the states.
 */
#include "tarq/operators/mean_sum_columns.hpp"

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/operators/mean_sum_rule.hpp"
#include "column_tick_path.hpp"

namespace tarq {

namespace {

using State = RollingMeanSumState;

}  // namespace

bool RollingMeanSumColumns::load(std::span<State> states) {
  // Besides the checks fit makes against kMaxWindow, each state needs min_periods at most
  // kExactCount, the first state's calc_mean, and a count equal to its window's finite values.
  const bool fit = WindowColumns<State>::fit(states, kMaxWindow, [](const State& first, const State& s) {
    return s.min_periods <= kExactCount && s.calc_mean == first.calc_mean &&
           s.count == count_where(s.values, is_finite);
  });
  if (!fit) return false;
  // The first state's min_periods and calc_mean serve every column.
  min_periods_ = static_cast<double>(states.front().min_periods);
  calc_mean_ = states.front().calc_mean;
  columns_.load(states, 0.0);
  return true;
}

void RollingMeanSumColumns::store(std::span<State> states) const { columns_.store(states); }

MeanSumTick RollingMeanSumColumns::lanes(const double* x, double* out) noexcept {
  auto& figures = columns_.figures();
  return MeanSumTick{columns_.window_tick(x),
                     out,
                     figures.of<&State::count>(),
                     figures.of<&State::sum>(),
                     figures.of<&State::add_comp>(),
                     figures.of<&State::remove_comp>(),
                     min_periods_,
                     calc_mean_};
}

void RollingMeanSumColumns::report(double* out) const noexcept {
  const double* const count = columns_.figures().of<&State::count>();
  const double* const sum = columns_.figures().of<&State::sum>();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // A column holding fewer finite values than min_periods is passed as below, and output picks
    // its value from that flag, calc_mean, sum and count.
    out[i] = mean_sum_rule::output<double>(count[i] < min_periods_, calc_mean_, sum[i], count[i]);
  }
}

void RollingMeanSumColumns::tick(Path path, const double* x, double* out) {
  // The step runs inside columns_.tick, which wraps it.
  columns_.tick([&] {
    run_column_tick(
        path, lanes(x, out), [](const auto& t) { vector_paths::rolling_mean_sum_tick(t); },
        [](const auto& t) { mean_sum_rule::column_tick<lane::Scalar>(t); });
  });
}

}  // namespace tarq
