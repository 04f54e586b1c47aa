#pragma once
// Two-input rolling covariance and correlation: per instrument a window of (x, y) pairs
// and running means and co-moments of the complete pairs (both values finite).

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "tarq/operators/covariance_columns.hpp"
#include "tarq/operators/covariance_rule.hpp"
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

  // The figures the update changes; the column form holds one array of each.
  static constexpr auto figure_fields() {
    using S = RollingCovState;
    return std::tuple{&S::count,      &S::mean_x,     &S::mean_y,        &S::co_moment,
                      &S::add_comp_x, &S::add_comp_y, &S::remove_comp_x, &S::remove_comp_y};
  }
  static constexpr auto field_list() {
    using S = RollingCovState;
    return std::tuple_cat(std::tuple{&S::window, &S::min_periods, &S::ddof, &S::values}, figure_fields());
  }

  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }
  // NaN feeds after which more of them change nothing that can be read of the state: the
  // window then holds only NaN, and its figures have stopped moving.
  std::uint64_t quiet_after() const noexcept { return std::max<std::uint64_t>(window, values.size()); }

  // Advances the window by the pair (x, y); the result is the covariance after it.
  [[gnu::always_inline]] double update(double x, double y);
  // The covariance of the complete pairs with ddof degrees of freedom: NaN below
  // min_periods, 0.0 when count <= ddof.
  double covariance() const noexcept {
    return covariance_rule::covariance<double>(count < min_periods, detail::no_degrees_of_freedom(count, ddof),
                                               co_moment, detail::freedom_divisor(count, ddof));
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

  // The figures the update changes; the column form holds one array of each.
  static constexpr auto figure_fields() {
    using S = RollingCorrState;
    return std::tuple{&S::count, &S::mean_x,     &S::mean_y,     &S::co_moment,     &S::m2_x,
                      &S::m2_y,  &S::add_comp_x, &S::add_comp_y, &S::remove_comp_x, &S::remove_comp_y};
  }
  static constexpr auto field_list() {
    using S = RollingCorrState;
    return std::tuple_cat(std::tuple{&S::window, &S::min_periods, &S::ddof, &S::values}, figure_fields());
  }

  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }
  // NaN feeds after which more of them change nothing that can be read of the state: the
  // window then holds only NaN, and its figures have stopped moving.
  std::uint64_t quiet_after() const noexcept { return std::max<std::uint64_t>(window, values.size()); }

  // Advances the window by the pair (x, y); the result is the correlation after it.
  [[gnu::always_inline]] double update(double x, double y);
  // The Pearson correlation of the complete pairs: NaN below min_periods; 0.0 when
  // count <= ddof or when either side is (nearly) constant (its sum of squared
  // deviations below covariance_rule::kConstantSide). A ratio that rounding pushes past
  // +-1 is output as +-1.
  double correlation() const noexcept {
    return covariance_rule::correlation<double>(count < min_periods, detail::no_degrees_of_freedom(count, ddof),
                                                co_moment, m2_x, m2_y);
  }
};

namespace detail {

// The states' update, the family's rules (covariance_rule.hpp) on one double: only
// complete pairs (both sides finite) enter the moments; every pair takes a place in the
// window, and the oldest pair of a full window leaves it.
template <class State>
[[gnu::always_inline]] inline void pair_slide(State& s, double x, double y) {
  if (pair_complete(ValuePair{x, y})) {
    s.count += 1;
    covariance_rule::enter<double>(true, x, y, static_cast<double>(s.count), s);
  }
  ValuePair left{0.0, 0.0};
  if (detail::slide_window(s.values, s.window, ValuePair{x, y}, left) && pair_complete(left)) {
    s.count -= 1;
    if (s.count == 0) {
      covariance_rule::restart<double>(true, s);
    } else {
      covariance_rule::leave<double>(true, left.x, left.y, static_cast<double>(s.count), s);
    }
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
