#pragma once
// The arithmetic of the rolling sum and mean, written once over a lane type L
// (lanes.hpp): a value leaving the window, a value entering it (each a compensated
// step with a compensation term of its own) and the output rule.
// RollingMeanSumState::update runs them on one double; the column form's scalar path
// and its vector path run column_tick on one double or on a vector of them. Every line
// is one rounded operation in a fixed order: the compensation terms, and the
// continuation of a restored state, depend on it.
//
// Included by the vector units: this header holds lanes, rules and plain declarations
// only (see lanes.hpp).

#include <cstddef>
#include <limits>

#include "tarq/operators/compensated_rule.hpp"
#include "tarq/operators/lanes.hpp"
#include "tarq/operators/value_window.hpp"

namespace tarq {

// One tick of the column form of the rolling sum and mean states: the windows' part,
// where the outputs go, each state's figures, and the settings the states share (as
// doubles: all exact).
struct MeanSumTick {
  ValueWindowTick window;
  double* out;
  double* count;
  double* sum;
  double* add_comp;
  double* remove_comp;
  double min_periods;
  bool calc_mean;  // the output is the mean of the finite values, not their sum
};

namespace vector_paths {
// column_tick on vector lanes; built with the vector paths only.
void rolling_mean_sum_tick(const MeanSumTick& tick) noexcept;
}  // namespace vector_paths

inline namespace TARQ_LANE_TARGET {
namespace mean_sum_rule {

// The finite value v leaves the sum, in the lanes of `takes`: v negated, then added.
template <class L>
[[gnu::always_inline]] inline void leave(lane::Mask<L> takes, L v, L& sum, L& remove_comp) noexcept {
  compensated_rule::add<L>(takes, sum, remove_comp, -v);
}

// The finite value x enters the sum, in the lanes of `takes`.
template <class L>
[[gnu::always_inline]] inline void enter(lane::Mask<L> takes, L x, L& sum, L& add_comp) noexcept {
  compensated_rule::add<L>(takes, sum, add_comp, x);
}

// The sum, or with `mean` the sum divided by the count of finite values; NaN below
// min_periods.
template <class L>
[[gnu::always_inline]] inline L output(lane::Mask<L> below_min_periods, bool mean, L sum, L count) noexcept {
  const L v = mean ? sum / count : sum;
  return lane::where(below_min_periods, lane::splat<L>(std::numeric_limits<double>::quiet_NaN()), v);
}

// The per-state update of the states at i (one, or a vector of them), with the window's
// place given by the tick's row instead of a ring: a full window's oldest value leaves
// first, then x enters.
template <class L, bool kMean>
[[gnu::always_inline]] inline void column_step(const MeanSumTick& t, std::size_t i) noexcept {
  const value_window::Slide<L> w = value_window::read<L>(t.window, i);
  L count = lane::load<L>(t.count + i);
  L sum = lane::load<L>(t.sum + i);
  L add_comp = lane::load<L>(t.add_comp + i);
  L remove_comp = lane::load<L>(t.remove_comp + i);
  const L one = lane::splat<L>(1.0);

  count = lane::where(w.leaves, count - one, count);
  leave<L>(w.leaves, w.oldest, sum, remove_comp);
  count = lane::where(w.enters, count + one, count);
  enter<L>(w.enters, w.x, sum, add_comp);

  value_window::write<L>(t.window, w, i);
  lane::store(count, t.count + i);
  lane::store(sum, t.sum + i);
  lane::store(add_comp, t.add_comp + i);
  lane::store(remove_comp, t.remove_comp + i);
  lane::store(output<L>(count < lane::splat<L>(t.min_periods), kMean, sum, count), t.out + i);
}

// One tick of every state: whole vectors of L, then the rest one double at a time. The
// tick's settings are copied first, so that no store through the figures' pointers can
// make the loop read them again, and the output rule is chosen once.
template <class L>
inline void column_tick(const MeanSumTick& tick) noexcept {
  const MeanSumTick t = tick;
  const auto step = [&](auto l, auto mean, std::size_t i) __attribute__((always_inline)) {
    column_step<decltype(l), decltype(mean)::value>(t, i);
  };
  lane::for_each_lane_choosing<L>(t.calc_mean, t.window.n, step);
}

}  // namespace mean_sum_rule
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
