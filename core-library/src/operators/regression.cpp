#include "tarq/operators/regression.hpp"

namespace tarq {

double RollingSingleVariateRegressorState::update(double, double) {
  throw Failure("RollingSingleVariateRegressor is not built yet");
}

ValueVector RollingSingleVariateRegressor::compute(const SharedInstruments&, std::span<const double>,
                                                   std::span<const double>) {
  throw Failure("RollingSingleVariateRegressor is not built yet");
}

}  // namespace tarq
