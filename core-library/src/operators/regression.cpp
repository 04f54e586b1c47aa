#include "tarq/operators/regression.hpp"

#include <cmath>

#include "tarq/failure.hpp"
#include "tarq/operators/compensated_sum.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

double RollingSingleVariateRegressorState::update(double x, double y) {
  // The window is made room for before the new pair enters, so it never holds more
  // than `window` pairs; a window of 0 has no room to make.
  if (values.size() >= window) {
    if (values.empty()) throw MissingValueFailure("the oldest pair of a window of length 0");
    const ValuePair old = values.front();
    values.pop_front();
    if (is_finite(old.x) && is_finite(old.y)) {
      compensated_add(sum_yy, remove_comp_yy, (-old.y) * old.y);
      compensated_add(sum_xy, remove_comp_xy, (-old.x) * old.y);
    }
  }
  const bool complete = is_finite(x) && is_finite(y);
  if (complete) {
    compensated_add(sum_yy, add_comp_yy, y * y);
    compensated_add(sum_xy, add_comp_xy, x * y);
  }
  values.push_back(ValuePair{x, y});

  const double beta = std::fabs(sum_yy) < kMinSumYY ? kNaN : sum_xy / sum_yy;
  if (!residual) return beta;
  return complete ? x - beta * y : kNaN;
}

double RollingSingleVariateRegressorState::current() const noexcept {
  const double beta = std::fabs(sum_yy) < kMinSumYY ? kNaN : sum_xy / sum_yy;
  if (!residual) return beta;
  if (values.empty()) return kNaN;
  const ValuePair newest = values.back();
  return is_finite(newest.x) && is_finite(newest.y) ? newest.x - beta * newest.y : kNaN;
}

ValueVector RollingSingleVariateRegressor::compute(const SharedInstruments& instruments, std::span<const double> values,
                                                   std::span<const double> values2) {
  return run_skeleton(instruments, values, values2);
}

}  // namespace tarq
