#include "tarq/operators/regression.hpp"

#include "tarq/failure.hpp"
#include "tarq/operators/regression_rule.hpp"

namespace tarq {

// The family's rules (regression_rule.hpp) on one double: the oldest pair leaves a full
// window, then (x, y) enters.
double RollingSingleVariateRegressorState::update(double x, double y) {
  // The window is made room for before the new pair enters, so it never holds more
  // than `window` pairs; a window of 0 has no room to make.
  if (values.size() >= window) {
    if (values.empty()) throw MissingValueFailure("the oldest pair of a window of length 0");
    const ValuePair old = values.front();
    values.pop_front();
    if (pair_complete(old)) regression_rule::leave<double>(true, old.x, old.y, *this);
  }
  const bool complete = pair_complete(ValuePair{x, y});
  if (complete) regression_rule::enter<double>(true, x, y, *this);
  values.push_back(ValuePair{x, y});

  const double beta = regression_rule::slope<double>(sum_yy, sum_xy);
  if (!residual) return beta;
  return regression_rule::residual<double>(complete, x, y, beta);
}

double RollingSingleVariateRegressorState::current() const noexcept {
  const double beta = regression_rule::slope<double>(sum_yy, sum_xy);
  if (!residual) return beta;
  if (values.empty()) return kNaN;
  const ValuePair newest = values.back();
  return regression_rule::residual<double>(pair_complete(newest), newest.x, newest.y, beta);
}

ValueVector RollingSingleVariateRegressor::compute(const SharedInstruments& instruments, std::span<const double> values,
                                                   std::span<const double> values2) {
  return run_skeleton(instruments, values, values2);
}

}  // namespace tarq
