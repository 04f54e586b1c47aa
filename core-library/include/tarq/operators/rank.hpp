#pragma once
// Rolling rank: the rank of the newest value within each instrument's window, from an
// ordered list of the window's finite values.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "brevant/skiplist.hpp"
#include "tarq/failure.hpp"
#include "tarq/operators/rank_columns.hpp"
#include "tarq/operators/rank_rule.hpp"
#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq {

// The signs of the zeros that the ordered list of a counted window holds, front first.
// The list places a new value before the equal values it holds and gives up the first
// of them when a value leaves; +0.0 and -0.0 are equal, so its zeros behave as a stack:
// an entering zero goes to the front, and a leaving zero takes the front one with it,
// whatever the signs. Which signs the list holds therefore depends on the order the
// zeros came and went (a zero that has left the window may still stand there with its
// sign, in place of a later one of the other sign), and a window that keeps no list
// records them here as they come and go. A record holds at most as many signs as its
// window holds zeros.
class ZeroSigns {
 public:
  static constexpr std::size_t kCapacity = 512;

  std::size_t size() const noexcept { return size_; }
  // A zero enters, at the front. A full record (which its window's zeros never make)
  // keeps what it has.
  void push(double zero) noexcept {
    if (size_ == kCapacity) return;
    const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
    std::uint64_t& word = bits_[size_ / 64];
    word = std::signbit(zero) ? word | bit : word & ~bit;
    ++size_;
  }
  // A zero leaves: the front one goes, if there is one.
  void pop() noexcept {
    if (size_ > 0) --size_;
  }
  // Whether the k-th zero from the front (k < size()) is -0.0.
  bool negative(std::size_t k) const noexcept {
    const std::size_t at = size_ - 1 - k;
    return ((bits_[at / 64] >> (at % 64)) & 1u) != 0;
  }

 private:
  std::array<std::uint64_t, kCapacity / 64> bits_{};  // bit b: the b-th sign from the back
  std::uint16_t size_ = 0;
};

namespace detail {
// The counts of every value of `values` against x (the per-state form's counts over its
// window), on vector lanes where the processor has them.
RankTally tally_window(const Ring<double>& values, double x) noexcept;
}  // namespace detail

struct RollingRankState {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  Ring<double> values;
  std::uint64_t count = 0;
  RankMethod method = RankMethod::Average;
  double first_index = 0.0;
  double last_index = 0.0;
  brevant::SkipList sorted;  // the finite entries of `values`, ascending
  // A counted window's stand-in for the signs of the zeros in `sorted` (not written
  // itself: `sorted` is written with them).
  ZeroSigns zero_signs;

  // The form a stable universe's ticks run in.
  using Columns = RollingRankColumns;

  // The figures the update changes; the column form holds one array of each.
  static constexpr auto figure_fields() {
    using S = RollingRankState;
    return std::tuple{&S::count, &S::first_index, &S::last_index};
  }
  static constexpr auto field_list() {
    using S = RollingRankState;
    return std::tuple{&S::window,      &S::min_periods, &S::values,    &S::count,
                      &S::method,      &S::first_index, &S::last_index, &S::sorted};
  }

  // Windows up to this length find the two positions of a new value by counting over
  // the window itself, which costs less than walking the ordered list; `sorted` then
  // stays empty, the signs of its zeros are kept in `zero_signs`, and the ordered
  // values are derived from `values` when asked for. Both ways give the same two
  // integers, so the outputs are the same, and the same ordered values, bit for bit.
  static constexpr std::uint64_t kCountedWindow = 512;
  static_assert(kCountedWindow <= ZeroSigns::kCapacity, "a counted window's zeros fit its record");
  bool counted() const noexcept { return window <= kCountedWindow; }

  // The finite entries of the window in ascending order, as `sorted` holds them. A
  // counted window's zeros take their signs from `zero_signs`, front first (+0.0 for
  // any zero beyond what it records).
  std::vector<double> ordered_values() const {
    std::vector<double> out;
    if (counted()) {
      out.reserve(values.size());
      values.for_each([&](double v) {
        if (is_finite(v)) out.push_back(v);
      });
      std::sort(out.begin(), out.end());
      const auto [lo, hi] = std::equal_range(out.begin(), out.end(), 0.0);
      for (auto at = lo; at != hi; ++at) {
        const auto k = static_cast<std::size_t>(at - lo);
        *at = k < zero_signs.size() && zero_signs.negative(k) ? -0.0 : 0.0;
      }
    } else {
      out.assign(sorted.values().begin(), sorted.values().end());
    }
    return out;
  }

