#pragma once
// The windows of a column form: place p of every state's window is one row of n doubles
// (a pair's x and y take two rows, x first), state i in column i. Every state takes one
// value per tick, so the windows advance in step: the tick writes at the place `next`,
// where a full window holds its oldest value, and the newest value is at the place
// before it.

#include <cstddef>
#include <cstdint>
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

  // n states, `places` places each, every place holding `fill`.
  void assign(std::size_t n, std::size_t places, double fill) {
    n_ = n;
    places_ = places;
    data_.assign(n * places * kParts, fill);
  }

  // The row of part `part` (0: x, 1: y) of place `place`.
  double* row(std::size_t place, std::size_t part = 0) noexcept { return data_.data() + (place * kParts + part) * n_; }
  const double* row(std::size_t place, std::size_t part = 0) const noexcept {
    return data_.data() + (place * kParts + part) * n_;
  }

  // Lays out state i's values (oldest first, at most `places`) so that the newest is at
  // the place before `next`.
  void take(std::size_t i, const Ring<T>& values, std::size_t next) {
    std::size_t place = (next + places_ - values.size()) % places_;
    values.for_each([&](const T& v) {
      put(place, i, v);
      place = place + 1 == places_ ? 0 : place + 1;
    });
  }

  // Writes state i's `size` newest values back into `values`, oldest first. `values` is
  // emptied first; with room for `size` values reserved, nothing is allocated.
  void give(std::size_t i, std::size_t size, std::size_t next, Ring<T>& values) const noexcept {
    values.clear();
    std::size_t place = (next + places_ - size) % places_;
    for (std::size_t k = 0; k < size; ++k) {
      values.push_back(get(place, i));
      place = place + 1 == places_ ? 0 : place + 1;
    }
  }

 private:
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
  std::size_t places_ = 0;
  std::vector<double> data_;
};

}  // namespace tarq
