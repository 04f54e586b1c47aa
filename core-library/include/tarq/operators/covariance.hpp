#pragma once
// Two-input rolling covariance and correlation: per instrument a window of (x, y) pairs
// and running means and co-moments of the complete pairs (both values finite).

#include <cstdint>
#include <tuple>

#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq {

// One (x, y) input pair of a two-input window.
struct ValuePair {
  double x;
  double y;

  static constexpr auto field_list() { return std::tuple{&ValuePair::x, &ValuePair::y}; }
};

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

  static constexpr auto field_list() {
    using S = RollingCovState;
    return std::tuple{&S::window,    &S::min_periods, &S::ddof,          &S::values,
                      &S::count,     &S::mean_x,      &S::mean_y,        &S::co_moment,
                      &S::add_comp_x, &S::add_comp_y, &S::remove_comp_x, &S::remove_comp_y};
  }

  // Advances the window by the pair (x, y); the result is the covariance after it.
  double update(double x, double y);
  // The covariance of the complete pairs with ddof degrees of freedom: NaN below
  // min_periods, 0.0 when count <= ddof.
  double covariance() const noexcept;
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

  static constexpr auto field_list() {
    using S = RollingCorrState;
    return std::tuple{&S::window,     &S::min_periods, &S::ddof,       &S::values,        &S::count,
                      &S::mean_x,     &S::mean_y,      &S::co_moment,  &S::m2_x,          &S::m2_y,
                      &S::add_comp_x, &S::add_comp_y,  &S::remove_comp_x, &S::remove_comp_y};
  }

  // Advances the window by the pair (x, y); the result is the correlation after it.
  double update(double x, double y);
  // The Pearson correlation of the complete pairs: NaN below min_periods; 0.0 when
  // count <= ddof or when either side is (nearly) constant. A ratio that rounding
  // pushes past +-1 is output as +-1.
  double correlation() const noexcept;
};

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
