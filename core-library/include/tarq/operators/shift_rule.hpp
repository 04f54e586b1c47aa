#pragma once
// The rule of the shift, written once over a lane type L (lanes.hpp): a queue of
// periods + 1 values whose output is its front once it is full, NaN before. There is no
// arithmetic: ShiftState::update runs the output rule on one double, and the column
// form's tick runs column_tick on one double at a time. The tick is two copies (the
// input into its row, the front's row into the outputs) and a compare while queues are
// still filling: the compiler's own vectorisation of the scalar loop does as well as a
// vector path would, so the column form has none.
//
// Holds lanes, rules and plain declarations only (see lanes.hpp).

#include <cstddef>
#include <limits>

#include "tarq/operators/lanes.hpp"

namespace tarq {

// One tick of the column form of the shift states: the inputs, the row they go in, the
// row of the queues' fronts once they are written, the outputs, each queue's length, and
// the limit the queues share (as a double: exact).
struct ShiftTick {
  const double* x;
  double* row;
  // The place after `row`; the same row as `row` for a limit of 1, whose front is the
  // value just written.
  const double* front;
  double* out;
  double* size;
  std::size_t n;
  double limit;
  // Some queue is shorter than the limit: the lengths advance and the outputs are
  // masked. Once every queue is full, neither changes and the tick is two copies.
  bool filling;
};

inline namespace TARQ_LANE_TARGET {
namespace shift_rule {

// The output of a queue after its update: its front where it is full, NaN elsewhere.
template <class L>
[[gnu::always_inline]] inline L output(lane::Mask<L> full, L front) noexcept {
  return lane::where(full, front, lane::splat<L>(std::numeric_limits<double>::quiet_NaN()));
}

// The update of the queues at i, with the queue's places given by the tick's rows: x
// takes the place of the value leaving a full queue (or the next free place), and the
// output is the front after it. The write comes first, for the limit of 1.
template <class L, bool kFilling>
[[gnu::always_inline]] inline void column_step(const ShiftTick& t, std::size_t i) noexcept {
  lane::store(lane::load<L>(t.x + i), t.row + i);
  if constexpr (kFilling) {
    const L size = lane::load<L>(t.size + i);
    const L limit = lane::splat<L>(t.limit);
    const L grown = lane::where(size == limit, size, size + lane::splat<L>(1.0));
    lane::store(grown, t.size + i);
    lane::store(output<L>(grown == limit, lane::load<L>(t.front + i)), t.out + i);
  } else {
    lane::store(lane::load<L>(t.front + i), t.out + i);
  }
}

// One tick of every queue. The tick's settings are copied first, so that no store
// through its pointers can make the loop read them again, and the variant is chosen once.
template <class L>
inline void column_tick(const ShiftTick& tick) noexcept {
  const ShiftTick t = tick;
  const auto step = [&](auto l, auto filling, std::size_t i) __attribute__((always_inline)) {
    column_step<decltype(l), decltype(filling)::value>(t, i);
  };
  lane::for_each_lane_choosing<L>(t.filling, t.n, step);
}

}  // namespace shift_rule
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
