#include "tarq/operators/rank.hpp"

namespace tarq {

double RollingRankState::update(double) { throw Failure("RollingRank is not built yet"); }

ValueVector RollingRank::compute(const SharedInstruments&, std::span<const double>) {
  throw Failure("RollingRank is not built yet");
}

}  // namespace tarq
