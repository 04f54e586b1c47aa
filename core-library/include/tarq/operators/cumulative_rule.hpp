#pragma once
// The rules of the forward fill, the cumulative sum and the cumulative product, written
// once over a lane type L (lanes.hpp). Each takes a finite input into its figures and
// leaves them as they are otherwise; the output is the first figure. The states'
// updates run them on one double, where the input is finite; the column form's scalar
// path and its vector path run column_tick on one double or on a vector of them. The sum
// is compensated (Kahan), in the fixed order of compensated_rule::add: a restored state
// continues bit for bit because of it.
//
// Holds lanes, rules and plain declarations only (see lanes.hpp).

#include <cstddef>

#include "tarq/operators/compensated_rule.hpp"
#include "tarq/operators/lanes.hpp"

namespace tarq {

// One tick of the column form of the cumulative states: the inputs, the outputs, and
// the states' figures (the sum's compensation second; null for the others).
struct CumulativeTick {
  const double* x;
  double* out;
  double* value;
  double* comp;
  std::size_t n;
};

namespace vector_paths {
// column_tick on vector lanes; built with the vector paths only.
void forward_fill_tick(const CumulativeTick& tick) noexcept;
void cumulative_sum_tick(const CumulativeTick& tick) noexcept;
void cumulative_product_tick(const CumulativeTick& tick) noexcept;
}  // namespace vector_paths

inline namespace TARQ_LANE_TARGET {
namespace cumulative_rule {

// Each rule takes x in the lanes of `takes`, the lanes where x is finite.

// The last finite input.
template <class L>
[[gnu::always_inline]] inline void fill(lane::Mask<L> takes, L x, L& last) noexcept {
  last = lane::where(takes, x, last);
}

// sum += x with the rounding error carried in comp: the compensated step of the running
// sums (compensated_rule.hpp), in the argument order of the other two rules here.
template <class L>
[[gnu::always_inline]] inline void add(lane::Mask<L> takes, L x, L& sum, L& comp) noexcept {
  compensated_rule::add<L>(takes, sum, comp, x);
}

// product *= x.
template <class L>
[[gnu::always_inline]] inline void multiply(lane::Mask<L> takes, L x, L& product) noexcept {
  product = lane::where(takes, product * x, product);
}

enum class Kind { forward_fill, sum, product };

// The update of the states at i: the rule of kKind, then the output.
template <class L, Kind kKind>
[[gnu::always_inline]] inline void column_step(const CumulativeTick& t, std::size_t i) noexcept {
  const L x = lane::load<L>(t.x + i);
  const auto takes = lane::is_finite(x);
  L value = lane::load<L>(t.value + i);
  if constexpr (kKind == Kind::forward_fill) {
    fill<L>(takes, x, value);
  } else if constexpr (kKind == Kind::sum) {
    L comp = lane::load<L>(t.comp + i);
    add<L>(takes, x, value, comp);
    lane::store(comp, t.comp + i);
  } else {
    multiply<L>(takes, x, value);
  }
  lane::store(value, t.value + i);
  lane::store(value, t.out + i);
}

// One tick of every state. The tick is copied first, so that no store through its
// pointers can make the loop read them again.
template <class L, Kind kKind>
inline void column_tick(const CumulativeTick& tick) noexcept {
  const CumulativeTick t = tick;
  lane::for_each_lane<L>(t.n, [&](auto l, std::size_t i)
                                  __attribute__((always_inline)) { column_step<decltype(l), kKind>(t, i); });
}

}  // namespace cumulative_rule
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
