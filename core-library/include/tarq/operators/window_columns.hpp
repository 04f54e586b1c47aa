#pragma once
// The frame of a column form whose states hold a window: the states' figures
// (figure_columns.hpp) and their windows (window_rows.hpp), taken from the states
// together and given back together. A family's column class holds one, says which of
// its states fit (its own settings and counts) and supplies its tick and output rules;
// the frame checks what every windowed family requires, moves the figures and windows
// in and out, and brackets each tick.
//
// State may be incomplete where the class is named; it must be complete where the
// member functions are used. T is the window's value: double, or a ValuePair.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarq/operators/figure_columns.hpp"
#include "tarq/operators/pair_window.hpp"
#include "tarq/operators/value_window.hpp"
#include "tarq/operators/window_rows.hpp"
#include "tarq/ring.hpp"

namespace tarq {

template <class State, class T = double>
class WindowColumns {
 public:
  // Whether the states can be held: there is at least one, they share their window (1 to
  // max_window) and min_periods, each holds at most a window of values, and
  // alike(first, s) holds for every state s (the family's own settings and counts).
  template <class Alike>
  static bool fit(std::span<const State> states, std::uint64_t max_window, Alike&& alike) {
    if (states.empty()) return false;
    const State& first = states.front();
    if (first.window == 0 || first.window > max_window) return false;
    for (const State& s : states) {
      if (s.window != first.window || s.min_periods != first.min_periods || s.values.size() > s.window ||
          !alike(first, s)) {
        return false;
      }
    }
    return true;
  }

  // Takes the figures and windows of states that fit (their rings are released); a fresh
  // place of the rows holds `fill` in every column until a value is written. Throws
  // std::bad_alloc, with the states unchanged.
  void load(std::span<State> states, double fill) {
    n_ = states.size();
    window_ = static_cast<std::size_t>(states.front().window);
    figures_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) figures_.take(i, states[i]);
    rows_.load(states, window_, fill);
  }

  // Writes the figures and windows back into `states`, the ones load() was given, and has
  // also(i, states[i]) write back what the family keeps beside them (without allocating).
  // All or nothing: throws std::bad_alloc, with the states and the columns as they were,
  // when the states' rings cannot be allocated.
  template <class Also>
  void store(std::span<State> states, Also&& also) const {
    std::vector<Ring<T>> rings = rows_.rings(std::span<const State>(states));
    // Nothing below allocates.
    for (std::size_t i = 0; i < n_; ++i) {
      figures_.give(i, states[i]);
      states[i].values.swap(rings[i]);
      also(i, states[i]);
    }
  }
  void store(std::span<State> states) const {
    store(states, [](std::size_t, State&) {});
  }

  // One tick: room for the tick's place first (which may throw std::bad_alloc, with
  // nothing changed), then step(), which ticks the columns, then the windows advance.
  template <class Step>
  void tick(Step&& step) {
    rows_.make_room();
    step();
    rows_.advance();
  }

  // The windows' part of a tick with the inputs x (and y, for pairs).
  ValueWindowTick window_tick(const double* x) noexcept
    requires(WindowRows<T>::kParts == 1)
  {
    return ValueWindowTick{x, rows_.row(rows_.next()), rows_.sizes(), n_, static_cast<double>(window_)};
  }
  PairWindowTick window_tick(const double* x, const double* y) noexcept
    requires(WindowRows<T>::kParts == 2)
  {
    const std::size_t place = rows_.next();
    return PairWindowTick{x, y, rows_.row(place, 0), rows_.row(place, 1), rows_.sizes(), n_,
                          static_cast<double>(window_)};
  }

  // The number of states.
  std::size_t size() const noexcept { return n_; }
  std::size_t window() const noexcept { return window_; }
  FigureColumns<State>& figures() noexcept { return figures_; }
  const FigureColumns<State>& figures() const noexcept { return figures_; }
  WindowRows<T>& rows() noexcept { return rows_; }
  const WindowRows<T>& rows() const noexcept { return rows_; }

 private:
  std::size_t n_ = 0;
  std::size_t window_ = 0;
  FigureColumns<State> figures_;
  WindowRows<T> rows_;
};

}  // namespace tarq
