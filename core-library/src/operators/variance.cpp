#include "tarq/operators/variance.hpp"

namespace tarq {

double RollingVarState::update(double) { throw Failure("RollingVar is not built yet"); }
double RollingVarState::variance() const noexcept { return kNaN; }
double RollingStd::feed(RollingVarState&, double) { throw Failure("RollingStd is not built yet"); }
double RollingStd::report(const RollingVarState&) { return kNaN; }

ValueVector RollingVar::compute(const SharedInstruments&, std::span<const double>) {
  throw Failure("RollingVar is not built yet");
}
ValueVector RollingStd::compute(const SharedInstruments&, std::span<const double>) {
  throw Failure("RollingStd is not built yet");
}

}  // namespace tarq
