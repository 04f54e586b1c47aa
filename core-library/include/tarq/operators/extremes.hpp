#pragma once
// Rolling and expanding extremes. Six operator types share one per-instrument state: a
// window of values with cyclic position tags and a monotonic queue of candidate tags,
// whose front names the current extreme.

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq {

enum class ExtremeDirection : std::uint8_t { max, min };

struct RollingMinMaxState {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  std::uint64_t count = 0;
  Ring<double> values;
  Ring<std::uint64_t> positions;
  Ring<std::uint64_t> candidates;

  static constexpr auto field_list() {
    using S = RollingMinMaxState;
    return std::tuple{&S::window, &S::min_periods, &S::count, &S::values, &S::positions, &S::candidates};
  }

  // Appends x with its tag and drops the candidates it outranks (no eviction).
  template <ExtremeDirection D>
  void push(double x);
  // The rolling update: evicts what leaves the window, then pushes x.
  template <ExtremeDirection D>
  void slide(double x);
  // Empties the three queues (count 0); window and min_periods stay.
  void clear() noexcept;
  // NaN when too few finite values or no candidate; otherwise the extreme's value, or
  // its offset from the oldest input as a double when `Position` is set.
  template <bool Position>
  double result() const;

 private:
  // The offset of tag g from the oldest input; window is not 0 and positions not empty.
  // Both tags lie below window, so the cyclic difference needs no division (and no sum
  // that could pass 2^64 for the largest windows).
  std::size_t offset(std::uint64_t g) const noexcept {
    const std::uint64_t oldest = positions.front();
    return static_cast<std::size_t>(g >= oldest ? g - oldest : g + (window - oldest));
  }
};

// RollingMax, RollingMin, RollingArgMax, RollingArgMin.
template <ExtremeDirection D, bool Position>
class RollingExtreme final
    : public PerInstrumentOperator<RollingExtreme<D, Position>, RollingMinMaxState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{D == ExtremeDirection::max ? (Position ? "RollingArgMax" : "RollingMax")
                                                                        : (Position ? "RollingArgMin" : "RollingMin")};

  RollingExtreme() = default;
  RollingExtreme(std::uint64_t window_, std::uint64_t min_periods_) : window(window_), min_periods(min_periods_) {}

  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;

  static constexpr auto field_list() {
    using T = RollingExtreme;
    return std::tuple{&T::window, &T::min_periods, &T::rolling_window};
  }

  RollingMinMaxState new_inner() const {
    RollingMinMaxState s;
    s.window = window;
    s.min_periods = min_periods;
    s.values = Ring<double>(window);
    s.positions = Ring<std::uint64_t>(window);
    s.candidates = Ring<std::uint64_t>(window);
    return s;
  }
  static double feed(RollingMinMaxState& state, double x) {
    state.slide<D>(x);
    return state.result<Position>();
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return window; }
};

using RollingMax = RollingExtreme<ExtremeDirection::max, false>;
using RollingMin = RollingExtreme<ExtremeDirection::min, false>;
using RollingArgMax = RollingExtreme<ExtremeDirection::max, true>;
using RollingArgMin = RollingExtreme<ExtremeDirection::min, true>;

// ExpandingMax, ExpandingMin: the extreme since the last reset, every reset_freq ticks.
template <ExtremeDirection D>
class ExpandingExtreme final : public PerInstrumentOperator<ExpandingExtreme<D>, RollingMinMaxState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{D == ExtremeDirection::max ? "ExpandingMax" : "ExpandingMin"};

  ExpandingExtreme() = default;
  explicit ExpandingExtreme(std::uint8_t reset_freq_) : window(reset_freq_), reset_freq(reset_freq_) {}

  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  // rolling_window (inherited) comes here in declaration order.
  std::uint8_t obs_count = 0;
  std::uint8_t reset_freq = 0;

  static constexpr auto field_list() {
    using T = ExpandingExtreme;
    return std::tuple{&T::window, &T::min_periods, &T::rolling_window, &T::obs_count, &T::reset_freq};
  }

  RollingMinMaxState new_inner() const {
    RollingMinMaxState s;
    s.window = window;
    s.min_periods = min_periods;
    s.values = Ring<double>(window);
    s.positions = Ring<std::uint64_t>(window);
    s.candidates = Ring<std::uint64_t>(window);
    return s;
  }
  // The reset tick: once reset_freq ticks have passed, every state is emptied (its
  // entry stays) and a new segment starts.
  void before_feed();
  static double feed(RollingMinMaxState& state, double x) {
    state.push<D>(x);
    return state.result<false>();
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return reset_freq; }
};

using ExpandingMax = ExpandingExtreme<ExtremeDirection::max>;
using ExpandingMin = ExpandingExtreme<ExtremeDirection::min>;

extern template class RollingExtreme<ExtremeDirection::max, false>;
extern template class RollingExtreme<ExtremeDirection::min, false>;
extern template class RollingExtreme<ExtremeDirection::max, true>;
extern template class RollingExtreme<ExtremeDirection::min, true>;
extern template class ExpandingExtreme<ExtremeDirection::max>;
extern template class ExpandingExtreme<ExtremeDirection::min>;

}  // namespace tarq
