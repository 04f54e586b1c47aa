#include "tarq/operators/moments.hpp"

#include <cmath>

#include "tarq/vectors.hpp"

namespace tarq {
namespace {

// Adds t to sum, carrying the rounding error in comp (Kahan). Additions and removals
// each have a comp of their own, so that the error of a value's entry is not cancelled
// against the error of another value's exit.
inline void compensated_add(double& sum, double& comp, double t) noexcept {
  const double y = t - comp;
  const double s = sum + y;
  comp = (s - sum) - y;
  sum = s;
}

// Below this population variance the window counts as constant: the moments formed
// from raw power sums are then noise.
constexpr double kMinVariance = 1e-8;

}  // namespace

double RollingSkewState::update(double x) {
  if (is_finite(x)) {
    count += 1;
    const double p2 = x * x;
    const double p3 = p2 * x;
    compensated_add(sum_x, add_comp_x, x);
    compensated_add(sum_x2, add_comp_x2, p2);
    compensated_add(sum_x3, add_comp_x3, p3);
  }
  values.push_back(x);
  if (values.size() > window) {
    const double v = values.front();
    values.pop_front();
    if (is_finite(v)) {
      count -= 1;
      const double q2 = v * (-v);
      const double q3 = q2 * v;
      compensated_add(sum_x, remove_comp_x, -v);
      compensated_add(sum_x2, remove_comp_x2, q2);
      compensated_add(sum_x3, remove_comp_x3, q3);
    }
  }

  // Adjusted Fisher-Pearson skewness sqrt(n(n-1)) / (n-2) * mu3 / var^1.5.
  if (count < min_periods || count < 3) return kNaN;
  const double n = static_cast<double>(count);
  const double m = sum_x / n;
  const double var = sum_x2 / n - m * m;
  if (var <= kMinVariance) return kNaN;  // a NaN variance passes and gives NaN below
  const double mu3 = (m * -3.0) * var + (sum_x3 / n - (m * m) * m);
  const double s = std::sqrt(var);
  return (mu3 * std::sqrt((n - 1) * n)) / ((((n - 2) * s) * s) * s);
}

double RollingKurtState::update(double x) {
  if (is_finite(x)) {
    count += 1;
    const double p2 = x * x;
    const double p3 = p2 * x;
    const double p4 = x * p3;
    compensated_add(sum_x, add_comp_x, x);
    compensated_add(sum_x2, add_comp_x2, p2);
    compensated_add(sum_x3, add_comp_x3, p3);
    compensated_add(sum_x4, add_comp_x4, p4);
  }
  values.push_back(x);
  if (values.size() > window) {
    const double v = values.front();
    values.pop_front();
    if (is_finite(v)) {
      count -= 1;
      const double q2 = v * (-v);
      const double q3 = q2 * v;
      const double q4 = v * q3;
      compensated_add(sum_x, remove_comp_x, -v);
      compensated_add(sum_x2, remove_comp_x2, q2);
      compensated_add(sum_x3, remove_comp_x3, q3);
      compensated_add(sum_x4, remove_comp_x4, q4);
    }
  }

  // Unbiased excess kurtosis ((n+1) g2 + 6)(n-1) / ((n-2)(n-3)), g2 = mu4 / var^2 - 3.
  if (count < min_periods || count < 4) return kNaN;
  const double n = static_cast<double>(count);
  const double m = sum_x / n;
  const double var = sum_x2 / n - m * m;
  if (var <= kMinVariance) return kNaN;
  const double m3 = (m * m) * m;
  const double a = (6.0 * var) * m;
  const double m4 = m3 * m;
  const double t = (sum_x4 / n - m4) - a * m;
  const double mu3 = (m * -3.0) * var + (sum_x3 / n - m3);
  const double mu4 = (mu3 * -4.0) * m + t;
  const double numerator = ((n * n) + (-1.0)) * mu4 / (var * var) + (((n - 1) * (n - 1)) * -3.0);
  const double denominator = (n - 3.0) * (n - 2.0);
  return numerator / denominator;
}

ValueVector RollingSkew::compute(const SharedInstruments& instruments, std::span<const double> values) {
  return run_skeleton(instruments, values);
}
ValueVector RollingKurt::compute(const SharedInstruments& instruments, std::span<const double> values) {
  return run_skeleton(instruments, values);
}

}  // namespace tarq
