#pragma once
// Rolling variance and standard deviation: per instrument a window of inputs and a
// running mean and sum of squared deviations of the finite ones (Welford's update, with
// a compensated mean). RollingStd samples one tick in calc_freq.

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include "tarq/operators/variance_columns.hpp"
#include "tarq/operators/variance_rule.hpp"
#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq {

namespace detail {

// Slides a window of at most `window` entries by x: x goes in at the back and, when the
// window was full, the front entry leaves. Returns true with the leaving entry in `left`.
// A window of 0 keeps nothing, so x itself leaves. The front leaves before x goes in, so
// a full ring never grows past its bound; the entry that leaves is the same.
template <class T>
[[gnu::always_inline]] inline bool slide_window(Ring<T>& values, std::uint64_t window, const T& x, T& left) {
  if (values.size() < window) {
    values.push_back(x);
    return false;
  }
  if (values.empty()) {
    left = x;
    return true;
  }
  left = values.front();
  values.pop_front();
  values.push_back(x);
  return true;
}

// The count test of the variance family's outputs: too few values for ddof degrees of
// freedom. count and ddof compare as signed numbers, so a negative ddof never holds.
inline bool no_degrees_of_freedom(std::uint64_t count, std::int8_t ddof) noexcept {
  return std::cmp_less_equal(count, ddof);
}

// count - ddof, each converted to a double first.
inline double freedom_divisor(std::uint64_t count, std::int8_t ddof) noexcept {
  return static_cast<double>(count) - static_cast<double>(ddof);
}

}  // namespace detail

struct RollingVarState {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  std::int8_t ddof = 0;
  Ring<double> values;
  std::uint64_t count = 0;
  double mean = 0.0;
  double m2 = 0.0;
  double add_comp = 0.0;
  double remove_comp = 0.0;

  // The form a stable universe's ticks run in.
  using Columns = RollingVarColumns;

  // The figures the update changes; the column form holds one array of each.
  static constexpr auto figure_fields() {
    using S = RollingVarState;
    return std::tuple{&S::count, &S::mean, &S::m2, &S::add_comp, &S::remove_comp};
  }
  static constexpr auto field_list() {
    using S = RollingVarState;
    return std::tuple_cat(std::tuple{&S::window, &S::min_periods, &S::ddof, &S::values}, figure_fields());
  }

  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }
  // NaN feeds after which more of them change nothing that can be read of the state: the
  // window then holds only NaN, and its figures have stopped moving.
  std::uint64_t quiet_after() const noexcept { return std::max<std::uint64_t>(window, values.size()); }

  // Advances the window by x; the result is the variance after it. The family's rules
  // (variance_rule.hpp) on one double: x enters, then the value that leaves the window.
  // Defined here so that the loops over the instruments inline it.
  [[gnu::always_inline]] double update(double x) {
    if (is_finite(x)) {
      count += 1;
      variance_rule::enter<double>(true, x, static_cast<double>(count), mean, m2, add_comp);
    }
    double v = 0.0;
    if (detail::slide_window(values, window, x, v) && is_finite(v)) {
      count -= 1;
      if (count == 0) {
        // The last finite value left: the moments restart from nothing, the
        // compensation terms carry on.
        mean = 0.0;
        m2 = 0.0;
      } else {
        variance_rule::leave<double>(true, v, static_cast<double>(count), mean, m2, remove_comp);
      }
    }
    return variance();
  }
  // The variance of the finite values in the window with ddof degrees of freedom: NaN
  // below min_periods, 0.0 when count <= ddof. m2 itself is kept as computed, below
  // the floor or not, so the moments continue unchanged.
  double variance() const noexcept {
    return variance_rule::output<double>(count < min_periods, detail::no_degrees_of_freedom(count, ddof), m2,
                                         detail::freedom_divisor(count, ddof));
  }
};

class RollingVar final : public PerInstrumentOperator<RollingVar, RollingVarState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"RollingVar"};

  RollingVar() = default;
  RollingVar(std::uint64_t window_, std::uint64_t minp_, std::int8_t ddof_) : window(window_), minp(minp_), ddof(ddof_) {}

  std::uint64_t window = 0;
  std::uint64_t minp = 0;
  std::int8_t ddof = 0;

  static constexpr auto field_list() {
    return std::tuple{&RollingVar::window, &RollingVar::minp, &RollingVar::ddof, &RollingVar::rolling_window};
  }

  RollingVarState new_inner() const {
    RollingVarState s;
    s.window = window;
    s.min_periods = minp;
    s.ddof = ddof;
    s.values = Ring<double>(window);
    return s;
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return window; }
};

class RollingStd final : public PerInstrumentOperator<RollingStd, RollingVarState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"RollingStd"};

  RollingStd() = default;
  RollingStd(std::uint64_t window_, std::uint64_t minp_, std::int8_t ddof_, std::uint64_t calc_freq_)
      : window(window_), minp(minp_), ddof(ddof_), calc_freq(calc_freq_) {}

  std::uint64_t window = 0;
  std::uint64_t minp = 0;
  std::int8_t ddof = 0;
  // rolling_window (inherited) comes here in declaration order.
  std::uint64_t calc_freq = 1;
  std::uint64_t calc_count = 0;

  static constexpr auto field_list() {
    using T = RollingStd;
    return std::tuple{&T::window, &T::minp, &T::ddof, &T::rolling_window, &T::calc_freq, &T::calc_count};
  }

  RollingVarState new_inner() const {
    RollingVarState s;
    s.window = window;
    s.min_periods = minp;
    s.ddof = ddof;
    s.values = Ring<double>(window);
    return s;
  }
  // The standard deviation: the square root of the state's variance, after an update
  // (a fed tick) or as the state stands (a tick the calc_freq gate skips).
  [[gnu::always_inline]] static double feed(RollingVarState& state, double x) { return lane::sqrt(state.update(x)); }
  static double report(const RollingVarState& state) noexcept { return lane::sqrt(state.variance()); }
  // The columns give the same square roots.
  RollingVarColumns make_columns() const noexcept { return RollingVarColumns(RollingVarColumns::Output::std_dev); }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return window; }
};

}  // namespace tarq
