#pragma once
// Rolling sum and rolling mean: one operator type behind both node types. Per instrument
// the last `window` fed values and a compensated running sum of the finite ones.

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "tarq/operators/mean_sum_columns.hpp"
#include "tarq/operators/mean_sum_rule.hpp"
#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq {

struct RollingMeanSumState {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  std::uint64_t count = 0;
  Ring<double> values;
  double sum = 0.0;
  bool calc_mean = false;
  double add_comp = 0.0;
  double remove_comp = 0.0;

  // The form a stable universe's ticks run in.
  using Columns = RollingMeanSumColumns;

  // The figures the update changes; the column form holds one array of each.
  static constexpr auto figure_fields() {
    using S = RollingMeanSumState;
    return std::tuple{&S::count, &S::sum, &S::add_comp, &S::remove_comp};
  }
  static constexpr auto field_list() {
    using S = RollingMeanSumState;
    return std::tuple{&S::window, &S::min_periods, &S::count, &S::values,
                      &S::sum,    &S::calc_mean,   &S::add_comp, &S::remove_comp};
  }

  // Feeds x and returns the output: the family's rules (mean_sum_rule.hpp) on one
  // double, the oldest value leaving first. Defined here and forced inline so that the
  // loops over the instruments carry no call per update.
  [[gnu::always_inline]] double update(double x) {
    // A full window lets its oldest value go first; a window of length 0 is always full
    // and has no oldest value to give.
    if (values.size() >= window) {
      if (values.empty()) [[unlikely]] fail_empty_window();
      const double o = values.front();
      values.pop_front();
      if (is_finite(o)) {
        count -= 1;
        mean_sum_rule::leave<double>(true, o, sum, remove_comp);
      }
    }
    if (is_finite(x)) {
      count += 1;
      mean_sum_rule::enter<double>(true, x, sum, add_comp);
    }
    // Non-finite inputs hold a place in the window so that older values still leave.
    values.push_back(x);
    return current();
  }

  [[noreturn, gnu::cold, gnu::noinline]] static void fail_empty_window();
  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }
  // NaN feeds after which more of them change nothing that can be read of the state: the
  // window then holds only NaN, and its figures have stopped moving.
  std::uint64_t quiet_after() const noexcept { return std::max<std::uint64_t>(window, values.size()); }
  // Only a window of 0 has a NaN feed fail (its oldest entry is missing).
  bool nan_feed_can_fail() const noexcept { return window == 0; }

  double current() const noexcept {
    return mean_sum_rule::output<double>(count < min_periods, calc_mean, sum, static_cast<double>(count));
  }
};

class RollingMeanSum final : public PerInstrumentOperator<RollingMeanSum, RollingMeanSumState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"RollingMeanSum"};

  RollingMeanSum() = default;
  RollingMeanSum(std::uint64_t window_, std::uint64_t min_periods_, bool calc_mean_, std::uint64_t calc_freq_)
      : window(window_), min_periods(min_periods_), calc_mean(calc_mean_), calc_freq(calc_freq_) {}

  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  bool calc_mean = false;
  // rolling_window (inherited) comes here in declaration order.
  std::uint64_t calc_freq = 1;
  std::uint64_t calc_count = 0;

  static constexpr auto field_list() {
    using T = RollingMeanSum;
    return std::tuple{&T::window, &T::min_periods, &T::calc_mean, &T::rolling_window, &T::calc_freq, &T::calc_count};
  }

  RollingMeanSumState new_inner() const {
    RollingMeanSumState s;
    s.window = window;
    s.min_periods = min_periods;
    s.calc_mean = calc_mean;
    s.values = Ring<double>(window);
    return s;
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return window; }
};

}  // namespace tarq
