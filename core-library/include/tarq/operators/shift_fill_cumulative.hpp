#pragma once
// Shift, forward fill, cumulative sum and cumulative product. Shift feeds absent
// instruments like the rolling types; the other three leave them untouched. The rules
// are in shift_rule.hpp and cumulative_rule.hpp, shared with the column forms.

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "tarq/operators/cumulative_columns.hpp"
#include "tarq/operators/cumulative_rule.hpp"
#include "tarq/operators/shift_columns.hpp"
#include "tarq/operators/shift_rule.hpp"
#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq {

struct ShiftState {
  // periods + 1, the most values the queue keeps; UINT64_MAX for the largest periods,
  // where the queue never fills.
  std::uint64_t limit = 0;
  Ring<double> values;

  // The form a stable universe's ticks run in.
  using Columns = ShiftColumns;

  static constexpr auto field_list() { return std::tuple{&ShiftState::limit, &ShiftState::values}; }

  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }
  // NaN feeds after which more of them change nothing that can be read of the state: the
  // queue then holds only NaN (a queue that never fills takes every one).
  std::uint64_t quiet_after() const noexcept { return std::max<std::uint64_t>(limit, values.size()); }
  // Only a limit of 0 (a restored state) has a NaN feed fail.
  bool nan_feed_can_fail() const noexcept { return limit == 0; }

  // The updates are defined in this header so that the loops over the instruments inline
  // them: an out-of-line function of a position-independent build may be interposed, so
  // the compiler keeps the call.
  [[gnu::always_inline]] double update(double x) {
    // Taking the front off before appending keeps the queue within `limit`, so the ring
    // never grows past it; the front that comes out is the same as appending first.
    if (values.size() >= limit) {
      // Only a decoded state can hold a limit of 0: its queue has no entry to give.
      if (values.empty()) [[unlikely]] fail_empty_queue();
      values.pop_front();
    }
    values.push_back(x);
    // After the push the queue has a front.
    return shift_rule::output<double>(values.size() >= limit, values.front());
  }

  [[noreturn, gnu::cold, gnu::noinline]] static void fail_empty_queue();
};

class Shift final : public PerInstrumentOperator<Shift, ShiftState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"Shift"};

  Shift() = default;
  explicit Shift(std::uint64_t periods_) : periods(periods_) {}

  std::uint64_t periods = 0;

  static constexpr auto field_list() { return std::tuple{&Shift::periods, &Shift::rolling_window}; }

  ShiftState new_inner() const;
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return periods; }
};

// The instrument's last finite value (NaN while it has had none).
struct ForwardFillState {
  double last = kNaN;

  // The form a stable universe's ticks run in.
  using Columns = CumulativeColumns<ForwardFillState>;

  // The figures the update changes, the output first; the column form holds one array of
  // each.
  static constexpr auto figure_fields() { return std::tuple{&ForwardFillState::last}; }
  static constexpr auto field_list() { return figure_fields(); }

  double update(double x) noexcept {
    if (is_finite(x)) cumulative_rule::fill<double>(true, x, last);
    return last;
  }
};

class ForwardFill final : public PerInstrumentOperator<ForwardFill, ForwardFillState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"ForwardFill"};

  static constexpr auto field_list() { return std::tuple{&ForwardFill::rolling_window}; }

  ForwardFillState new_inner() const noexcept { return {}; }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return 0; }
};

struct CumulativeSumState {
  double sum = 0.0;
  double comp = 0.0;

  // The form a stable universe's ticks run in.
  using Columns = CumulativeColumns<CumulativeSumState>;

  // The figures the update changes, the output first; the column form holds one array of
  // each.
  static constexpr auto figure_fields() { return std::tuple{&CumulativeSumState::sum, &CumulativeSumState::comp}; }
  static constexpr auto field_list() { return figure_fields(); }

  double update(double x) noexcept {
    if (is_finite(x)) cumulative_rule::add<double>(true, x, sum, comp);
    return sum;
  }
};

class CumulativeSum final : public PerInstrumentOperator<CumulativeSum, CumulativeSumState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"CumulativeSum"};

  static constexpr auto field_list() { return std::tuple{&CumulativeSum::rolling_window}; }

  CumulativeSumState new_inner() const noexcept { return {}; }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return 0; }
};

// The running product of the instrument's finite inputs. An entry is created only at the
// instrument's first finite input.
struct CumulativeProductState {
  double product = 1.0;

  // The form a stable universe's ticks run in.
  using Columns = CumulativeColumns<CumulativeProductState>;

  // The figures the update changes, the output first; the column form holds one array of
  // each.
  static constexpr auto figure_fields() { return std::tuple{&CumulativeProductState::product}; }
  static constexpr auto field_list() { return figure_fields(); }

  double update(double x) noexcept {
    if (is_finite(x)) cumulative_rule::multiply<double>(true, x, product);
    return product;
  }
};

class CumulativeProduct final
    : public PerInstrumentOperator<CumulativeProduct, CumulativeProductState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"CumulativeProduct"};

  static constexpr auto field_list() { return std::tuple{&CumulativeProduct::rolling_window}; }

  CumulativeProductState new_inner() const noexcept { return {}; }
  static bool creates_state(double x) noexcept { return is_finite(x); }
  static double output_without_state(double) noexcept { return 1.0; }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return 0; }
};

}  // namespace tarq
