#pragma once
// The arithmetic of the rolling covariance and correlation, written once over a lane
// type L (lanes.hpp): the pair form of the variance update (compensated means of x and
// y and their co-moment, plus, for the correlation, each side's sum of squared
// deviations), a pair entering and a pair leaving, and the two output rules. The
// states' update (covariance.hpp) runs it on one double; the column form's scalar path
// and its vector path run column_tick on one double or on a vector of them. Every line
// is one rounded operation in a fixed order: the compensation terms, and the
// continuation of a restored state, depend on it.
//
// The rules take the sums as one object `s` with members mean_x, mean_y, co_moment,
// add_comp_x, add_comp_y, remove_comp_x, remove_comp_y and, for the correlation, m2_x
// and m2_y, all of type L: a state itself (L = double), or the lanes a column step
// loaded (Sums below).
//
// Included by the vector units: this header holds lanes, rules and plain declarations
// only (see lanes.hpp).

#include <cstddef>
#include <limits>
#include <type_traits>

#include "tarq/operators/lanes.hpp"
#include "tarq/operators/pair_window.hpp"

namespace tarq {

// One tick of the column form of the covariance or correlation states: the windows'
// part, where the outputs go, each state's figures, and the settings the states share
// (as doubles: all exact).
struct PairMomentTick {
  PairWindowTick window;
  double* out;
  double* count;
  double* mean_x;
  double* mean_y;
  double* co_moment;
  double* m2_x;  // the correlation's only; null for the covariance
  double* m2_y;
  double* add_comp_x;
  double* add_comp_y;
  double* remove_comp_x;
  double* remove_comp_y;
  double min_periods;
  double ddof;
};

namespace vector_paths {
// column_tick on vector lanes; built with the vector paths only.
void rolling_cov_tick(const PairMomentTick& tick) noexcept;
void rolling_corr_tick(const PairMomentTick& tick) noexcept;
}  // namespace vector_paths

inline namespace TARQ_LANE_TARGET {
namespace covariance_rule {

// Sums of squared deviations below this count as a constant side: its correlation is
// 0.0.
inline constexpr double kConstantSide = 1e-8;

// The sums carry each side's sum of squared deviations (the correlation's).
template <class S>
concept WithSquares = requires(S& s) {
  s.m2_x;
  s.m2_y;
};

// (x, y) enters a window that holds n complete pairs with it, in the lanes of `takes`.
// The first factor of each product is the deviation from the new mean (the co-moment's
// from y's), the second the deviation from the old mean with the compensation taken
// back out.
template <class L, class S>
[[gnu::always_inline]] inline void enter(lane::Mask<L> takes, L x, L y, L n, S& s) noexcept {
  const L mx = s.mean_x;
  const L my = s.mean_y;
  const L cx = s.add_comp_x;
  const L cy = s.add_comp_y;
  const L ux = x - cx;
  const L uy = y - cy;
  const L dx = ux - mx;
  const L dy = uy - my;
  s.add_comp_x = lane::where(takes, (mx + dx) - ux, cx);
  s.add_comp_y = lane::where(takes, (my + dy) - uy, cy);
  const L next_x = mx + dx / n;
  const L next_y = my + dy / n;
  const L old_dx = x - (mx - cx);
  s.co_moment = lane::where(takes, (y - next_y) * old_dx + s.co_moment, s.co_moment);
  if constexpr (WithSquares<S>) {
    const L old_dy = y - (my - cy);
    s.m2_x = lane::where(takes, old_dx * (x - next_x) + s.m2_x, s.m2_x);
    s.m2_y = lane::where(takes, old_dy * (y - next_y) + s.m2_y, s.m2_y);
  }
  s.mean_x = lane::where(takes, next_x, mx);
  s.mean_y = lane::where(takes, next_y, my);
}

// (vx, vy) leaves a window that holds n > 0 complete pairs without it, in the lanes of
// `takes`.
template <class L, class S>
[[gnu::always_inline]] inline void leave(lane::Mask<L> takes, L vx, L vy, L n, S& s) noexcept {
  const L mx = s.mean_x;
  const L my = s.mean_y;
  const L cx = s.remove_comp_x;
  const L cy = s.remove_comp_y;
  const L ux = vx - cx;
  const L uy = vy - cy;
  const L dx = ux - mx;
  const L dy = uy - my;
  s.remove_comp_x = lane::where(takes, (mx + dx) - ux, cx);
  s.remove_comp_y = lane::where(takes, (my + dy) - uy, cy);
  const L next_x = mx - dx / n;
  const L next_y = my - dy / n;
  const L old_dx = vx - (mx - cx);
  s.co_moment = lane::where(takes, s.co_moment - (vy - next_y) * old_dx, s.co_moment);
  if constexpr (WithSquares<S>) {
    const L old_dy = vy - (my - cy);
    s.m2_x = lane::where(takes, s.m2_x - old_dx * (vx - next_x), s.m2_x);
    s.m2_y = lane::where(takes, s.m2_y - old_dy * (vy - next_y), s.m2_y);
  }
  s.mean_x = lane::where(takes, next_x, mx);
  s.mean_y = lane::where(takes, next_y, my);
}

// The last complete pair left, in the lanes of `takes`: the moments restart from
// nothing, the compensation terms carry on.
template <class L, class S>
[[gnu::always_inline]] inline void restart(lane::Mask<L> takes, S& s) noexcept {
  const L zero = lane::splat<L>(0.0);
  s.mean_x = lane::where(takes, zero, s.mean_x);
  s.mean_y = lane::where(takes, zero, s.mean_y);
  s.co_moment = lane::where(takes, zero, s.co_moment);
  if constexpr (WithSquares<S>) {
    s.m2_x = lane::where(takes, zero, s.m2_x);
    s.m2_y = lane::where(takes, zero, s.m2_y);
  }
}

// The covariance co_moment / divisor: 0.0 where the window has no degrees of freedom
// left, NaN below min_periods.
template <class L>
[[gnu::always_inline]] inline L covariance(lane::Mask<L> below_min_periods, lane::Mask<L> no_freedom, L co_moment,
                                           L divisor) noexcept {
  L v = co_moment / divisor;
  v = lane::where(no_freedom, lane::splat<L>(0.0), v);
  return lane::where(below_min_periods, lane::splat<L>(std::numeric_limits<double>::quiet_NaN()), v);
}

// The Pearson correlation: NaN below min_periods; 0.0 where the window has no degrees
// of freedom left or either side is (nearly) constant (a NaN sum is neither); a ratio
// that rounding pushes past +-1 is output as +-1. Each test wins over the ones after it.
template <class L>
[[gnu::always_inline]] inline L correlation(lane::Mask<L> below_min_periods, lane::Mask<L> no_freedom, L co_moment,
                                            L m2_x, L m2_y) noexcept {
  const L zero = lane::splat<L>(0.0);
  const L one = lane::splat<L>(1.0);
  const L constant = lane::splat<L>(kConstantSide);
  L r = co_moment / lane::sqrt(m2_x * m2_y);
  // A perfectly correlated window can round to just past +-1; it must not read as
  // uncorrelated. Past 1, r is neither zero nor NaN, so its sign is r < 0.
  r = lane::where(one < lane::abs(r), lane::where(r < zero, lane::splat<L>(-1.0), one), r);
  r = lane::where(m2_y < constant, zero, r);
  r = lane::where(m2_x < constant, zero, r);
  r = lane::where(no_freedom, zero, r);
  return lane::where(below_min_periods, lane::splat<L>(std::numeric_limits<double>::quiet_NaN()), r);
}

// The sums of the states at i in a column step, as lanes.
template <class L>
struct SumsBase {
  L mean_x, mean_y, co_moment, add_comp_x, add_comp_y, remove_comp_x, remove_comp_y;
};
template <class L>
struct SumsWithSquares : SumsBase<L> {
  L m2_x, m2_y;
};
template <class L, bool kSquares>
using Sums = std::conditional_t<kSquares, SumsWithSquares<L>, SumsBase<L>>;

// The per-state update of the states at i (one, or a vector of them), with the window's
// place given by the tick's rows instead of a ring: the new pair enters first, then a
// full window's oldest pair leaves; the last complete pair leaving restarts the moments.
// kSquares: the correlation's states.
template <class L, bool kSquares>
[[gnu::always_inline]] inline void column_step(const PairMomentTick& t, std::size_t i) noexcept {
  const pair_window::Slide<L> w = pair_window::read<L>(t.window, i);
  L count = lane::load<L>(t.count + i);
  Sums<L, kSquares> s;
  s.mean_x = lane::load<L>(t.mean_x + i);
  s.mean_y = lane::load<L>(t.mean_y + i);
  s.co_moment = lane::load<L>(t.co_moment + i);
  if constexpr (kSquares) {
    s.m2_x = lane::load<L>(t.m2_x + i);
    s.m2_y = lane::load<L>(t.m2_y + i);
  }
  s.add_comp_x = lane::load<L>(t.add_comp_x + i);
  s.add_comp_y = lane::load<L>(t.add_comp_y + i);
  s.remove_comp_x = lane::load<L>(t.remove_comp_x + i);
  s.remove_comp_y = lane::load<L>(t.remove_comp_y + i);
  const L one = lane::splat<L>(1.0);

  count = lane::where(w.enters, count + one, count);
  enter<L>(w.enters, w.x, w.y, count, s);
  count = lane::where(w.leaves, count - one, count);
  const auto empties = lane::both(w.leaves, count == lane::splat<L>(0.0));
  leave<L>(lane::and_not(w.leaves, empties), w.old_x, w.old_y, count, s);
  restart<L>(empties, s);

  pair_window::write<L>(t.window, w, i);
  lane::store(count, t.count + i);
  lane::store(s.mean_x, t.mean_x + i);
  lane::store(s.mean_y, t.mean_y + i);
  lane::store(s.co_moment, t.co_moment + i);
  if constexpr (kSquares) {
    lane::store(s.m2_x, t.m2_x + i);
    lane::store(s.m2_y, t.m2_y + i);
  }
  lane::store(s.add_comp_x, t.add_comp_x + i);
  lane::store(s.add_comp_y, t.add_comp_y + i);
  lane::store(s.remove_comp_x, t.remove_comp_x + i);
  lane::store(s.remove_comp_y, t.remove_comp_y + i);
  const auto below_min_periods = count < lane::splat<L>(t.min_periods);
  const L ddof = lane::splat<L>(t.ddof);
  const auto no_freedom = count <= ddof;
  if constexpr (kSquares) {
    lane::store(correlation<L>(below_min_periods, no_freedom, s.co_moment, s.m2_x, s.m2_y), t.out + i);
  } else {
    lane::store(covariance<L>(below_min_periods, no_freedom, s.co_moment, count - ddof), t.out + i);
  }
}

// One tick of every state: whole vectors of L, then the rest one double at a time. The
// tick's settings are copied first, so that no store through the figures' pointers can
// make the loop read them again.
template <class L, bool kSquares>
inline void column_tick(const PairMomentTick& tick) noexcept {
  const PairMomentTick t = tick;
  lane::for_each_lane<L>(t.window.n, [&](auto l, std::size_t i)
                                         __attribute__((always_inline)) { column_step<decltype(l), kSquares>(t, i); });
}

}  // namespace covariance_rule
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
