#pragma once
// Two-input rolling covariance and correlation: per instrument a window of (x, y) pairs
// and running means and co-moments of the complete pairs (both values finite).

#include <cmath>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "tarq/operators/covariance_columns.hpp"
#include "tarq/operators/value_pair.hpp"
#include "tarq/operators/variance.hpp"
#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq {

struct RollingCovState {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  std::int8_t ddof = 0;
  Ring<ValuePair> values;
  std::uint64_t count = 0;
  double mean_x = 0.0;
  double mean_y = 0.0;
  double co_moment = 0.0;
  double add_comp_x = 0.0;
  double add_comp_y = 0.0;
  double remove_comp_x = 0.0;
  double remove_comp_y = 0.0;

  // The form a stable universe's ticks run in.
  using Columns = RollingCovColumns;

  static constexpr auto field_list() {
    using S = RollingCovState;
    return std::tuple{&S::window,    &S::min_periods, &S::ddof,          &S::values,
                      &S::count,     &S::mean_x,      &S::mean_y,        &S::co_moment,
                      &S::add_comp_x, &S::add_comp_y, &S::remove_comp_x, &S::remove_comp_y};
  }

  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }

  // Advances the window by the pair (x, y); the result is the covariance after it.
  [[gnu::always_inline]] double update(double x, double y);
  // The covariance of the complete pairs with ddof degrees of freedom: NaN below
  // min_periods, 0.0 when count <= ddof.
  double covariance() const noexcept {
    if (count < min_periods) return kNaN;
    if (detail::no_degrees_of_freedom(count, ddof)) return 0.0;
    return co_moment / detail::freedom_divisor(count, ddof);
  }
};

struct RollingCorrState {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  std::int8_t ddof = 0;
  Ring<ValuePair> values;
  std::uint64_t count = 0;
  double mean_x = 0.0;
  double mean_y = 0.0;
  double co_moment = 0.0;
  double m2_x = 0.0;
  double m2_y = 0.0;
  double add_comp_x = 0.0;
  double add_comp_y = 0.0;
  double remove_comp_x = 0.0;
  double remove_comp_y = 0.0;

  // The form a stable universe's ticks run in.
  using Columns = RollingCorrColumns;

  static constexpr auto field_list() {
    using S = RollingCorrState;
    return std::tuple{&S::window,     &S::min_periods, &S::ddof,       &S::values,        &S::count,
                      &S::mean_x,     &S::mean_y,      &S::co_moment,  &S::m2_x,          &S::m2_y,
                      &S::add_comp_x, &S::add_comp_y,  &S::remove_comp_x, &S::remove_comp_y};
  }

  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }

  // Advances the window by the pair (x, y); the result is the correlation after it.
  [[gnu::always_inline]] double update(double x, double y);
  // The Pearson correlation of the complete pairs: NaN below min_periods; 0.0 when
  // count <= ddof or when either side is (nearly) constant. A ratio that rounding
  // pushes past +-1 is output as +-1.
  double correlation() const noexcept {
    if (count < min_periods) return kNaN;
    if (detail::no_degrees_of_freedom(count, ddof)) return 0.0;
    // A NaN sum passes both tests.
    if (m2_x < kConstantSide) return 0.0;
    if (m2_y < kConstantSide) return 0.0;
    const double r = co_moment / std::sqrt(m2_x * m2_y);
    // A perfectly correlated window can round to just past +-1; it must not read as
    // uncorrelated.
    if (std::fabs(r) > 1.0) return std::copysign(1.0, r);
    return r;
  }

  // Sums of squared deviations below this count as a constant side.
  static constexpr double kConstantSide = 1e-8;
};

