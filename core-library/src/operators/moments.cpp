#include "tarq/operators/moments.hpp"

namespace tarq {

double RollingSkewState::update(double) { throw Failure("RollingSkew is not built yet"); }
double RollingKurtState::update(double) { throw Failure("RollingKurt is not built yet"); }

ValueVector RollingSkew::compute(const SharedInstruments&, std::span<const double>) {
  throw Failure("RollingSkew is not built yet");
}
ValueVector RollingKurt::compute(const SharedInstruments&, std::span<const double>) {
  throw Failure("RollingKurt is not built yet");
}

}  // namespace tarq
