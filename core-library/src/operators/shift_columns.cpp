#include "tarq/operators/shift_columns.hpp"

#include <algorithm>
#include <vector>

#include "tarq/operators/shift_fill_cumulative.hpp"
#include "tarq/operators/shift_rule.hpp"

namespace tarq {

bool ShiftColumns::load(std::span<ShiftState> states) {
  if (states.empty()) return false;
  const std::uint64_t limit = states.front().limit;
  if (limit == 0 || limit > kMaxLimit) return false;
  std::size_t shortest = static_cast<std::size_t>(limit);
  for (const ShiftState& s : states) {
    // A queue longer than its limit never shrinks back to it, and gives its own front.
    if (s.limit != limit || s.values.size() > limit) return false;
    shortest = std::min(shortest, s.values.size());
  }
  n_ = states.size();
  limit_ = static_cast<std::size_t>(limit);
  shortest_ = shortest;
  rows_.load(states, limit_, kNaN);
  return true;
}

void ShiftColumns::store(std::span<ShiftState> states) const {
  std::vector<Ring<double>> rings = rows_.rings(std::span<const ShiftState>(states));
  // Nothing below allocates.
  for (std::size_t i = 0; i < n_; ++i) states[i].values.swap(rings[i]);
}

void ShiftColumns::report(double* out) const noexcept {
  // The output rule, with the front read only where a queue is full: the front of a
  // full queue is where the next tick writes, and with one full queue every place is
  // there (with none, there may be no place at all yet).
  const double* const size = rows_.sizes();
  const auto limit = static_cast<double>(limit_);
  for (std::size_t i = 0; i < n_; ++i) out[i] = size[i] == limit ? rows_.row(rows_.next())[i] : kNaN;
}

void ShiftColumns::tick(Path path, const double* x, double* out) {
  static_cast<void>(path);
  rows_.make_room();
  double* const row = rows_.row(rows_.next());
  // Nothing below fails: the places are there, and the front is the place after the
  // row (the row itself with a limit of 1).
  rows_.advance();
  const ShiftTick t{x, row, rows_.row(rows_.next()), out, rows_.sizes(), n_, static_cast<double>(limit_),
                    shortest_ < limit_};
  shift_rule::column_tick<lane::Scalar>(t);
  if (shortest_ < limit_) ++shortest_;
}

}  // namespace tarq
