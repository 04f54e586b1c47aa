/*
 * Computes rolling variance and standard deviation for an instrument list through the shared
 * skeleton.
 */
#include "tarq/operators/variance.hpp"

namespace tarq {

ValueVector RollingVar::compute(const SharedInstruments& list, std::span<const double> x) {
  return run_skeleton(list, x);
}

ValueVector RollingStd::compute(const SharedInstruments& list, std::span<const double> x) {
  // When not admitted, x goes unused and only the current outputs are reported.
  if (!calc_freq_admits(calc_freq, calc_count)) return report_current(list);
  return run_skeleton(list, x);
}

}  // namespace tarq
