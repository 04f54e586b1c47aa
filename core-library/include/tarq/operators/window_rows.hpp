#pragma once
// The windows of a column form: place p of every state's window is one row of n doubles
// (a pair's x and y take two rows, x first), state i in column i. Every state takes one
// value per tick, so the windows advance in step: the tick writes at the place next(),
// where a full window holds its oldest value, and the newest value is at the place
// before it.
//
// While the states are in the column form their windows are held here only: load()
// moves the values out of the states' rings and releases them, and store() puts them
// back. The places grow with the longest window, geometrically, up to the window, as
// the rings do: no place is allocated before a value needs it. Each place is an
// allocation of its own, so growing adds places and copies no values.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tarq/ring.hpp"

namespace tarq {

// The number of the window's values that `counted` holds for. A column form takes a
// state only if its count is this (the finite values, or the complete pairs), as the
// update keeps it, so that no count goes below zero in the columns, where the per-state
// update would wrap.
template <class T, class Counted>
std::uint64_t count_where(const Ring<T>& values, Counted counted) {
  std::uint64_t n = 0;
  values.for_each([&](const T& v) { n += counted(v) ? 1 : 0; });
  return n;
}

template <class T>
class WindowRows {
 public:
  // Doubles per value: 1, or 2 for a pair (x, y).
  static constexpr std::size_t kParts = sizeof(T) / sizeof(double);

  // Takes the windows of `states` (each `values`, at most `window` long) and releases
  // their rings. A fresh place holds `fill` in every column until a value is written.
  // Throws std::bad_alloc, with the states as they were, when memory runs out.
  template <class State>
  void load(std::span<State> states, std::size_t window, double fill) {
    std::size_t longest = 0;
    for (const State& s : states) longest = std::max(longest, s.values.size());
    n_ = states.size();
    window_ = window;
    fill_ = fill;
    places_.clear();
    sizes_.assign(n_, 0.0);
    add_places(0, longest);
    next_ = 0;
    longest_ = longest;
    for (std::size_t i = 0; i < n_; ++i) {
      take(i, states[i].values, next_);
      sizes_[i] = static_cast<double>(states[i].values.size());
    }
    for (State& s : states) s.values = Ring<T>(s.values.bound());
  }

  // Every state's window as a ring of its own, with the bound of the ring it came from,
  // oldest first: built before anything is handed over, so that a store can be all or
  // nothing. Throws std::bad_alloc when memory runs out.
  template <class State>
  std::vector<Ring<T>> rings(std::span<const State> states) const {
    std::vector<Ring<T>> out;
    out.reserve(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      const auto size = static_cast<std::size_t>(sizes_[i]);
      Ring<T> ring(states[i].values.bound());
      ring.reserve(size);
      give(i, size, next_, ring);
      out.push_back(std::move(ring));
    }
    return out;
  }

  // Before a tick: makes sure the place next() may be written, adding places when the
  // longest window fills all of them and is shorter than the window. Throws
  // std::bad_alloc, with nothing changed, when memory runs out.
  void make_room() {
    if (longest_ < places_.size() || places_.size() == window_) return;
    const std::size_t wanted = std::min(window_, std::max(kFirstPlaces, 2 * places_.size()));
    add_places(next_, wanted - places_.size());
  }
  // After a tick: every window not yet full one longer; the next place comes round.
  void advance() noexcept {
    next_ = next_ + 1 == places_.size() ? 0 : next_ + 1;
    longest_ = std::min(longest_ + 1, window_);
  }

  std::size_t next() const noexcept { return next_; }
  // The number of places allocated (at most the window).
  std::size_t places() const noexcept { return places_.size(); }
  // The number of values in each state's window, as doubles (exact: at most the window);
  // the tick's steps advance them.
  double* sizes() noexcept { return sizes_.data(); }
  const double* sizes() const noexcept { return sizes_.data(); }

  // The row of part `part` (0: x, 1: y) of place `place`.
  double* row(std::size_t place, std::size_t part = 0) noexcept { return places_[place].get() + part * n_; }
  const double* row(std::size_t place, std::size_t part = 0) const noexcept {
    return places_[place].get() + part * n_;
  }

  // Lays out state i's values (oldest first, at most the places there are) so that the
  // newest is at the place before `next`.
  void take(std::size_t i, const Ring<T>& values, std::size_t next) {
    const std::size_t places = places_.size();
    if (values.empty()) return;
    std::size_t place = (next + places - values.size()) % places;
    values.for_each([&](const T& v) {
      put(place, i, v);
      place = place + 1 == places ? 0 : place + 1;
    });
  }

  // Writes state i's `size` newest values back into `values`, oldest first. `values` is
  // emptied first; with room for `size` values reserved, nothing is allocated.
  void give(std::size_t i, std::size_t size, std::size_t next, Ring<T>& values) const noexcept {
    values.clear();
    if (size == 0) return;
    const std::size_t places = places_.size();
    std::size_t place = (next + places - size) % places;
    for (std::size_t k = 0; k < size; ++k) {
      values.push_back(get(place, i));
      place = place + 1 == places ? 0 : place + 1;
    }
  }

 private:
  static constexpr std::size_t kFirstPlaces = 4;

  // Inserts `count` fresh places before place `at`: the places from `at` on (the older
  // values of the windows that wrap round) move up by `count`, so every window stays
  // just before `at`, which is then the first fresh place.
  void add_places(std::size_t at, std::size_t count) {
    std::vector<std::unique_ptr<double[]>> fresh(count);
    for (auto& place : fresh) {
      place.reset(new double[n_ * kParts]);
      std::fill_n(place.get(), n_ * kParts, fill_);
    }
    places_.reserve(places_.size() + count);
    places_.insert(places_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(fresh.begin()),
                   std::make_move_iterator(fresh.end()));
  }

  void put(std::size_t place, std::size_t i, const T& v) noexcept {
    if constexpr (kParts == 1) {
      row(place)[i] = v;
    } else {
      row(place, 0)[i] = v.x;
      row(place, 1)[i] = v.y;
    }
  }
  T get(std::size_t place, std::size_t i) const noexcept {
    if constexpr (kParts == 1) {
      return row(place)[i];
    } else {
      return T{row(place, 0)[i], row(place, 1)[i]};
    }
  }

  std::size_t n_ = 0;
  std::size_t window_ = 0;
  double fill_ = 0.0;
  std::vector<std::unique_ptr<double[]>> places_;
  std::vector<double> sizes_;
  std::size_t next_ = 0;
  std::size_t longest_ = 0;  // the longest window, at most the places there are
};

}  // namespace tarq