  // How many values `sorted` holds, or would hold.
  std::uint64_t count_ordered() const {
    if (!counted()) return sorted.size();
    std::uint64_t n = 0;
    values.for_each([&](double v) { n += static_cast<std::uint64_t>(is_finite(v)); });
    return n;
  }

  // For a counted window read back with its ordered list: records the signs of the
  // list's zeros, front first, as many as the window holds zeros, and empties the list.
  void keep_zero_signs_of_sorted();

  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }
  // NaN feeds after which more of them change nothing that can be read of the state: the
  // window then holds only NaN, and its figures have stopped moving.
  std::uint64_t quiet_after() const noexcept { return std::max<std::uint64_t>(window, values.size()); }
  // Only a window of 0 has a NaN feed fail (its oldest entry is missing).
  bool nan_feed_can_fail() const noexcept { return window == 0; }

  // Evicts the oldest input, enters x, and returns the rank of x counted from the
  // largest finite value of the window (1 for the largest), ties by `method`. The
  // family's rules (rank_rule.hpp) on one double.
  double update(double x) {
    // The oldest input leaves the window when it is full; it stays in `values` until x
    // takes its place, and the counts below leave it out.
    const bool evicts = values.size() >= window;
    if (evicts && values.empty()) fail_empty_window();
    const double oldest = evicts ? values.front() : kNaN;
    if (evicts && is_finite(oldest) && (counted() || sorted.remove(oldest))) count -= 1;
    const bool enters = is_finite(x);
    RankTally held;
    if (enters) {
      count += 1;
      if (counted()) {
        // What the list's insertion index and last index of x would be: the values below
        // x and those at most x among the ones that stay. All held values are counted,
        // then the oldest's part is taken back out.
        held = detail::tally_window(values, x);
        if (evicts) {
          held.below -= static_cast<std::uint64_t>(rank_rule::below<double>(oldest, x));
          held.at_most -= static_cast<std::uint64_t>(rank_rule::at_most<double>(oldest, x));
          held.lowest -= static_cast<std::uint64_t>(rank_rule::lowest<double>(oldest));
        }
      } else {
        held.below = sorted.insert(x);
        held.at_most = sorted.last_index(x);
      }
    }
    if (counted()) {
      // The list's zeros: the oldest's goes first, then x's (oldest is NaN when nothing
      // leaves).
      if (oldest == 0.0) zero_signs.pop();
      if (x == 0.0) zero_signs.push(x);
    }
    rank_rule::positions<double>(enters, static_cast<double>(held.below), static_cast<double>(held.at_most),
                                 static_cast<double>(held.lowest), first_index, last_index);
    if (evicts) {
      values.rotate(x);
    } else {
      values.push_back(x);
    }
    return rank();
  }

  double rank() const noexcept {
    const bool below_min_periods = count < min_periods;
    const double c = static_cast<double>(count);
    switch (method) {
      case RankMethod::Highest:
        return rank_rule::output<double, RankMethod::Highest>(below_min_periods, c, first_index, last_index);
      case RankMethod::Lowest:
        return rank_rule::output<double, RankMethod::Lowest>(below_min_periods, c, first_index, last_index);
      case RankMethod::Average:
      default:
        return rank_rule::output<double, RankMethod::Average>(below_min_periods, c, first_index, last_index);
    }
  }

 private:
  [[noreturn, gnu::cold, gnu::noinline]] static void fail_empty_window();
};

class RollingRank final : public PerInstrumentOperator<RollingRank, RollingRankState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"RollingRank"};

  RollingRank() = default;
  RollingRank(std::uint64_t window_, std::uint64_t minp_) : window(window_), minp(minp_) {}

  std::uint64_t window = 0;
  std::uint64_t minp = 0;

  static constexpr auto field_list() {
    return std::tuple{&RollingRank::window, &RollingRank::minp, &RollingRank::rolling_window};
  }

  RollingRankState new_inner() const {
    RollingRankState s;
    s.window = window;
    s.min_periods = minp;
    s.values = Ring<double>(window);
    return s;
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return window; }
};

}  // namespace tarq
