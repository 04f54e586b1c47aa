#include "tarq/operators/shift_fill_cumulative.hpp"

#include "tarq/failure.hpp"

namespace tarq {

void ShiftState::fail_empty_queue() { throw MissingValueFailure("the oldest entry of a window of length 0"); }

ShiftState Shift::new_inner() const {
  ShiftState s;
  // An unbounded shift (periods at the top of the range) keeps every value and never
  // fills, so its output stays NaN; periods + 1 would wrap to 0 there.
  s.limit = periods == UINT64_MAX ? UINT64_MAX : periods + 1;
  s.values = Ring<double>(s.limit);
  return s;
}

ValueVector Shift::compute(const SharedInstruments& list, std::span<const double> x) { return run_skeleton(list, x); }
ValueVector ForwardFill::compute(const SharedInstruments& list, std::span<const double> x) {
  return run_listed(list, x);
}
ValueVector CumulativeSum::compute(const SharedInstruments& list, std::span<const double> x) {
  return run_listed(list, x);
}
ValueVector CumulativeProduct::compute(const SharedInstruments& list, std::span<const double> x) {
  return run_listed(list, x);
}

}  // namespace tarq
