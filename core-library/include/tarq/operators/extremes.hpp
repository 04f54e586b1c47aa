#pragma once
// Rolling and expanding extremes. Six operator types share one per-instrument state: a
// window of values with cyclic position tags and a monotonic queue of candidate tags,
// whose front names the current extreme.

#include <cstddef>
#include <cstdint>
#include <limits>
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

  // A new state of an operator with these parameters: no input yet, queues that grow
  // up to the window.
  static RollingMinMaxState empty(std::uint64_t window, std::uint64_t min_periods) {
    RollingMinMaxState s;
    s.window = window;
    s.min_periods = min_periods;
    s.values = Ring<double>(window);
    s.positions = Ring<std::uint64_t>(window);
    s.candidates = Ring<std::uint64_t>(window);
    return s;
  }

  static constexpr auto field_list() {
    using S = RollingMinMaxState;
    return std::tuple{&S::window, &S::min_periods, &S::count, &S::values, &S::positions, &S::candidates};
  }

  // The updates are defined in this header so that the loops over the instruments
  // inline them.
  // Appends x with its tag and drops the candidates it outranks (no eviction).
  template <ExtremeDirection D>
  [[gnu::always_inline]] void push(double x) {
    double key = non_finite_key<D>();
    if (is_finite(x)) {
      count += 1;
      key = x;
    }
    std::uint64_t tag = 0;
    if (!positions.empty()) {
      tag = positions.back() + 1;
      if (tag >= window) {
        if (window == 0) [[unlikely]] fail_remainder_by_zero();
        tag %= window;
      }
    }
    values.push_back(x);
    positions.push_back(tag);
    if (!candidates.empty()) {
      if (window == 0) [[unlikely]] fail_remainder_by_zero();
      // Candidates the new input ties or beats can never be the extreme again; a
      // candidate holding a non-finite value goes whatever the input.
      do {
        const double b = values[checked(offset(candidates.back()))];
        if (is_finite(b) && outranks<D>(b, key)) break;
        candidates.pop_back();
      } while (!candidates.empty());
    }
    candidates.push_back(tag);
  }
  // The rolling update: evicts what leaves the window, then pushes x.
  template <ExtremeDirection D>
  [[gnu::always_inline]] void slide(double x) {
    while (!positions.empty() && positions.size() >= window) {
      const std::uint64_t g = positions.front();
      positions.pop_front();
      if (is_finite(values.front())) count -= 1;
      values.pop_front();
      if (!candidates.empty() && candidates.front() == g) candidates.pop_front();
    }
    push<D>(x);
  }
  // Empties the three queues (count 0); window and min_periods stay.
  void clear() noexcept {
    count = 0;
    values.clear();
    positions.clear();
    candidates.clear();
  }
  // NaN when too few finite values or no candidate; otherwise the extreme's value, or
  // its offset from the oldest input as a double when `Position` is set.
  template <bool Position>
  [[gnu::always_inline]] double result() const {
    if (count < min_periods || candidates.empty()) return kNaN;
    if (window == 0) [[unlikely]] fail_remainder_by_zero();
    const std::size_t p = checked(offset(candidates.front()));
    if constexpr (Position) {
      return static_cast<double>(p);
    } else {
      return values[p];
    }
  }

  // Tags are taken modulo the window; a window of 0 has no tag to give.
  [[noreturn, gnu::cold, gnu::noinline]] static void fail_remainder_by_zero();
  // Only a state decoded from a corrupt cache file can hold a candidate tag that names
  // no input of its window.
  [[noreturn, gnu::cold, gnu::noinline]] static void fail_outside_window(std::size_t index, std::size_t len);
  // `index` when it names one of the window's values.
  std::size_t checked(std::size_t index) const {
    if (index >= values.size()) [[unlikely]] fail_outside_window(index, values.size());
    return index;
  }

 private:
  // The comparison key of a non-finite input: the far end of the finite range, so that
  // it never outranks a finite candidate (and a finite value always outranks it).
  template <ExtremeDirection D>
  static constexpr double non_finite_key() noexcept {
    return D == ExtremeDirection::max ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
  }
  template <ExtremeDirection D>
  static constexpr bool outranks(double candidate, double key) noexcept {
    if constexpr (D == ExtremeDirection::max) {
      return key < candidate;
    } else {
      return key > candidate;
    }
  }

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

  RollingMinMaxState new_inner() const { return RollingMinMaxState::empty(window, min_periods); }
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

  RollingMinMaxState new_inner() const { return RollingMinMaxState::empty(window, min_periods); }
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
