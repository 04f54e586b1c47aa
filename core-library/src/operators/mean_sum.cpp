/*
 * Out-of-line members of the rolling mean/sum operator and its state.
 */
#include "tarq/operators/mean_sum.hpp"

#include "tarq/failure.hpp"

namespace tarq {

void RollingMeanSumState::fail_empty_window() {
  throw MissingValueFailure("the oldest entry of a window of length 0");
}

ValueVector RollingMeanSum::compute(const SharedInstruments& list, std::span<const double> x) {
  // Off the calc_freq schedule, no input is fed; the current values are reported instead.
  if (!calc_freq_admits(calc_freq, calc_count)) return report_current(list);
  return run_skeleton(list, x);
}

}  // namespace tarq
