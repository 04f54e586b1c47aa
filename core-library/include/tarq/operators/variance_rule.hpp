#pragma once
// The arithmetic of the rolling variance family, written once over a lane type L
// (lanes.hpp): Welford's update with a compensated mean, a value entering and a value
// leaving, and the output rule. RollingVarState::update runs it on one double; the
// column form's scalar path and its vector path run column_tick on one double or on a
// vector of them. Every line is one rounded operation in a fixed order: the
// compensation terms, and the continuation of a restored state, depend on it.
//
// Included by the vector units: this header holds lanes, rules and plain declarations
// only (see lanes.hpp).

#include <cstddef>
#include <limits>

#include "tarq/operators/lanes.hpp"
#include "tarq/operators/value_window.hpp"

namespace tarq {

// One tick of the column form of the rolling variance states: the windows' part, where
// the outputs go, each state's figures, and the settings the states share (as doubles:
// all exact).
struct VarianceTick {
  ValueWindowTick window;
  double* out;
  double* count;
  double* mean;
  double* m2;
  double* add_comp;
  double* remove_comp;
  double min_periods;
  double ddof;
  bool std_dev;  // the output is the square root of the variance
};

namespace vector_paths {
// column_tick on vector lanes; built with the vector paths only.
void rolling_var_tick(const VarianceTick& tick) noexcept;
}  // namespace vector_paths

inline namespace TARQ_LANE_TARGET {
namespace variance_rule {

// Rounding can leave m2 a hair below zero (a window of equal values after removals):
// a variance below this floor is output as the floor.
inline constexpr double kFloor = 0.0;

// x enters a window that holds n finite values with it, in the lanes of `takes`. The
// product's first factor uses the new mean, the second the old mean with the
// compensation taken back out.
template <class L>
[[gnu::always_inline]] inline void enter(lane::Mask<L> takes, L x, L n, L& mean, L& m2, L& add_comp) noexcept {
  const L m = mean;
  const L c = add_comp;
  const L y = x - c;
  const L d = y - m;
  const L next = m + d / n;
  add_comp = lane::where(takes, (m + d) - y, c);
  m2 = lane::where(takes, (x - next) * (x - (m - c)) + m2, m2);
  mean = lane::where(takes, next, m);
}

// v leaves a window that holds n > 0 finite values without it, in the lanes of `takes`.
template <class L>
[[gnu::always_inline]] inline void leave(lane::Mask<L> takes, L v, L n, L& mean, L& m2, L& remove_comp) noexcept {
  const L m = mean;
  const L c = remove_comp;
  const L y = v - c;
  const L d = y - m;
  const L next = m - d / n;
  remove_comp = lane::where(takes, (m + d) - y, c);
  m2 = lane::where(takes, m2 - (v - next) * (v - (m - c)), m2);
  mean = lane::where(takes, next, m);
}

// The variance m2 / divisor with the floor applied; 0.0 where the window has no degrees
// of freedom left, NaN below min_periods.
template <class L>
[[gnu::always_inline]] inline L output(lane::Mask<L> below_min_periods, lane::Mask<L> no_freedom, L m2,
                                       L divisor) noexcept {
  const L floor = lane::splat<L>(kFloor);
  L v = m2 / divisor;
  v = lane::where(v < floor, floor, v);
  v = lane::where(no_freedom, lane::splat<L>(0.0), v);
  return lane::where(below_min_periods, lane::splat<L>(std::numeric_limits<double>::quiet_NaN()), v);
}

// The per-state update of the states at i (one, or a vector of them), with the window's
// place given by the tick's row instead of a ring: x goes in first, then a full
// window's oldest value leaves; the last finite value leaving restarts the moments
// from nothing, while the compensation terms carry on.
template <class L, bool kStdDev>
[[gnu::always_inline]] inline void column_step(const VarianceTick& t, std::size_t i) noexcept {
  const value_window::Slide<L> w = value_window::read<L>(t.window, i);
  L count = lane::load<L>(t.count + i);
  L mean = lane::load<L>(t.mean + i);
  L m2 = lane::load<L>(t.m2 + i);
  L add_comp = lane::load<L>(t.add_comp + i);
  L remove_comp = lane::load<L>(t.remove_comp + i);
  const L one = lane::splat<L>(1.0);
  const L zero = lane::splat<L>(0.0);

  count = lane::where(w.enters, count + one, count);
  enter<L>(w.enters, w.x, count, mean, m2, add_comp);
  count = lane::where(w.leaves, count - one, count);
  const auto empties = lane::both(w.leaves, count == zero);
  leave<L>(lane::and_not(w.leaves, empties), w.oldest, count, mean, m2, remove_comp);
  mean = lane::where(empties, zero, mean);
  m2 = lane::where(empties, zero, m2);

  value_window::write<L>(t.window, w, i);
  lane::store(count, t.count + i);
  lane::store(mean, t.mean + i);
  lane::store(m2, t.m2 + i);
  lane::store(add_comp, t.add_comp + i);
  lane::store(remove_comp, t.remove_comp + i);
  const L ddof = lane::splat<L>(t.ddof);
  L v = output<L>(count < lane::splat<L>(t.min_periods), count <= ddof, m2, count - ddof);
  if constexpr (kStdDev) v = lane::sqrt(v);
  lane::store(v, t.out + i);
}

// One tick of every state: whole vectors of L, then the rest one double at a time. The
// tick's settings are copied first, so that no store through the figures' pointers can
// make the loop read them again, and the output rule is chosen once.
template <class L>
inline void column_tick(const VarianceTick& tick) noexcept {
  const VarianceTick t = tick;
  const auto step = [&](auto l, auto std_dev, std::size_t i) __attribute__((always_inline)) {
    column_step<decltype(l), decltype(std_dev)::value>(t, i);
  };
  lane::for_each_lane_choosing<L>(t.std_dev, t.window.n, step);
}

}  // namespace variance_rule
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
