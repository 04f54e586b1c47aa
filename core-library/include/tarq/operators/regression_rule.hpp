#pragma once
// The arithmetic of the rolling single-variate regression through the origin, written
// once over a lane type L (lanes.hpp): compensated sums of y*y and x*y over the complete
// pairs of the window, a pair leaving and a pair entering, and the two output rules
// (the slope of x on y, and the newest pair's residual). The states' update
// (regression.cpp) runs it on one double; the column form's scalar path and its vector
// path run column_tick on one double or on a vector of them. Every line is one rounded
// operation in a fixed order: the compensation terms, and the continuation of a
// restored state, depend on it.
//
// The rules take the sums as one object `s` with members sum_yy, sum_xy, add_comp_yy,
// remove_comp_yy, add_comp_xy and remove_comp_xy, all of type L: a state itself
// (L = double), or the lanes a column step loaded (Sums below).
//
// Included by the vector units: this header holds lanes, rules and plain declarations
// only (see lanes.hpp).

#include <cstddef>
#include <limits>

#include "tarq/operators/compensated_rule.hpp"
#include "tarq/operators/lanes.hpp"
#include "tarq/operators/pair_window.hpp"

namespace tarq {

// One tick of the column form of the regression states: the windows' part, where the
// outputs go, each state's sums, and the output rule the states share.
struct RegressionTick {
  PairWindowTick window;
  double* out;
  double* sum_yy;
  double* sum_xy;
  double* add_comp_yy;
  double* remove_comp_yy;
  double* add_comp_xy;
  double* remove_comp_xy;
  bool residual;  // the output is the newest pair's residual, not the slope
};

namespace vector_paths {
// column_tick on vector lanes; built with the vector paths only.
void rolling_regression_tick(const RegressionTick& tick) noexcept;
}  // namespace vector_paths

inline namespace TARQ_LANE_TARGET {
namespace regression_rule {

// Below this |sum of y*y| the slope is undefined (NaN).
inline constexpr double kMinSumYY = 1e-8;

// The pair (ox, oy) leaves the sums, in the lanes of `takes`: its products are taken out
// negated, the sign flipped before the product, with the removals' own compensation.
template <class L, class S>
[[gnu::always_inline]] inline void leave(lane::Mask<L> takes, L ox, L oy, S& s) noexcept {
  compensated_rule::add<L>(takes, s.sum_yy, s.remove_comp_yy, (-oy) * oy);
  compensated_rule::add<L>(takes, s.sum_xy, s.remove_comp_xy, (-ox) * oy);
}

// The pair (x, y) enters the sums, in the lanes of `takes`.
template <class L, class S>
[[gnu::always_inline]] inline void enter(lane::Mask<L> takes, L x, L y, S& s) noexcept {
  compensated_rule::add<L>(takes, s.sum_yy, s.add_comp_yy, y * y);
  compensated_rule::add<L>(takes, s.sum_xy, s.add_comp_xy, x * y);
}

// The slope sum_xy / sum_yy; NaN where |sum_yy| is below kMinSumYY (a NaN sum is not).
template <class L>
[[gnu::always_inline]] inline L slope(L sum_yy, L sum_xy) noexcept {
  return lane::where(lane::abs(sum_yy) < lane::splat<L>(kMinSumYY),
                     lane::splat<L>(std::numeric_limits<double>::quiet_NaN()), sum_xy / sum_yy);
}

// The residual x - beta * y of the pair (x, y); NaN where it is not complete.
template <class L>
[[gnu::always_inline]] inline L residual(lane::Mask<L> complete, L x, L y, L beta) noexcept {
  return lane::where(complete, x - beta * y, lane::splat<L>(std::numeric_limits<double>::quiet_NaN()));
}

// The sums of the states at i in a column step, as lanes.
template <class L>
struct Sums {
  L sum_yy, sum_xy, add_comp_yy, remove_comp_yy, add_comp_xy, remove_comp_xy;
};

// The per-state update of the states at i (one, or a vector of them), with the window's
// place given by the tick's rows instead of a ring: a full window's oldest pair leaves
// first, then the new pair enters. kResidual: the output is the new pair's residual.
template <class L, bool kResidual>
[[gnu::always_inline]] inline void column_step(const RegressionTick& t, std::size_t i) noexcept {
  const pair_window::Slide<L> w = pair_window::read<L>(t.window, i);
  Sums<L> s;
  s.sum_yy = lane::load<L>(t.sum_yy + i);
  s.sum_xy = lane::load<L>(t.sum_xy + i);
  s.add_comp_yy = lane::load<L>(t.add_comp_yy + i);
  s.remove_comp_yy = lane::load<L>(t.remove_comp_yy + i);
  s.add_comp_xy = lane::load<L>(t.add_comp_xy + i);
  s.remove_comp_xy = lane::load<L>(t.remove_comp_xy + i);

  leave<L>(w.leaves, w.old_x, w.old_y, s);
  enter<L>(w.enters, w.x, w.y, s);

  pair_window::write<L>(t.window, w, i);
  lane::store(s.sum_yy, t.sum_yy + i);
  lane::store(s.sum_xy, t.sum_xy + i);
  lane::store(s.add_comp_yy, t.add_comp_yy + i);
  lane::store(s.remove_comp_yy, t.remove_comp_yy + i);
  lane::store(s.add_comp_xy, t.add_comp_xy + i);
  lane::store(s.remove_comp_xy, t.remove_comp_xy + i);
  const L beta = slope<L>(s.sum_yy, s.sum_xy);
  if constexpr (kResidual) {
    lane::store(residual<L>(w.enters, w.x, w.y, beta), t.out + i);
  } else {
    lane::store(beta, t.out + i);
  }
}

// One tick of every state: whole vectors of L, then the rest one double at a time. The
// tick's settings are copied first, so that no store through the sums' pointers can
// make the loop read them again, and the output rule is chosen once.
template <class L>
inline void column_tick(const RegressionTick& tick) noexcept {
  const RegressionTick t = tick;
  const auto step = [&](auto l, auto residual, std::size_t i) __attribute__((always_inline)) {
    column_step<decltype(l), decltype(residual)::value>(t, i);
  };
  lane::for_each_lane_choosing<L>(t.residual, t.window.n, step);
}

}  // namespace regression_rule
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
