#pragma once
// Rolling single-variate regression through the origin: per instrument a window of
// (x, y) pairs and compensated sums of y*y and x*y over the complete pairs; outputs the
// slope of x on y, or the newest residual.

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "tarq/operators/regression_columns.hpp"
#include "tarq/operators/regression_rule.hpp"
#include "tarq/operators/value_pair.hpp"
#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq {

struct RollingSingleVariateRegressorState {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  Ring<ValuePair> values;
  double sum_yy = 0.0;
  double sum_xy = 0.0;
  bool residual = false;
  double add_comp_yy = 0.0;
  double remove_comp_yy = 0.0;
  double add_comp_xy = 0.0;
  double remove_comp_xy = 0.0;

  // The form a stable universe's ticks run in.
  using Columns = RollingSingleVariateRegressorColumns;

  // The figures the update changes, the sums and then their compensation terms; the
  // column form holds one array of each. The output rule sits between the two in the
  // saved form.
  static constexpr auto sum_fields() {
    using S = RollingSingleVariateRegressorState;
    return std::tuple{&S::sum_yy, &S::sum_xy};
  }
  static constexpr auto compensation_fields() {
    using S = RollingSingleVariateRegressorState;
    return std::tuple{&S::add_comp_yy, &S::remove_comp_yy, &S::add_comp_xy, &S::remove_comp_xy};
  }
  static constexpr auto figure_fields() { return std::tuple_cat(sum_fields(), compensation_fields()); }
  static constexpr auto field_list() {
    using S = RollingSingleVariateRegressorState;
    return std::tuple_cat(std::tuple{&S::window, &S::min_periods, &S::values}, sum_fields(),
                          std::tuple{&S::residual}, compensation_fields());
  }

  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }
  // NaN feeds after which more of them change nothing that can be read of the state: the
  // window then holds only NaN, and its figures have stopped moving.
  std::uint64_t quiet_after() const noexcept { return std::max<std::uint64_t>(window, values.size()); }
  // Only a window of 0 has a NaN feed fail (its oldest entry is missing).
  bool nan_feed_can_fail() const noexcept { return window == 0; }

  // Drops the oldest pair when the window is full, takes (x, y) in (the sums only when
  // both are finite), and returns the slope, NaN while |sum_yy| is below
  // regression_rule::kMinSumYY, or with `residual` x - slope * y (NaN for an incomplete
  // pair). min_periods is carried but not consulted. A window of 0 has no pair to drop:
  // MissingValueFailure.
  double update(double x, double y);
  // The output the last update returned, from the sums and the newest pair (NaN for the
  // residual of an empty window).
  double current() const noexcept;
};

class RollingSingleVariateRegressor final
    : public PerInstrumentOperator<RollingSingleVariateRegressor, RollingSingleVariateRegressorState, RollingOperator2> {
 public:
  static constexpr OperatorTypeTag type_tag{"RollingSingleVariateRegressor"};

  RollingSingleVariateRegressor() = default;
  RollingSingleVariateRegressor(std::uint64_t window_, std::uint64_t min_periods_, bool residual_)
      : window(window_), min_periods(min_periods_), residual(residual_) {}

  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  // rolling_window (inherited) comes here in declaration order.
  bool residual = false;

  static constexpr auto field_list() {
    using T = RollingSingleVariateRegressor;
    return std::tuple{&T::window, &T::min_periods, &T::rolling_window, &T::residual};
  }

  RollingSingleVariateRegressorState new_inner() const {
    RollingSingleVariateRegressorState s;
    s.window = window;
    s.min_periods = min_periods;
    s.residual = residual;
    s.values = Ring<ValuePair>(window);
    return s;
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values,
                      std::span<const double> values2) override;
  std::uint64_t lookback() const noexcept override { return window; }
};

}  // namespace tarq
