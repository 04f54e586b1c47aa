/*
 * RollingCov and RollingCorr both compute through the shared run_skeleton over the instrument list
 * and the paired x and y inputs.
 */
#include "tarq/operators/covariance.hpp"

namespace tarq {

ValueVector RollingCov::compute(const SharedInstruments& list, std::span<const double> x,
                                std::span<const double> y) {
  return run_skeleton(list, x, y);
}

ValueVector RollingCorr::compute(const SharedInstruments& list, std::span<const double> x,
                                 std::span<const double> y) {
  return run_skeleton(list, x, y);
}

}  // namespace tarq
