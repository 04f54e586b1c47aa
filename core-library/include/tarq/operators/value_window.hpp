#pragma once
// The window half of a column step over single values, written once over a lane type L
// (lanes.hpp) for every family whose states hold a window of doubles and count its
// finite ones (sum and mean, variance, skewness and kurtosis); pair_window.hpp is its
// counterpart for windows of (x, y) pairs. In one tick every state takes one value: a
// finite one enters the family's figures, and when the window is full its oldest value
// leaves it, and leaves the figures if it is finite. A family's column step reads the
// states at i with read(), runs its own enter and leave rules on the masks in its own
// order, and ends with write():
//
//   const value_window::Slide<L> w = value_window::read<L>(t.window, i);
//   ... enter w.x where w.enters, leave w.oldest where w.leaves ...
//   value_window::write<L>(t.window, w, i);
//
// The windows are a WindowRows<double> (window_rows.hpp): the place the tick writes is
// rows.row(rows.next()), and rows.sizes() is each window's size.
//
// Included by the vector units: this header holds lanes, rules and plain declarations
// only (see lanes.hpp).

#include <cstddef>

#include "tarq/operators/lanes.hpp"

namespace tarq {

// The windows' part of one tick of a single-value family's column form.
struct ValueWindowTick {
  const double* x;  // the new values, state i's at i
  double* row;      // the place the tick writes: a full window's oldest value
  double* size;     // each state's window size, advanced by write()
  std::size_t n;    // the number of states
  double window;    // the window the states share (exact as a double)
};

inline namespace TARQ_LANE_TARGET {
namespace value_window {

// One tick's view of the windows of the states at i (one, or a vector of them).
template <class L>
struct Slide {
  L x;                   // the value entering the window
  L oldest;              // the value at the tick's place: a full window's oldest
  L size;                // the window's size before the tick
  lane::Mask<L> full;    // the window is full: its oldest value leaves it
  lane::Mask<L> enters;  // the new value is finite
  lane::Mask<L> leaves;  // the window is full and its oldest value finite
};

template <class L>
[[gnu::always_inline]] inline Slide<L> read(const ValueWindowTick& t, std::size_t i) noexcept {
  Slide<L> w;
  w.x = lane::load<L>(t.x + i);
  w.oldest = lane::load<L>(t.row + i);
  w.size = lane::load<L>(t.size + i);
  w.full = w.size == lane::splat<L>(t.window);
  w.enters = lane::is_finite(w.x);
  w.leaves = lane::both(w.full, lane::is_finite(w.oldest));
  return w;
}

// The new value takes the tick's place; a window not yet full grows by one.
template <class L>
[[gnu::always_inline]] inline void write(const ValueWindowTick& t, const Slide<L>& w, std::size_t i) noexcept {
  lane::store(w.x, t.row + i);
  lane::store(lane::where(w.full, w.size, w.size + lane::splat<L>(1.0)), t.size + i);
}

}  // namespace value_window
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
