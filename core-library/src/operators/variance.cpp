#include "tarq/operators/variance.hpp"

#include <cmath>

namespace tarq {

// Welford's update with a compensated mean. Every line is one rounded operation in a
// fixed order: the compensation terms, and the continuation of a restored state, depend
// on it. The product's first factor uses the new mean, the second the old mean with the
// compensation taken back out.
double RollingVarState::update(double x) {
  if (is_finite(x)) {
    count += 1;
    const double n = static_cast<double>(count);
    const double m = mean;
    const double c = add_comp;
    const double y = x - c;
    const double d = y - m;
    add_comp = (m + d) - y;
    const double next = m + d / n;
    m2 = (x - next) * (x - (m - c)) + m2;
    mean = next;
  }
  double v = 0.0;
  if (detail::slide_window(values, window, x, v) && is_finite(v)) {
    count -= 1;
    if (count == 0) {
      // The last finite value left: the moments restart from nothing, the compensation
      // terms carry on.
      mean = 0.0;
      m2 = 0.0;
    } else {
      const double n = static_cast<double>(count);
      const double m = mean;
      const double c = remove_comp;
      const double y = v - c;
      const double d = y - m;
      remove_comp = (m + d) - y;
      const double next = m - d / n;
      m2 = m2 - (v - next) * (v - (m - c));
      mean = next;
    }
  }
  return variance();
}

double RollingVarState::variance() const noexcept {
  if (count < min_periods) return kNaN;
  if (detail::no_degrees_of_freedom(count, ddof)) return 0.0;
  const double v = m2 / detail::freedom_divisor(count, ddof);
  return v < 0.0 ? 0.0 : v;
}

double RollingStd::feed(RollingVarState& state, double x) { return std::sqrt(state.update(x)); }
double RollingStd::report(const RollingVarState& state) noexcept { return std::sqrt(state.variance()); }

ValueVector RollingVar::compute(const SharedInstruments& list, std::span<const double> x) {
  return run_skeleton(list, x);
}

ValueVector RollingStd::compute(const SharedInstruments& list, std::span<const double> x) {
  if (!calc_freq_admits(calc_freq, calc_count)) return report_current(list);
  return run_skeleton(list, x);
}

}  // namespace tarq
