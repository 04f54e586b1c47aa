#pragma once
// Rolling skewness and excess kurtosis: per instrument a window of inputs and compensated
// raw power sums of the finite ones, with one compensation for additions and one for
// removals per sum. The central moments are formed from the raw sums at output time, so
// windows whose mean is large next to their spread lose digits.

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "tarq/operators/moments_columns.hpp"
#include "tarq/operators/moments_rule.hpp"
#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq {

struct RollingSkewState {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  Ring<double> values;
  std::uint64_t count = 0;
  double sum_x = 0.0;
  double sum_x2 = 0.0;
  double sum_x3 = 0.0;
  double add_comp_x = 0.0;
  double add_comp_x2 = 0.0;
  double add_comp_x3 = 0.0;
  double remove_comp_x = 0.0;
  double remove_comp_x2 = 0.0;
  double remove_comp_x3 = 0.0;

  // The form a stable universe's ticks run in.
  using Columns = RollingSkewColumns;

  // The power sums of x, x^2, x^3 and their compensations, in the order of the powers.
  static constexpr int kPowers = 3;
  static constexpr auto sum_fields() {
    using S = RollingSkewState;
    return std::tuple{&S::sum_x, &S::sum_x2, &S::sum_x3};
  }
  static constexpr auto add_comp_fields() {
    using S = RollingSkewState;
    return std::tuple{&S::add_comp_x, &S::add_comp_x2, &S::add_comp_x3};
  }
  static constexpr auto remove_comp_fields() {
    using S = RollingSkewState;
    return std::tuple{&S::remove_comp_x, &S::remove_comp_x2, &S::remove_comp_x3};
  }
  // The figures the update changes; the column form holds one array of each.
  static constexpr auto figure_fields() {
    return std::tuple_cat(std::tuple{&RollingSkewState::count}, sum_fields(), add_comp_fields(), remove_comp_fields());
  }
  static constexpr auto field_list() {
    using S = RollingSkewState;
    return std::tuple_cat(std::tuple{&S::window, &S::min_periods, &S::values}, figure_fields());
  }

  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }
  // NaN feeds after which more of them change nothing that can be read of the state: the
  // window then holds only NaN, and its figures have stopped moving.
  std::uint64_t quiet_after() const noexcept { return std::max<std::uint64_t>(window, values.size()); }

  // Takes x into the window (the sums only when it is finite), drops the oldest input
  // beyond `window`, and returns the bias-corrected sample skewness: NaN below
  // min_periods or 3 finite values, or when the population variance is at most
  // moments_rule::kMinVariance (1e-8).
  double update(double x);
};

struct RollingKurtState {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  Ring<double> values;
  std::uint64_t count = 0;
  double sum_x = 0.0;
  double sum_x2 = 0.0;
  double sum_x3 = 0.0;
  double sum_x4 = 0.0;
  double add_comp_x = 0.0;
  double add_comp_x2 = 0.0;
  double add_comp_x3 = 0.0;
  double add_comp_x4 = 0.0;
  double remove_comp_x = 0.0;
  double remove_comp_x2 = 0.0;
  double remove_comp_x3 = 0.0;
  double remove_comp_x4 = 0.0;

  // The form a stable universe's ticks run in.
  using Columns = RollingKurtColumns;

  // The power sums of x .. x^4 and their compensations, in the order of the powers.
  static constexpr int kPowers = 4;
  static constexpr auto sum_fields() {
    using S = RollingKurtState;
    return std::tuple{&S::sum_x, &S::sum_x2, &S::sum_x3, &S::sum_x4};
  }
  static constexpr auto add_comp_fields() {
    using S = RollingKurtState;
    return std::tuple{&S::add_comp_x, &S::add_comp_x2, &S::add_comp_x3, &S::add_comp_x4};
  }
  static constexpr auto remove_comp_fields() {
    using S = RollingKurtState;
    return std::tuple{&S::remove_comp_x, &S::remove_comp_x2, &S::remove_comp_x3, &S::remove_comp_x4};
  }
  // The figures the update changes; the column form holds one array of each.
  static constexpr auto figure_fields() {
    return std::tuple_cat(std::tuple{&RollingKurtState::count}, sum_fields(), add_comp_fields(), remove_comp_fields());
  }
  static constexpr auto field_list() {
    using S = RollingKurtState;
    return std::tuple_cat(std::tuple{&S::window, &S::min_periods, &S::values}, figure_fields());
  }

  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }
  // NaN feeds after which more of them change nothing that can be read of the state: the
  // window then holds only NaN, and its figures have stopped moving.
  std::uint64_t quiet_after() const noexcept { return std::max<std::uint64_t>(window, values.size()); }

  // As RollingSkewState::update, returning the bias-corrected sample excess kurtosis
  // (NaN below min_periods or 4 finite values, or at a variance of at most
  // moments_rule::kMinVariance).
  double update(double x);
};

template <class Derived, class State>
class PowerSumOperator : public PerInstrumentOperator<Derived, State, RollingOperator> {
 public:
  PowerSumOperator() = default;
  PowerSumOperator(std::uint64_t window_, std::uint64_t minp_) : window(window_), minp(minp_) {}

  std::uint64_t window = 0;
  std::uint64_t minp = 0;

  State new_inner() const {
    State s;
    s.window = window;
    s.min_periods = minp;
    s.values = Ring<double>(window);
    return s;
  }
  std::uint64_t lookback() const noexcept override { return window; }
};

class RollingSkew final : public PowerSumOperator<RollingSkew, RollingSkewState> {
 public:
  static constexpr OperatorTypeTag type_tag{"RollingSkew"};
  using PowerSumOperator::PowerSumOperator;

  static constexpr auto field_list() {
    return std::tuple{&RollingSkew::window, &RollingSkew::minp, &RollingSkew::rolling_window};
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
};

class RollingKurt final : public PowerSumOperator<RollingKurt, RollingKurtState> {
 public:
  static constexpr OperatorTypeTag type_tag{"RollingKurt"};
  using PowerSumOperator::PowerSumOperator;

  static constexpr auto field_list() {
    return std::tuple{&RollingKurt::window, &RollingKurt::minp, &RollingKurt::rolling_window};
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
};

}  // namespace tarq
