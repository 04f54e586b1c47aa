#include "tarq/operators/rank.hpp"

namespace tarq {

void RollingRankState::fail_empty_window() {
  throw MissingValueFailure("the oldest entry of a window of length 0");
}

ValueVector RollingRank::compute(const SharedInstruments& list, std::span<const double> x) {
  return run_skeleton(list, x);
}

}  // namespace tarq
