#include "tarq/operators/shift_fill_cumulative.hpp"

#include "tarq/failure.hpp"

namespace tarq {

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void fail_empty_queue() {
  throw MissingValueFailure("the oldest entry of a window of length 0");
}

}  // namespace

ShiftState Shift::new_inner() const {
  ShiftState s;
  // An unbounded shift (periods at the top of the range) keeps every value and never
  // fills, so its output stays NaN; periods + 1 would wrap to 0 there.
  s.limit = periods == UINT64_MAX ? UINT64_MAX : periods + 1;
  s.values = Ring<double>(s.limit);
  return s;
}

double ShiftState::update(double x) {
  // Taking the front off before appending keeps the queue within `limit`, so the ring
  // never grows past it; the front that comes out is the same as appending first.
  if (values.size() >= limit) {
    // Only a decoded state can hold a limit of 0: its queue has no entry to give.
    if (values.empty()) fail_empty_queue();
    values.pop_front();
  }
  values.push_back(x);
  return values.size() >= limit ? values.front() : kNaN;
}

double ForwardFillState::update(double x) noexcept {
  if (is_finite(x)) last = x;
  return last;
}

double CumulativeSumState::update(double x) noexcept {
  if (is_finite(x)) {
    const double y = x - comp;
    const double t = sum + y;
    comp = (t - sum) - y;
    sum = t;
  }
  return sum;
}

double CumulativeProductState::update(double x) noexcept {
  if (is_finite(x)) product = product * x;
  return product;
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
