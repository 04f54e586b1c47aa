#include "tarq/operators/shift_fill_cumulative.hpp"

namespace tarq {

ShiftState Shift::new_inner() const { return {}; }
double ShiftState::update(double) { throw Failure("Shift is not built yet"); }
double ForwardFillState::update(double) noexcept { return kNaN; }
double CumulativeSumState::update(double) noexcept { return kNaN; }
double CumulativeProductState::update(double) noexcept { return kNaN; }

ValueVector Shift::compute(const SharedInstruments&, std::span<const double>) { throw Failure("Shift is not built yet"); }
ValueVector ForwardFill::compute(const SharedInstruments&, std::span<const double>) {
  throw Failure("ForwardFill is not built yet");
}
ValueVector CumulativeSum::compute(const SharedInstruments&, std::span<const double>) {
  throw Failure("CumulativeSum is not built yet");
}
ValueVector CumulativeProduct::compute(const SharedInstruments&, std::span<const double>) {
  throw Failure("CumulativeProduct is not built yet");
}

}  // namespace tarq
