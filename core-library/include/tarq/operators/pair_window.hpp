#pragma once
// The window half of a column step over (x, y) pairs, written once over a lane type L
// (lanes.hpp) for every family whose states hold a window of ValuePairs (covariance,
// correlation, regression). In one tick every state takes one pair: a complete pair
// (both sides finite) enters the family's sums, and when the window is full its oldest
// pair leaves it, and leaves the sums if it is complete. A family's column step reads
// the states at i with read(), runs its own enter and leave rules on the masks in its
// own order, and ends with write():
//
//   const pair_window::Slide<L> w = pair_window::read<L>(t.window, i);
//   ... enter where w.enters, leave w.old_x, w.old_y where w.leaves ...
//   pair_window::write<L>(t.window, w, i);
//
// The windows are a WindowRows<ValuePair> (window_rows.hpp): the place the tick writes,
// rows.next(), is two rows, rows.row(place, 0) with the x of every state and
// rows.row(place, 1) with the y, and rows.sizes() is each window's size.
//
// Included by the vector units: this header holds lanes, rules and plain declarations
// only (see lanes.hpp).

#include <cstddef>

#include "tarq/operators/lanes.hpp"

namespace tarq {

// The windows' part of one tick of a pair family's column form.
struct PairWindowTick {
  const double* x;  // the new pairs, state i's at i
  const double* y;
  double* row_x;  // the place the tick writes (a full window's oldest pair): its x row
  double* row_y;  // and its y row
  double* size;   // each state's window size, advanced by write()
  std::size_t n;  // the number of states
  double window;  // the window the states share (exact as a double)
};

inline namespace TARQ_LANE_TARGET {
namespace pair_window {

// A complete pair: both sides finite, so it counts in the sums.
template <class L>
[[gnu::always_inline]] inline lane::Mask<L> complete(L x, L y) noexcept {
  return lane::both(lane::is_finite(x), lane::is_finite(y));
}

// One tick's view of the windows of the states at i (one, or a vector of them).
template <class L>
struct Slide {
  L x, y;                // the pair entering the window
  L old_x, old_y;        // the pair at the tick's place: a full window's oldest
  L size;                // the window's size before the tick
  lane::Mask<L> full;    // the window is full: its oldest pair leaves it
  lane::Mask<L> enters;  // the new pair is complete
  lane::Mask<L> leaves;  // the window is full and its oldest pair complete
};

template <class L>
[[gnu::always_inline]] inline Slide<L> read(const PairWindowTick& t, std::size_t i) noexcept {
  Slide<L> w;
  w.x = lane::load<L>(t.x + i);
  w.y = lane::load<L>(t.y + i);
  w.old_x = lane::load<L>(t.row_x + i);
  w.old_y = lane::load<L>(t.row_y + i);
  w.size = lane::load<L>(t.size + i);
  w.full = w.size == lane::splat<L>(t.window);
  w.enters = complete<L>(w.x, w.y);
  w.leaves = lane::both(w.full, complete<L>(w.old_x, w.old_y));
  return w;
}

// The new pair takes the tick's place; a window not yet full grows by one.
template <class L>
[[gnu::always_inline]] inline void write(const PairWindowTick& t, const Slide<L>& w, std::size_t i) noexcept {
  lane::store(w.x, t.row_x + i);
  lane::store(w.y, t.row_y + i);
  lane::store(lane::where(w.full, w.size, w.size + lane::splat<L>(1.0)), t.size + i);
}

}  // namespace pair_window
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
