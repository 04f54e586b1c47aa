#pragma once
// The arithmetic of the rolling skewness and kurtosis family, written once over a lane
// type L (lanes.hpp): compensated raw power sums of the finite values, a value entering
// and a value leaving, and the output rule forming the statistic from the sums.
// Powers is 3 for the skewness (sums of x, x^2, x^3), 4 for the kurtosis (and x^4).
// RollingSkewState::update and RollingKurtState::update run the terms, the compensated
// steps and statistic() on one double; the column form's scalar path and its vector
// path run column_tick on one double or on a vector of them. Every line is one rounded
// operation in a fixed order: the compensation terms, and the continuation of a restored
// state, depend on it.
//
// Included by the vector units: this header holds lanes, rules and plain declarations
// only (see lanes.hpp).

#include <cstddef>
#include <cstdint>
#include <limits>

#include "tarq/operators/compensated_rule.hpp"
#include "tarq/operators/lanes.hpp"
#include "tarq/operators/value_window.hpp"

namespace tarq {

// One tick of the column form of the skewness or kurtosis states: the windows' part,
// where the outputs go, each state's figures, and the settings the states share (as
// doubles: all exact). sum[k], add_comp[k] and remove_comp[k] are the running sum of
// x^(k+1) and its two compensations; the kurtosis uses all four powers, the skewness the
// first three.
struct MomentsTick {
  ValueWindowTick window;
  double* out;
  double* count;
  double* sum[4];
  double* add_comp[4];
  double* remove_comp[4];
  double least;  // the fewest finite values with a statistic: see fewest_values()
};

namespace vector_paths {
// column_tick on vector lanes, for the skewness and the kurtosis states; built with the
// vector paths only.
void rolling_skew_tick(const MomentsTick& tick) noexcept;
void rolling_kurt_tick(const MomentsTick& tick) noexcept;
}  // namespace vector_paths

inline namespace TARQ_LANE_TARGET {
namespace moments_rule {

// At or below this population variance the window counts as constant: the moments
// formed from raw power sums are then noise, and the statistic is NaN.
inline constexpr double kMinVariance = 1e-8;

// The fewest finite values with a statistic: min_periods, and at least 3 for the
// skewness, 4 for the kurtosis.
template <int Powers>
constexpr std::uint64_t fewest_values(std::uint64_t min_periods) noexcept {
  static_assert(Powers == 3 || Powers == 4);
  return min_periods > Powers ? min_periods : Powers;
}

// The terms an entering x adds to the sums: x, x^2 = x * x, x^3 = x^2 * x and
// x^4 = x * x^3.
template <class L, int Powers>
[[gnu::always_inline]] inline void entering_terms(L x, L (&p)[Powers]) noexcept {
  p[0] = x;
  p[1] = x * x;
  p[2] = p[1] * x;
  if constexpr (Powers == 4) p[3] = x * p[2];
}

// The terms a leaving v adds to the sums: its powers with their signs changed, -v,
// v * -v, (v * -v) * v and v * ((v * -v) * v).
template <class L, int Powers>
[[gnu::always_inline]] inline void leaving_terms(L v, L (&q)[Powers]) noexcept {
  q[0] = -v;
  q[1] = v * q[0];
  q[2] = q[1] * v;
  if constexpr (Powers == 4) q[3] = v * q[2];
}

// Power k's sum takes the entering term p in the lanes of `enters`, then the leaving
// term q in the lanes of `leaves`: the additions carry their rounding in add_comp, the
// removals theirs in remove_comp.
template <class L>
[[gnu::always_inline]] inline void sum_step(lane::Mask<L> enters, lane::Mask<L> leaves, L p, L q, L& sum,
                                            L& add_comp, L& remove_comp) noexcept {
  compensated_rule::add<L>(enters, sum, add_comp, p);
  compensated_rule::add<L>(leaves, sum, remove_comp, q);
}

// The statistic of n finite values whose powers have the means mean[k] = sum[k] / n
// (sum[k] the sum of the powers k + 1): the adjusted Fisher-Pearson skewness
// sqrt(n(n-1)) / (n-2) * mu3 / var^1.5, or the unbiased excess kurtosis
// ((n+1) g2 + 6)(n-1) / ((n-2)(n-3)) with g2 = mu4 / var^2 - 3. NaN where `too_few`
// holds, and where the population variance is at most kMinVariance (an ordered compare:
// a NaN variance keeps the NaN formed from it). Formed in every lane.
template <class L, int Powers>
[[gnu::always_inline]] inline L statistic(lane::Mask<L> too_few, L n, const L (&mean)[Powers]) noexcept {
  const L one = lane::splat<L>(1.0);
  const L two = lane::splat<L>(2.0);
  const L minus_three = lane::splat<L>(-3.0);
  const L nan = lane::splat<L>(std::numeric_limits<double>::quiet_NaN());
  const L m = mean[0];
  const L var = mean[1] - m * m;
  L r;
  if constexpr (Powers == 3) {
    const L mu3 = (m * minus_three) * var + (mean[2] - (m * m) * m);
    const L s = lane::sqrt(var);
    r = (mu3 * lane::sqrt((n - one) * n)) / ((((n - two) * s) * s) * s);
  } else {
    const L m3 = (m * m) * m;
    const L a = (lane::splat<L>(6.0) * var) * m;
    const L m4 = m3 * m;
    const L t = (mean[3] - m4) - a * m;
    const L mu3 = (m * minus_three) * var + (mean[2] - m3);
    const L mu4 = (mu3 * lane::splat<L>(-4.0)) * m + t;
    const L numerator =
        ((n * n) + lane::splat<L>(-1.0)) * mu4 / (var * var) + (((n - one) * (n - one)) * minus_three);
    const L denominator = (n - lane::splat<L>(3.0)) * (n - two);
    r = numerator / denominator;
  }
  r = lane::where(var <= lane::splat<L>(kMinVariance), nan, r);
  return lane::where(too_few, nan, r);
}

// The statistic of n finite values with the power sums `sum`.
template <class L, int Powers>
[[gnu::always_inline]] inline L output(lane::Mask<L> too_few, L n, const L (&sum)[Powers]) noexcept {
  L mean[Powers];
  for (int k = 0; k < Powers; ++k) mean[k] = sum[k] / n;
  return statistic<L, Powers>(too_few, n, mean);
}

// The per-state update of the states at i (one, or a vector of them), with the window's
// place given by the tick's row instead of a ring: x enters, a full window's oldest
// value leaves, and x takes its place. A sum at a time: each is loaded, stepped, stored
// and divided by the count before the next, so that the divisions of the statistic
// start while the other sums are still being stepped.
template <class L, int Powers>
[[gnu::always_inline]] inline void column_step(const MomentsTick& t, std::size_t i) noexcept {
  const value_window::Slide<L> w = value_window::read<L>(t.window, i);
  L count = lane::load<L>(t.count + i);
  const L one = lane::splat<L>(1.0);

  count = lane::where(w.enters, count + one, count);
  count = lane::where(w.leaves, count - one, count);
  L p[Powers];
  L q[Powers];
  entering_terms<L, Powers>(w.x, p);
  leaving_terms<L, Powers>(w.oldest, q);
  L mean[Powers];
  for (int k = 0; k < Powers; ++k) {
    L sum = lane::load<L>(t.sum[k] + i);
    L add_comp = lane::load<L>(t.add_comp[k] + i);
    L remove_comp = lane::load<L>(t.remove_comp[k] + i);
    sum_step<L>(w.enters, w.leaves, p[k], q[k], sum, add_comp, remove_comp);
    lane::store(sum, t.sum[k] + i);
    lane::store(add_comp, t.add_comp[k] + i);
    lane::store(remove_comp, t.remove_comp[k] + i);
    mean[k] = sum / count;
  }

  value_window::write<L>(t.window, w, i);
  lane::store(count, t.count + i);
  lane::store(statistic<L, Powers>(count < lane::splat<L>(t.least), count, mean), t.out + i);
}

// One tick of every state: whole vectors of L, then the rest one double at a time. The
// tick is copied first, so that no store through the figures' pointers can make the
// loop read its pointers and settings again.
template <class L, int Powers>
inline void column_tick(const MomentsTick& tick) noexcept {
  const MomentsTick t = tick;
  lane::for_each_lane<L>(t.window.n, [&](auto l, std::size_t i)
                                         __attribute__((always_inline)) { column_step<decltype(l), Powers>(t, i); });
}

}  // namespace moments_rule
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
