#include "tarq/operators/covariance.hpp"

namespace tarq {

double RollingCovState::update(double, double) { throw Failure("RollingCov is not built yet"); }
double RollingCorrState::update(double, double) { throw Failure("RollingCorr is not built yet"); }

ValueVector RollingCov::compute(const SharedInstruments&, std::span<const double>, std::span<const double>) {
  throw Failure("RollingCov is not built yet");
}
ValueVector RollingCorr::compute(const SharedInstruments&, std::span<const double>, std::span<const double>) {
  throw Failure("RollingCorr is not built yet");
}

}  // namespace tarq