namespace detail {

// The pair form of the variance update: compensated means of x and y and the
// co-moment, plus (for the correlation) each side's sum of squared deviations. Every
// line is one rounded operation in a fixed order, which the compensation terms and a
// restored state's continuation depend on.
template <class State>
inline constexpr bool kHasSquares = std::is_same_v<State, RollingCorrState>;

template <class State>
[[gnu::always_inline]] inline void pair_enter(State& s, double x, double y) {
  s.count += 1;
  const double n = static_cast<double>(s.count);
  const double mx = s.mean_x;
  const double my = s.mean_y;
  const double cx = s.add_comp_x;
  const double cy = s.add_comp_y;
  const double ux = x - cx;
  const double uy = y - cy;
  const double dx = ux - mx;
  const double dy = uy - my;
  s.add_comp_x = (mx + dx) - ux;
  s.add_comp_y = (my + dy) - uy;
  const double next_x = mx + dx / n;
  const double next_y = my + dy / n;
  s.co_moment = (y - next_y) * (x - (mx - cx)) + s.co_moment;
  if constexpr (kHasSquares<State>) {
    s.m2_x = (x - (mx - cx)) * (x - next_x) + s.m2_x;
    s.m2_y = (y - (my - cy)) * (y - next_y) + s.m2_y;
  }
  s.mean_x = next_x;
  s.mean_y = next_y;
}

template <class State>
[[gnu::always_inline]] inline void pair_leave(State& s, double vx, double vy) {
  s.count -= 1;
  if (s.count == 0) {
    // The last complete pair left: the moments restart from nothing, the compensation
    // terms carry on.
    s.mean_x = 0.0;
    s.mean_y = 0.0;
    s.co_moment = 0.0;
    if constexpr (kHasSquares<State>) {
      s.m2_x = 0.0;
      s.m2_y = 0.0;
    }
    return;
  }
  const double n = static_cast<double>(s.count);
  const double mx = s.mean_x;
  const double my = s.mean_y;
  const double cx = s.remove_comp_x;
  const double cy = s.remove_comp_y;
  const double ux = vx - cx;
  const double uy = vy - cy;
  const double dx = ux - mx;
  const double dy = uy - my;
  s.remove_comp_x = (mx + dx) - ux;
  s.remove_comp_y = (my + dy) - uy;
  const double next_x = mx - dx / n;
  const double next_y = my - dy / n;
  s.co_moment = s.co_moment - (vy - next_y) * (vx - (mx - cx));
  if constexpr (kHasSquares<State>) {
    s.m2_x = s.m2_x - (vx - (mx - cx)) * (vx - next_x);
    s.m2_y = s.m2_y - (vy - (my - cy)) * (vy - next_y);
  }
  s.mean_x = next_x;
  s.mean_y = next_y;
}

// Only complete pairs (both sides finite) enter the moments; every pair takes a place
// in the window.
template <class State>
[[gnu::always_inline]] inline void pair_slide(State& s, double x, double y) {
  if (is_finite(x) && is_finite(y)) pair_enter(s, x, y);
  ValuePair left{0.0, 0.0};
  if (detail::slide_window(s.values, s.window, ValuePair{x, y}, left) && is_finite(left.x) && is_finite(left.y)) {
    pair_leave(s, left.x, left.y);
  }
}

}  // namespace detail

// Defined here, after the helpers, so that the loops over the instruments inline them.
inline double RollingCovState::update(double x, double y) {
  detail::pair_slide(*this, x, y);
  return covariance();
}

inline double RollingCorrState::update(double x, double y) {
  detail::pair_slide(*this, x, y);
  return correlation();
}

template <class Derived, class State>
class PairMomentOperator : public PerInstrumentOperator<Derived, State, RollingOperator2> {
 public:
  PairMomentOperator() = default;
  PairMomentOperator(std::uint64_t window_, std::uint64_t minp_, std::int8_t ddof_)
      : window(window_), minp(minp_), ddof(ddof_) {}

  std::uint64_t window = 0;
  std::uint64_t minp = 0;
  std::int8_t ddof = 0;

  State new_inner() const {
    State s;
    s.window = window;
    s.min_periods = minp;
    s.ddof = ddof;
    s.values = Ring<ValuePair>(window);
    return s;
  }
  std::uint64_t lookback() const noexcept override { return window; }
};

class RollingCov final : public PairMomentOperator<RollingCov, RollingCovState> {
 public:
  static constexpr OperatorTypeTag type_tag{"RollingCov"};
  using PairMomentOperator::PairMomentOperator;

  static constexpr auto field_list() {
    return std::tuple{&RollingCov::window, &RollingCov::minp, &RollingCov::ddof, &RollingCov::rolling_window};
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values,
                      std::span<const double> values2) override;
};

class RollingCorr final : public PairMomentOperator<RollingCorr, RollingCorrState> {
 public:
  static constexpr OperatorTypeTag type_tag{"RollingCorr"};
  using PairMomentOperator::PairMomentOperator;

  static constexpr auto field_list() {
    return std::tuple{&RollingCorr::window, &RollingCorr::minp, &RollingCorr::ddof, &RollingCorr::rolling_window};
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values,
                      std::span<const double> values2) override;
};

}  // namespace tarq
