#include "tarq/operators/mean_sum.hpp"

namespace tarq {

double RollingMeanSumState::update(double) { throw Failure("RollingMeanSum is not built yet"); }
double RollingMeanSumState::current() const noexcept { return kNaN; }

ValueVector RollingMeanSum::compute(const SharedInstruments& list, std::span<const double> x) {
  if (!calc_freq_admits(calc_freq, calc_count)) return report_current(list);
  return run_skeleton(list, x);
}

}  // namespace tarq
